// Running under the service manager (systemd on Linux, the service control manager on Windows):
// detection, the service's run and its status reports.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace kelto::svc {

// Whether the service manager started this process. Linux: INVOCATION_ID is set and the parent is
// PID 1. Windows: the parent is the service control manager (services.exe in the system folder).
// An error when the question cannot be answered.
base::Result<bool> detectService();
// detectService(), with a failed question taken as "no".
bool startedAsService();

// Runs run as the service `name` and returns once it has stopped. run gets a context that a stop
// (or shut-down) request cancels. Reports: start pending, then running (stop and shut-down accepted);
// on a request, stop pending until run returns; stopped, exit code 0, once it has. A run that
// returns by itself goes from running to stopped. Linux: SIGTERM, SIGINT and SIGHUP are the requests,
// readiness and stopping go to systemd, and name is not used. Windows: fails when the process cannot
// reach the service control manager ("start service dispatcher: <reason>"), as when it was not
// started as a service.
base::Result<void> runService(const std::string& name, const std::function<void(const base::ContextPtr&)>& run);

// Status reports to systemd, no-ops outside it; on Windows no-ops, runService reports.
void notifyReady();
void notifyStopping();

}  // namespace kelto::svc
