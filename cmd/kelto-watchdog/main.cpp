// kelto-watchdog: keeps the agent running from its two slots and carries out its updates.
#include <filesystem>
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

// Service mode: the log in <logs>/watchdog.log (UTC), and the run under the service manager, whose
// stop request cancels it. The run's own error is logged, then the service stops normally.
int runAsService() {
  watchdog::Layout paths = watchdog::layout();
  (void)base::makeDirs(paths.logsDir, 0755);
  const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
  (void)base::log::toFile(paths.logsDir + sep + "watchdog.log");
  auto served = svc::runService(watchdog::kServiceName, [](const base::ContextPtr& ctx) {
    if (auto ran = watchdog::runWatchdog(ctx); !ran) base::log::print("kelto-watchdog: " + ran.error().message());
  });
  if (!served) base::log::print("kelto-watchdog: service run: " + served.error().message());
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
  auto service = svc::detectService();
  if (!service) {
    base::log::print("kelto-watchdog: detect service: " + service.error().message());
    return 1;
  }
  if (*service) return runAsService();
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "install") watchdog::mustInstall();
  if (command == "uninstall") watchdog::mustUninstall();
  if (command == "run") return runInConsole();
  base::log::print("usage: kelto-watchdog install|uninstall|run");
  return 0;
}
