#include "event_loop.h"

#include <algorithm>

namespace kelto::watchdog {

void runEventLoop(const base::ContextPtr& ctx, EventQueue& queue, std::chrono::milliseconds tickInterval,
                  const LoopHandlers& handlers) {
  using Clock = std::chrono::steady_clock;
  auto nextTick = Clock::now() + tickInterval;
  auto wakeAt = [&] { return handlers.nextWake ? handlers.nextWake() : std::nullopt; };
  while (!ctx->cancelled()) {
    auto until = nextTick;
    if (auto wake = wakeAt()) until = std::min(until, *wake);
    if (auto event = queue.pop(until)) handlers.onEvent(*event);
    if (ctx->cancelled()) break;
    // Looked at after every event as well: a steady stream of events must not hold off a deadline.
    auto now = Clock::now();
    if (now >= nextTick) {
      handlers.onTick();
      // A tick that came late (a long event) is not caught up with a burst of ticks.
      nextTick += tickInterval;
      if (nextTick <= now) nextTick = now + tickInterval;
    }
    if (auto wake = wakeAt(); wake && now >= *wake) handlers.onWake();
  }
}

}  // namespace kelto::watchdog
