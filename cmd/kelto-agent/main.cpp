// kelto-agent: keeps this machine's session with the management gateway.
#include <csignal>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/context.h"
#include "base/log.h"
#include "config.h"
#include "run_agent.h"
#include "run_modes.h"
#include "log_file.h"
#include "svc/signals.h"
#include "svc/service.h"

int main(int argc, char** argv) {
  using namespace kelto;
  base::keepFreedMemoryForReuse();
  // A reader that went away (a capture helper, a job's pipe) shows as a failed write, not a death.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = agent::runSpecialMode(args)) return *status;
  agent::Config cfg = agent::loadConfig(args);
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
