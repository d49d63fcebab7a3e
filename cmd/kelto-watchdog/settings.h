// The watchdog's optional settings, the environment it hands to every agent, and its own slot.
#pragma once

#include <string>
#include <vector>

namespace kelto::watchdog {

struct WdConfig {
  std::string gatewayURL;
  std::string enrollURL;
  std::string token;
  std::string gatewayCA;
};

// config.json, keys without regard to case. A missing file logs and gives empty settings; a value
// of the wrong type logs "watchdog: bad config: ..." and loses only that field.
WdConfig loadConfig(const std::string& configFile);

// The watchdog's own environment, then KELTO_STATE_DIR, KELTO_GATEWAY_URL, KELTO_ENROLL_URL,
// KELTO_ENROLL_TOKEN, KELTO_GATEWAY_CA and KELTO_WATCHDOG_VERSION, each present even when empty.
std::vector<std::string> childEnv(const WdConfig& cfg, const std::string& identityDir);

// "B" when the running program's directory is named exactly B, otherwise "A".
std::string detectWatchdogSlot();

// The running program's full path, or empty when it cannot be read.
std::string executablePath();

// The watchdog's own environment as name=value entries, in its order.
std::vector<std::string> ownEnvironment();

}  // namespace kelto::watchdog
