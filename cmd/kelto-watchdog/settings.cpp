#include "settings.h"

#include <unistd.h>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"

#ifndef KELTO_WATCHDOG_VERSION
#define KELTO_WATCHDOG_VERSION "1.2.0"
#endif

extern char** environ;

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
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("KELTO_STATE_DIR=" + identityDir);
  env.push_back("KELTO_GATEWAY_URL=" + cfg.gatewayURL);
  env.push_back("KELTO_ENROLL_URL=" + cfg.enrollURL);
  env.push_back("KELTO_ENROLL_TOKEN=" + cfg.token);
  env.push_back("KELTO_GATEWAY_CA=" + cfg.gatewayCA);
  env.push_back(std::string("KELTO_WATCHDOG_VERSION=") + KELTO_WATCHDOG_VERSION);
  return env;
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string detectWatchdogSlot() {
  std::string path = executablePath();
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "A";
  std::string dir = path.substr(0, slash);
  return dir.substr(dir.rfind('/') + 1) == "B" ? "B" : "A";
}

}  // namespace kelto::watchdog
