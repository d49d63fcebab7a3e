// The watchdog's one serialising loop: events from the queue, a periodic tick and one-off wake-ups,
// each handled on the calling thread, one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"
#include "event_queue.h"

namespace kelto::watchdog {

struct LoopHandlers {
  std::function<void(const WdEvent&)> onEvent;
  std::function<void()> onTick;
  // When the next one-off wake-up is due, if one is; onWake is called once that time has come.
  std::function<std::optional<std::chrono::steady_clock::time_point>()> nextWake;
  std::function<void()> onWake;
};

// Runs until ctx ends: every event is handed to onEvent, onTick comes every tickInterval, whether or
// not events keep coming, and onWake when nextWake's time has come.
void runEventLoop(const base::ContextPtr& ctx, EventQueue& queue, std::chrono::milliseconds tickInterval,
                  const LoopHandlers& handlers);

}  // namespace kelto::watchdog
