// Turns the process's stop signals into the cancellation of a context: SIGINT, SIGTERM and SIGHUP on
// POSIX; on Windows the console's Ctrl+C, Ctrl+Break, close, log-off and shut-down events (log-off
// not in session 0, where every user's log-off is heard).
#pragma once

#include <thread>

#include "base/context.h"

namespace kelto::svc {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in threads it starts later) and
// cancels ctx when one arrives. Call it before starting other threads; destroying it stops listening.
// Windows: a close, log-off or shut-down event waits (up to 20 s) until this object is destroyed,
// since the process ends as soon as the event is handled.
class StopSignals {
 public:
  explicit StopSignals(base::ContextPtr ctx);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  base::ContextPtr ctx_;
  std::jthread listener_;
};

}  // namespace kelto::svc
