// transport::run on a thread of its own, with a context the test can cancel.
#pragma once

#include <chrono>
#include <future>
#include <string>

#include "base/context.h"
#include "transport/session.h"

namespace kelto::testing {

class RunningSession {
 public:
  explicit RunningSession(transport::Config cfg)
      : ctx_(base::Context::background()->withCancel()),
        result_(std::async(std::launch::async, [ctx = ctx_, cfg = std::move(cfg)] {
          return transport::run(ctx, cfg).message();
        })) {}
  ~RunningSession() { ctx_->cancel(); }
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  void stop() { ctx_->cancel(); }
  // Why run() returned, "still running" at the time-out, or "already taken" once it was read.
  std::string awaitResult(std::chrono::milliseconds timeout) {
    if (!result_.valid()) return "already taken";
    if (result_.wait_for(timeout) != std::future_status::ready) return "still running";
    return result_.get();
  }

 private:
  base::ContextPtr ctx_;
  std::future<std::string> result_;
};

}  // namespace kelto::testing
