// kelto-agent: keeps this machine's session with the management gateway.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config.h"
#include "identity.h"

int main(int argc, char** argv) {
  using namespace kelto;
  agent::Config cfg = agent::loadConfig(std::vector<std::string>(argv + 1, argv + argc));
  if (cfg.gatewayURL.empty()) {
    base::log::print("kelto-agent: -gateway-url (or KELTO_GATEWAY_URL) is required");
    return 1;
  }
  auto ctx = base::Context::background()->withCancel();
  auto identity = agent::ensureIdentity(ctx, cfg);
  if (!identity) {
    base::log::print("kelto-agent: identity: " + identity.error().message());
    return 1;
  }
  base::log::print("kelto-agent: identity ready in " + cfg.stateDir);
  return 0;
}
