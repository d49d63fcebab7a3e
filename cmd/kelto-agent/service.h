// Running under the service manager: detection, the log file, and status reports.
#pragma once

#include <string>

namespace kelto::agent {

// True when the service manager started this process (systemd: INVOCATION_ID set, parent PID 1).
bool startedAsService();

// Sends further log lines to <stateDir>/agent.log (owner-only, appended); stays on standard error
// when the file cannot be opened.
void logToFile(const std::string& stateDir);

// Status reports to the service manager; no-ops outside one.
void notifyReady();
void notifyStopping();

}  // namespace kelto::agent
