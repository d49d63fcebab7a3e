#include "settings.h"

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"

#ifndef KELTO_WATCHDOG_VERSION
#define KELTO_WATCHDOG_VERSION "1.2.0"
#endif

namespace kelto::watchdog {

WdConfig loadConfig(const std::string& configFile) {
  WdConfig cfg;
  auto text = base::readFile(configFile);
  if (!text) {
    base::log::print("watchdog: no config at " + configFile + " (" + text.error().message() +
                     "); relying on child env");
    return cfg;
  }
  auto object = base::parseJsonObject(*text);
  if (!object) {
    base::log::print("watchdog: bad config: " + object.error().message());
    return cfg;
  }
  base::JsonBinder binder(*object, /*caseInsensitiveKeys=*/true);
  binder.text("gatewayURL", cfg.gatewayURL)
      .text("enrollURL", cfg.enrollURL)
      .text("token", cfg.token)
      .text("gatewayCA", cfg.gatewayCA);
  if (!binder.ok()) base::log::print("watchdog: bad config: " + binder.error()->message());
  return cfg;
}

std::vector<std::string> childEnv(const WdConfig& cfg, const std::string& identityDir) {
  std::vector<std::string> env = ownEnvironment();
  env.push_back("KELTO_STATE_DIR=" + identityDir);
  env.push_back("KELTO_GATEWAY_URL=" + cfg.gatewayURL);
  env.push_back("KELTO_ENROLL_URL=" + cfg.enrollURL);
  env.push_back("KELTO_ENROLL_TOKEN=" + cfg.token);
  env.push_back("KELTO_GATEWAY_CA=" + cfg.gatewayCA);
  env.push_back(std::string("KELTO_WATCHDOG_VERSION=") + KELTO_WATCHDOG_VERSION);
  return env;
}

std::string detectWatchdogSlot() {
  // '/' everywhere, and on Windows '\\' as well.
  const std::string seps{'/', static_cast<char>(std::filesystem::path::preferred_separator)};
  std::string path = executablePath();
  auto sep = path.find_last_of(seps);
  if (sep == std::string::npos || sep == 0) return "A";
  std::string dir = path.substr(0, sep);
  return dir.substr(dir.find_last_of(seps) + 1) == "B" ? "B" : "A";
}

}  // namespace kelto::watchdog
