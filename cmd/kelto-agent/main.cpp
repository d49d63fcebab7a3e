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
  // Windows has no such signal: there the write fails anyway.
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (auto status = agent::runSpecialMode(args)) return *status;
  agent::Config cfg = agent::loadConfig(args);
  if (cfg.gatewayURL.empty()) {
    base::log::print("kelto-agent: -gateway-url (or KELTO_GATEWAY_URL) is required");
    return 1;
  }

  if (svc::startedAsService()) {
    agent::logToFile(cfg.stateDir);
    auto ran = svc::runService("KeltoAgent", [&](const base::ContextPtr& ctx) { agent::runAgent(ctx, cfg); });
    if (!ran) base::log::print("kelto-agent: service run: " + ran.error().message());
    return 0;
  }
  auto ctx = base::Context::background()->withCancel();
  svc::StopSignals stopSignals(ctx);
  agent::runAgent(ctx, cfg);
  return 0;
}
