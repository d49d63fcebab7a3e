#include "wdupdate/service_control.h"

#include <optional>
#include <thread>

#include "base/quote.h"

namespace kelto::wdupdate {

base::Result<void> waitRunning(ServiceControl& svc, const std::string& name, std::chrono::nanoseconds pollInterval,
                               std::chrono::nanoseconds stableFor, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  std::optional<Clock::time_point> runningSince;
  for (;;) {
    auto up = svc.running();
    if (!up) return base::fail(up.error());
    auto now = Clock::now();
    if (*up) {
      if (!runningSince) runningSince = now;
      if (now - *runningSince >= stableFor) return {};
    } else {
      runningSince.reset();
    }
    if (now > deadline) {
      return base::fail("service " + name + " did not stay Running for " + base::durationText(stableFor) + " within " +
                        base::durationText(timeout));
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

}  // namespace kelto::wdupdate
