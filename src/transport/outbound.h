// The session's outbound queue: any thread sends serialised frames, the session's writer drains them.
//
// The queue is built to keep hand-offs between threads rare while frames stream: the writer is woken
// only when it has found the queue empty, and a sender held by a full queue is let go once the writer
// has drained half of it rather than for every frame taken.
//
// THREAD-SAFETY: send() from any number of threads; pop() from the one writer; close() from any thread.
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

  // Called when a frame arrives for a writer that found the queue empty, so that it wakes up.
  explicit Outbound(std::function<void()> wakeWriter) : wakeWriter_(std::move(wakeWriter)) {}

  // Waits while the queue is full; false when the session has ended and the frame was dropped.
  bool send(std::string frame);

  // The oldest frame, or nothing when the queue is empty; never waits. After nothing, the next
  // frame sent calls wakeWriter.
  std::optional<std::string> pop();

  // Ends the session's queue: waiting and later senders drop their frames, queued ones are discarded.
  void close();
  bool closed() const;

 private:
  std::function<void()> wakeWriter_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<std::string> frames_;
  bool writerIdle_ = false;
  bool closed_ = false;
};

}  // namespace kelto::transport
