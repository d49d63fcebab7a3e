// The agent's log file in service mode.
#pragma once

#include <string>

namespace kelto::agent {

// Sends further log lines to <stateDir>/agent.log (owner-only, appended); stays on standard error
// when the file cannot be opened.
void logToFile(const std::string& stateDir);

}  // namespace kelto::agent
