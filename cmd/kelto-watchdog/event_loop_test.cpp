#include "event_loop.h"

#include <gtest/gtest.h>

namespace kelto::watchdog {
namespace {

using namespace std::chrono_literals;

WdEvent exitOf(const std::string& slot) { return WdEvent{WdEvent::Kind::Exit, slot, {}}; }

TEST(EventLoop, TheTickComesWhileEventsKeepComing) {
  // Each event queues the next before it is handled, so the queue is never empty when the loop looks.
  auto ctx = base::Context::background()->withTimeout(20s);
  EventQueue queue(ctx);
  ASSERT_TRUE(queue.push(exitOf("A")));
  int events = 0;
  bool ticked = false;
  LoopHandlers handlers;
  handlers.onEvent = [&](const WdEvent&) {
    ++events;
    queue.push(exitOf("A"));
  };
  handlers.onTick = [&] {
    ticked = true;
    ctx->cancel();
  };
  runEventLoop(ctx, queue, 10ms, handlers);
  EXPECT_TRUE(ticked) << "no tick in 20s and " << events << " events";
  EXPECT_GT(events, 0);
}

TEST(EventLoop, AWakeUpComesWhenDueBetweenTicks) {
  auto ctx = base::Context::background()->withTimeout(20s);
  EventQueue queue(ctx);
  auto due = std::chrono::steady_clock::now() + 20ms;
  std::optional<std::chrono::steady_clock::time_point> wokeAt;
  LoopHandlers handlers;
  handlers.onEvent = [](const WdEvent&) {};
  handlers.onTick = [] {};
  handlers.nextWake = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (wokeAt) return std::nullopt;
    return due;
  };
  handlers.onWake = [&] {
    wokeAt = std::chrono::steady_clock::now();
    ctx->cancel();
  };
  runEventLoop(ctx, queue, std::chrono::hours(1), handlers);
  ASSERT_TRUE(wokeAt) << "no wake-up in 20s";
  EXPECT_GE(*wokeAt, due) << "not before its time";
}

}  // namespace
}  // namespace kelto::watchdog
