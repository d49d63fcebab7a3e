// kelto-agent: keeps this machine's session with the management gateway.
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/context.h"
#include "base/log.h"
#include "config.h"
#include "run_agent.h"
#include "log_file.h"
#include "svc/signals.h"
#include "svc/service.h"

int main(int argc, char** argv) {
  using namespace kelto;
  base::keepFreedMemoryForReuse();
  agent::Config cfg = agent::loadConfig(std::vector<std::string>(argv + 1, argv + argc));
  if (cfg.gatewayURL.empty()) {
    base::log::print("kelto-agent: -gateway-url (or KELTO_GATEWAY_URL) is required");
    return 1;
  }

  auto ctx = base::Context::background()->withCancel();
  svc::StopSignals stopSignals(ctx);
  if (svc::startedAsService()) {
    // The service manager stops us with SIGTERM; report each state it waits for.
    agent::logToFile(cfg.stateDir);
    svc::notifyReady();
    auto stopping = ctx->onDone([] { svc::notifyStopping(); });
    agent::runAgent(ctx, cfg);
    return 0;
  }
  agent::runAgent(ctx, cfg);
  return 0;
}
