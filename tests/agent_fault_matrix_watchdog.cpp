// `kelto-watchdog run` for the agent-update fault matrix: the same run, except that releases are
// checked against the test's own release key (KELTO_TEST_RELEASE_KEY, base64) instead of the built-in
// one, whose private half no test has, and that probation and the tick are as long as the test asks
// (KELTO_TEST_PROBATION_SECS, KELTO_TEST_TICK_MS). A program of its own rather than the test binary
// run again, because the watchdog copies its own program into its slot A at every start.
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "base/context.h"
#include "base/log.h"
#include "run_watchdog.h"
#include "svc/signals.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main() {
  using namespace kelto;
  base::log::setClock(base::log::Clock::Local);
  auto key = base::base64Decode(env("KELTO_TEST_RELEASE_KEY"));
  if (!key) {
    base::log::print("agent_fault_matrix_watchdog: KELTO_TEST_RELEASE_KEY: " + key.error().message());
    return 2;
  }
  watchdog::RunOptions options;
  options.releaseKey = *key;
  options.probationSecs = std::atoll(env("KELTO_TEST_PROBATION_SECS").c_str());
  options.tickInterval = std::chrono::milliseconds(std::atoll(env("KELTO_TEST_TICK_MS").c_str()));
  if (options.probationSecs <= 0 || options.tickInterval.count() <= 0) {
    base::log::print("agent_fault_matrix_watchdog: KELTO_TEST_PROBATION_SECS and KELTO_TEST_TICK_MS must be positive");
    return 2;
  }
  auto ctx = base::Context::background()->withCancel();
  svc::StopSignals stop(ctx);
  if (auto ran = watchdog::runWatchdog(ctx, options); !ran) {
    base::log::print("kelto-watchdog: " + ran.error().message());
    return 1;
  }
  return 0;
}
