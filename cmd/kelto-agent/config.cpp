#include "config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/flags.h"

namespace kelto::agent {

std::string env(const char* name, const std::string& def) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? def : value;
}

std::int64_t envInt(const char* name, std::int64_t def) {
  const char* value = std::getenv(name);
  if (value == nullptr) return def;
  const char* p = value;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* digits = (*p == '+' || *p == '-') ? p + 1 : p;
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return def;
  errno = 0;
  long long n = std::strtoll(p, nullptr, 10);
  if (errno == ERANGE) return def;
  return n;
}

Config loadConfig(const std::vector<std::string>& args) {
  Config cfg;
  base::FlagSet flags("kelto-agent");
  cfg.enrollURL = env("KELTO_ENROLL_URL", "");
  flags.stringFlag("enroll-url", &cfg.enrollURL,
                   "gateway base URL for one-time enrollment, e.g. https://gateway.example.com");
  cfg.gatewayURL = env("KELTO_GATEWAY_URL", "");
  flags.stringFlag("gateway-url", &cfg.gatewayURL,
                   "gateway WSS URL, e.g. wss://gateway.example.com/agent/connect");
  cfg.token = env("KELTO_ENROLL_TOKEN", "");
  flags.stringFlag("token", &cfg.token, "one-time enrollment token (only needed on first run)", /*secret=*/true);
  cfg.stateDir = env("KELTO_STATE_DIR", "./kelto-state");
  flags.stringFlag("state-dir", &cfg.stateDir, "directory holding the agent's key, cert, and CA");
  cfg.gatewayCA = env("KELTO_GATEWAY_CA", "");
  flags.stringFlag("gateway-ca", &cfg.gatewayCA,
                   "path to a CA cert that verifies the gateway's TLS cert (dev/self-signed); empty uses system roots");
  std::int64_t heartbeatSeconds = envInt("KELTO_HEARTBEAT_SECONDS", 10);
  flags.intFlag("heartbeat-seconds", &heartbeatSeconds, "heartbeat interval in seconds");

  flags.parseOrExit(args);
  cfg.heartbeat = std::chrono::seconds(heartbeatSeconds);
  return cfg;
}

}  // namespace kelto::agent
