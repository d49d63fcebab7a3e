// Routing of inbound frames to the session's capabilities, in arrival order on the dispatcher's
// thread; jobs, listings and reads get a thread of their own, at most TaskSlots::kMax at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "transport/capabilities.h"
#include "transport/frames.h"
#include "transport/outbound.h"

namespace kelto::transport {

// The request tasks of one session that may run at once. Every running task holds what it is about to
// send while the gateway is slow to take it, so their number bounds the session's memory. The
// dispatcher waits a while for a free slot, which slows a burst of requests to the pace at which they
// end, and then refuses: tasks that do not end soon (a long job, a read the gateway takes nothing of)
// must not hold back the frames behind them for long. Once a wait has ended in a refusal, later
// requests are refused at once until a task ends.
//
// THREAD-SAFETY: acquire() from the dispatcher, release() from any thread.
class TaskSlots : public std::enable_shared_from_this<TaskSlots> {
 public:
  static constexpr std::size_t kMax = 64;
  static constexpr std::chrono::seconds kWait{5};

  enum class Outcome { Acquired, Refused, FirstRefused };
  // Refused also when ctx ends during the wait; FirstRefused is the first refusal since a slot was free.
  Outcome acquire(const base::ContextPtr& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  bool refusing_ = false;
};

// The jobs of one session that are running, by the id the gateway gave them, so that a job_cancel
// can end one before its session ends.
//
// THREAD-SAFETY: every member may be called from any thread.
class RunningJobs {
 public:
  // The job's own context: it ends with the session or at cancel(jobId). Pair with finish().
  base::ContextPtr start(const base::ContextPtr& sessionCtx, const std::string& jobId);
  void finish(const std::string& jobId, const base::ContextPtr& jobCtx);
  // Ends every running job of that id (the gateway picks the ids; a repeated one names them all);
  // false when none runs.
  bool cancel(const std::string& jobId);

 private:
  std::mutex mu_;
  std::multimap<std::string, base::ContextPtr> running_;
};

struct DispatchTarget {
  const Config& cfg;
  const base::ContextPtr& sessionCtx;
  const std::shared_ptr<Outbound>& out;
  const std::shared_ptr<TaskSlots>& slots;
  const std::shared_ptr<RunningJobs>& jobs;
};

// Acts on one frame; an unknown type, or a frame whose capability is not configured, is dropped.
void dispatch(const InboundFrame& f, const DispatchTarget& to);

}  // namespace kelto::transport
