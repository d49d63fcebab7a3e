#include "run_modes.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "remote/capture.h"
#include "remote/helper_driver.h"
#include "svc/signals.h"
#include "watchdog/release_key.h"
#include "wdupdate/driver.h"
#include "wdupdate/layout.h"

namespace kelto::agent {
namespace {

int probe(const std::vector<std::string>& args, bool loop) {
  const std::string mode = loop ? "capture-probe-loop" : "capture-probe";
  const std::string path = args.size() > 1 ? args[1] : "capture.png";
  auto written = loop ? remote::captureProbeLoop(path, 120) : remote::captureProbe(path);
  if (!written) {
    base::log::print(mode + ": " + written.error().message());
    return 1;
  }
  base::log::print(mode + ": wrote " + path);
  return 0;
}

// The helper's standard output carries nothing but access units, so its log goes to a file of its own
// (or standard error, which its driver points at /dev/null).
int captureHelper() {
  const char* baseEnv = std::getenv("KELTO_BASE_DIR");
  const std::string base = wdupdate::defaultBaseDir();
  // The directory is not created: a helper started by hand without one logs to standard error.
  (void)base::log::toFile(base + "/logs/capture-helper.log");
  base::log::print("kelto-agent: capture-helper starting (KELTO_BASE_DIR=" +
                   base::quote(baseEnv != nullptr ? baseEnv : "") + ")");
  try {
    auto ctx = base::Context::background()->withCancel();
    svc::StopSignals stopSignals(ctx);
    base::Error why = remote::runCaptureHelper(ctx, STDOUT_FILENO, STDIN_FILENO);
    if (ctx->cancelled()) return 0;
    base::log::print("kelto-agent: capture-helper exited: " + why.message());
    return 1;
  } catch (const std::exception& e) {
    base::log::print(std::string("kelto-agent: capture-helper PANIC: ") + e.what());
    return 2;
  }
}

// Started detached by the agent's watchdog update, with its standard error on /dev/null: its lines go
// to <base>/logs/wd-swap.log once the arguments are known to name a base directory.
int watchdogSwap(const std::vector<std::string>& args) {
  if (args.size() < 3) {
    base::log::print("usage: kelto-agent wd-swap <slot> <base>");
    return 1;
  }
  const std::string& slot = args[1];
  const std::string& baseDir = args[2];
  if (base::makeDirs(baseDir + "/logs", 0755)) (void)base::log::toFile(baseDir + "/logs/wd-swap.log");
  // Only the agent starts itself again; the swap helper starts nothing, so its own path may stay unknown.
  auto self = wdupdate::ownProgramPath();
  wdupdate::Driver driver(
      wdupdate::driverParts(baseDir, watchdog::releasePublicKey(), self ? *self : std::string()));
  if (auto swapped = driver.runSwap(slot); !swapped) {
    base::log::print("wd-swap: " + swapped.error().message());
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<int> runSpecialMode(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (args[0] == "capture-probe") return probe(args, false);
  if (args[0] == "capture-probe-loop") return probe(args, true);
  if (args[0] == "capture-helper") return captureHelper();
  if (args[0] == "wd-swap") return watchdogSwap(args);
  return std::nullopt;
}

}  // namespace kelto::agent
