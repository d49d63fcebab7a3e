// Turns the process's stop signals into the cancellation of a context.
#pragma once

#include <thread>

#include "base/context.h"

namespace kelto::svc {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in threads it starts later) and
// cancels ctx when one arrives. Call it before starting other threads; destroying it stops listening.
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
