// The session driver's loop, the same on every platform: launch the helper, relay its access units
// to the track (logging the rate every 5 s), pass the viewer's input to it, and launch it again after
// it ends, until the session does.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "remote/au_stream.h"
#include "remote/capture_loop.h"
#include "remote/helper_driver.h"
#include "remote/launched_helper.h"
#include "remote/manager.h"

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

}  // namespace

void HelperDriver::setInput(std::shared_ptr<base::UniqueFd> writer) {
  std::lock_guard lock(mu_);
  in_ = std::move(writer);
}

void HelperDriver::input(std::string_view message) {
  std::shared_ptr<base::UniqueFd> in;
  {
    std::lock_guard lock(mu_);
    in = in_;
  }
  if (!in) return;
  writeAU(in->get(), std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
          "capture-helper-in");
}

void HelperDriver::stream(const base::ContextPtr& ctx, VideoTrack& track) {
  base::log::print("kelto-agent: remote stream starting (" + std::string(kHelperPathName) + ")");
  while (!ctx->cancelled()) {
    auto helper = launchHelper();
    if (!helper) {
      base::log::print("kelto-agent: capture helper launch failed: " + helper.error().message());
      if (ctx->waitFor(2s)) break;
      continue;
    }
    base::log::print("kelto-agent: capture helper launched");
    std::shared_ptr<LaunchedHelper> running = std::move(*helper);
    setInput(running->in());
    auto stopOnEnd = ctx->onDone([running] { running->stop(); });

    std::int64_t units = 0, bytes = 0;
    bool trackFailed = false;
    auto intervalStart = Clock::now();
    auto readEnd = readAUs(
        running->out(),
        [&](std::span<const std::uint8_t> unit) -> std::optional<base::Error> {
          ++units;
          bytes += static_cast<std::int64_t>(unit.size());
          auto elapsed = std::chrono::duration<double>(Clock::now() - intervalStart).count();
          if (elapsed >= 5.0) {
            char line[128];
            std::snprintf(line, sizeof line, "kelto-agent: remote capture ~%.1f fps (%lld bytes/frame avg)",
                          static_cast<double>(units) / elapsed, static_cast<long long>(bytes / units));
            base::log::print(line);
            units = 0;
            bytes = 0;
            intervalStart = Clock::now();
          }
          auto written = track.writeSample(unit, std::chrono::nanoseconds(kFramePeriodNs));
          trackFailed = written.has_value();
          return written;
        },
        "capture-helper-out");
    if (readEnd && !trackFailed && !ctx->cancelled()) {
      base::log::print("kelto-agent: capture helper output: " + readEnd->message());
    }
    setInput(nullptr);
    stopOnEnd.release();
    // Unless the track failed, the helper's output ended because it is on its way out: let it tell how.
    running->stop(!trackFailed);
    if (ctx->waitFor(500ms)) break;
  }
}

}  // namespace kelto::remote
