// kelto-agent: keeps this machine's session with the management gateway.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config.h"
#include "run_agent.h"
#include "service.h"
#include "signals.h"

int main(int argc, char** argv) {
  using namespace kelto;
  agent::Config cfg = agent::loadConfig(std::vector<std::string>(argv + 1, argv + argc));
  if (cfg.gatewayURL.empty()) {
    base::log::print("kelto-agent: -gateway-url (or KELTO_GATEWAY_URL) is required");
    return 1;
  }

  auto ctx = base::Context::background()->withCancel();
  agent::StopSignals stopSignals(ctx);
  if (agent::startedAsService()) {
    // The service manager stops us with SIGTERM; report each state it waits for.
    agent::logToFile(cfg.stateDir);
    agent::notifyReady();
    auto stopping = ctx->onDone([] { agent::notifyStopping(); });
    agent::runAgent(ctx, cfg);
    return 0;
  }
  agent::runAgent(ctx, cfg);
  return 0;
}
