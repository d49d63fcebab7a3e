// Running under the service manager (systemd here): detection and status reports.
#pragma once

namespace kelto::svc {

// True when the service manager started this process: INVOCATION_ID set and the parent is PID 1.
bool startedAsService();

// Status reports to the service manager; no-ops outside one.
void notifyReady();
void notifyStopping();

}  // namespace kelto::svc
