// kelto-watchdog: keeps the agent running from its two slots and carries out its updates.
#include <string>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "install.h"
#include "layout.h"
#include "run_watchdog.h"
#include "svc/service.h"
#include "svc/signals.h"

namespace {

using namespace kelto;

// Service mode: the log in <logs>/watchdog.log (UTC), readiness and stop reported to systemd, and
// SIGTERM as the stop request. The run's own error is logged, then the service stops normally.
int runAsService() {
  watchdog::Layout paths = watchdog::layout();
  (void)base::makeDirs(paths.logsDir, 0755);
  (void)base::log::toFile(paths.logsDir + "/watchdog.log");
  auto ctx = base::Context::background()->withCancel();
  svc::StopSignals stop(ctx);
  auto stopping = ctx->onDone([] { svc::notifyStopping(); });
  svc::notifyReady();
  if (auto ran = watchdog::runWatchdog(ctx); !ran) base::log::print("kelto-watchdog: " + ran.error().message());
  return 0;
}

int runInConsole() {
  base::log::setClock(base::log::Clock::Local);
  auto ctx = base::Context::background()->withCancel();
  svc::StopSignals stop(ctx);
  if (auto ran = watchdog::runWatchdog(ctx); !ran) {
    base::log::print("kelto-watchdog: " + ran.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (svc::startedAsService()) return runAsService();
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "install") watchdog::mustInstall();
  if (command == "uninstall") watchdog::mustUninstall();
  if (command == "run") return runInConsole();
  base::log::print("usage: kelto-watchdog install|uninstall|run");
  return 0;
}
