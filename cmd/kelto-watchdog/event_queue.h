// The watchdog's event queue: control messages and agent exits, 32 at most, one consumer.
//
// THREAD-SAFETY: push() from any number of threads; pop() from the event loop only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "ipc/message.h"

namespace kelto::watchdog {

struct WdEvent {
  enum class Kind { Msg, Exit } kind = Kind::Msg;
  std::string slot;  // Exit
  ipc::Message msg;  // Msg
};

class EventQueue {
 public:
  static constexpr size_t kCapacity = 32;

  explicit EventQueue(base::ContextPtr ctx);

  // Waits for room; false (the event dropped) when the run ends first.
  bool push(WdEvent event);
  // The next event, or nothing when the deadline passes or the run ends first.
  std::optional<WdEvent> pop(std::chrono::steady_clock::time_point deadline);

 private:
  base::ContextPtr ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<WdEvent> events_;
  base::Registration wake_;  // last: released before the rest is destroyed
};

}  // namespace kelto::watchdog
