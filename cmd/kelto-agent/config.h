// The agent's six settings: flags first, then non-empty KELTO_* variables, then built-in defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelto::agent {

struct Config {
  std::string enrollURL;
  std::string gatewayURL;
  std::string token;
  std::string stateDir;
  std::string gatewayCA;
  std::chrono::seconds heartbeat{0};  // zero or negative: the session's default
};

// Parses args (those after the program name). On a bad flag prints usage and exits with status 2;
// on -h prints usage and exits with status 0.
Config loadConfig(const std::vector<std::string>& args);

// The variable's value, or def when it is unset or empty.
std::string env(const char* name, const std::string& def);

// The leading decimal integer of the variable's value (blanks before it skipped, anything after it
// ignored), or def when it is unset, empty, holds no digits or overflows.
std::int64_t envInt(const char* name, std::int64_t def);

}  // namespace kelto::agent
