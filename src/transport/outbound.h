// The session's outbound queue: any thread sends serialised frames, the session's writer drains them.
//
// THREAD-SAFETY: send() from any number of threads; pop() and close() from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kelto::transport {

class Outbound {
 public:
  static constexpr size_t kCapacity = 32;

  // Called after each enqueued frame so the writer can wake up.
  explicit Outbound(std::function<void()> wakeWriter) : wakeWriter_(std::move(wakeWriter)) {}

  // Waits while the queue is full; false when the session has ended and the frame was dropped.
  bool send(std::string frame);

  // The oldest frame, or nothing when the queue is empty; never waits.
  std::optional<std::string> pop();

  // Ends the session's queue: waiting and later senders drop their frames, queued ones are discarded.
  void close();
  bool closed() const;

 private:
  std::function<void()> wakeWriter_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

}  // namespace kelto::transport
