// The session's inbound backlog: messages the reader has taken off the connection, waiting for the
// dispatcher thread, in arrival order.
//
// The reader stops reading while the backlog is full and is woken, through wakeReader, once the
// dispatcher has worked half of it off, so that a stream of large frames does not cost a hand-off per
// frame. Closing ends the reading, not the handling: every message already taken is still handed out,
// so that frames the gateway sent just before it closed are acted on.
//
// THREAD-SAFETY: push() and readerMustWait() from the one reader, pop() from the one dispatcher,
// close() from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kelto::transport {

class Inbound {
 public:
  static constexpr size_t kBacklog = 8;

  explicit Inbound(std::function<void()> wakeReader) : wakeReader_(std::move(wakeReader)) {}

  void push(std::string message);
  // The next message, waiting for one; nothing once closed and drained.
  std::optional<std::string> pop();
  // True when the backlog is full; the reader must then wait to be woken.
  bool readerMustWait();
  // No more messages will come; those waiting are still handed out.
  void close();

 private:
  std::function<void()> wakeReader_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> messages_;
  bool readerWaiting_ = false;
  bool closed_ = false;
};

}  // namespace kelto::transport
