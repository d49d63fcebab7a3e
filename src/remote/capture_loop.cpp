#include "remote/capture_loop.h"

#include <chrono>

#include "base/log.h"
#include "remote/capture.h"
#include "remote/convert.h"
#include "remote/encoder.h"

namespace kelto::remote {

namespace {

constexpr int kFps = 30;
constexpr auto kPeriod = std::chrono::nanoseconds(kFramePeriodNs);
constexpr auto kFailureLogEvery = std::chrono::seconds(5);

// A ticker on the grid start + k * period that holds at most one tick: after a tick taken at time t,
// the next one is the first grid point after t. A slow iteration therefore finds one tick waiting
// and runs again at once, and the ticks it overran are dropped, not made up.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Ticker(Clock::time_point start) : start_(start), next_(start + kPeriod) {}

  Clock::time_point next() const { return next_; }
  void taken(Clock::time_point now) {
    const auto periods = (now - start_) / kPeriod;
    next_ = start_ + (periods + 1) * kPeriod;
  }

 private:
  Clock::time_point start_;
  Clock::time_point next_;
};

int evenFloor(int n) { return n - n % 2; }

}  // namespace

base::Error captureEncodeLoop(const base::ContextPtr& ctx, const UnitSink& sink,
                              const std::function<bool()>& keyframeWanted) {
  pinCaptureThread();
  auto capturer = newCapturer();
  const Rect bounds = capturer->bounds();
  const int width = evenFloor(bounds.width());
  const int height = evenFloor(bounds.height());
  if (width <= 0 || height <= 0) return base::Error(base::str("no capturable display (", width, "x", height, ")"));
  auto encoder = newEncoder(width, height, kFps);
  if (!encoder) return encoder.error();
  base::log::print(base::str("kelto-agent: capture loop started (", width, "x", height, " @ ", kFps, " fps)"));

  Frame scratch;
  std::optional<Ticker::Clock::time_point> lastFailureLog;
  Ticker ticker(Ticker::Clock::now());
  for (;;) {
    if (ctx->waitFor(ticker.next() - Ticker::Clock::now()) || ctx->cancelled()) return *ctx->err();
    ticker.taken(Ticker::Clock::now());

    auto frame = capturer->capture();
    if (!frame) {
      const auto now = Ticker::Clock::now();
      if (!lastFailureLog || now - *lastFailureLog > kFailureLogEvery) {
        base::log::print("kelto-agent: capture failed: " + frame.error().message());
        lastFailureLog = now;
      }
      continue;
    }
    const Frame& fitted = toEncodable(**frame, width, height, scratch);
    if (keyframeWanted && keyframeWanted()) (*encoder)->requestKeyframe();
    auto unit = (*encoder)->encode(fitted);
    if (!unit) return unit.error();
    if (unit->empty()) continue;
    if (auto err = sink(*unit)) return *err;
  }
}

}  // namespace kelto::remote
