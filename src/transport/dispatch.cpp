#include "transport/dispatch.h"

#include <system_error>
#include <vector>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "transport/handlers.h"

namespace kelto::transport {
namespace {

std::string requestName(const InboundFrame& f) { return f.type + " " + base::quote(f.type == "job" ? f.jobId : f.opId); }

// A request that may take long runs on its own thread with its own copy of what it needs; the
// session does not wait for it (its frames are dropped once the session has ended). When no slot
// comes free or no thread can be had (a process or thread limit), the request is answered with that
// error instead: unanswered(error) sends the answer.
template <class Fn, class Unanswered>
void startTask(const InboundFrame& f, const DispatchTarget& to, Fn fn, Unanswered unanswered) {
  auto slot = to.slots->acquire(to.sessionCtx);
  if (slot != TaskSlots::Outcome::Acquired) {
    base::Error why("start task: " + std::to_string(TaskSlots::kMax) + " requests are running already");
    // One line for a run of refusals: a flood of requests must not become a flood of log lines.
    if (slot == TaskSlots::Outcome::FirstRefused) {
      base::log::print("kelto-agent: " + requestName(f) + ": " + why.message() + "; refusing requests until one ends");
    }
    unanswered(why);
    return;
  }
  try {
    std::thread([fn = std::move(fn), slots = to.slots]() mutable {
      fn();
      slots->release();
    }).detach();
  } catch (const std::system_error& e) {
    to.slots->release();
    base::Error why("start task: " + e.code().message());
    base::log::print("kelto-agent: " + requestName(f) + ": " + why.message());
    unanswered(why);
  }
}

}  // namespace

TaskSlots::Outcome TaskSlots::acquire(const base::ContextPtr& ctx) {
  // The wait ends with the session too.
  base::Registration woken = ctx->onDone([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->freed_.notify_all();
    }
  });
  std::unique_lock lock(mu_);
  auto free = [&] { return running_ < kMax || ctx->cancelled(); };
  if (running_ >= kMax && refusing_) return Outcome::Refused;
  if (!freed_.wait_for(lock, kWait, free) || ctx->cancelled()) {
    bool first = !refusing_;
    refusing_ = true;
    return first ? Outcome::FirstRefused : Outcome::Refused;
  }
  ++running_;
  refusing_ = false;
  return Outcome::Acquired;
}

base::ContextPtr RunningJobs::start(const base::ContextPtr& sessionCtx, const std::string& jobId) {
  auto ctx = sessionCtx->withCancel();
  std::lock_guard lock(mu_);
  running_.emplace(jobId, ctx);
  return ctx;
}

void RunningJobs::finish(const std::string& jobId, const base::ContextPtr& jobCtx) {
  {
    std::lock_guard lock(mu_);
    auto [first, last] = running_.equal_range(jobId);
    for (auto it = first; it != last; ++it) {
      if (it->second == jobCtx) {
        running_.erase(it);
        break;
      }
    }
  }
  jobCtx->cancel();  // lets go of the session context's registration
}

bool RunningJobs::cancel(const std::string& jobId) {
  std::vector<base::ContextPtr> found;
  {
    std::lock_guard lock(mu_);
    auto [first, last] = running_.equal_range(jobId);
    for (auto it = first; it != last; ++it) found.push_back(it->second);
  }
  // Outside the lock: a cancellation runs the job's callbacks (it kills the command's processes).
  for (const auto& ctx : found) ctx->cancel();
  return !found.empty();
}

void TaskSlots::release() {
  {
    std::lock_guard lock(mu_);
    --running_;
    refusing_ = false;
  }
  freed_.notify_one();
}

void dispatch(const InboundFrame& f, const DispatchTarget& to) {
  const Config& cfg = to.cfg;
  const std::string& type = f.type;
  if (type == "job") {
    startTask(f, to,
              [ctx = to.sessionCtx, jobs = to.jobs, run = cfg.runJob, out = to.out, f] {
                auto jobCtx = jobs->start(ctx, f.jobId);
                handleJob(jobCtx, run, *out, f);
                jobs->finish(f.jobId, jobCtx);
              },
              [&](const base::Error& why) { to.out->send(jobResultFrame(f.jobId, -1, why.message())); });
  } else if (type == "job_cancel") {
    if (to.jobs->cancel(f.jobId)) base::log::print("kelto-agent: job " + base::quote(f.jobId) + " cancelled by the gateway");
  } else if (type == "term_start" || type == "term_stdin" || type == "term_resize" || type == "term_stop") {
    if (!cfg.terminal) return;
    if (type == "term_start") handleTermStart(to.sessionCtx, *cfg.terminal, to.out, f);
    if (type == "term_stdin") cfg.terminal->writeStdin(f.sessionId, f.data);
    if (type == "term_resize") cfg.terminal->resize(f.sessionId, f.cols, f.rows);
    if (type == "term_stop") cfg.terminal->stop(f.sessionId);
  } else if (type == "session_start" || type == "signal" || type == "session_stop") {
    if (!cfg.remote) return;
    if (type == "session_start") {
      cfg.remote->start(to.sessionCtx, f.sessionId, f.iceServers,
                        [out = to.out](const std::string& id, const std::string& signalJson) {
                          if (auto frame = signalFrame(id, signalJson)) out->send(std::move(*frame));
                        });
    }
    if (type == "signal") cfg.remote->signal(f.sessionId, f.signal);
    if (type == "session_stop") cfg.remote->stop(f.sessionId);
  } else if (type.rfind("fs_", 0) == 0) {
    if (!cfg.fs) return;
    auto fs = cfg.fs;
    auto answerResult = [&](const base::Error& why) { to.out->send(fsResultFrame(f.opId, {}, {}, why.message())); };
    if (type == "fs_list") startTask(f, to, [fs, out = to.out, f] { handleFsList(*fs, *out, f); }, answerResult);
    if (type == "fs_roots") startTask(f, to, [fs, out = to.out, f] { handleFsRoots(*fs, *out, f); }, answerResult);
    if (type == "fs_read") {
      startTask(f, to, [fs, out = to.out, f] { handleFsRead(*fs, *out, f); },
                [&](const base::Error& why) { to.out->send(fsEndFrame(f.opId, why.message())); });
    }
    if (type == "fs_write") handleFsWriteOpen(*fs, *to.out, f);
    if (type == "fs_chunk") handleFsWriteChunk(*fs, *to.out, f);
    if (type == "fs_write_end") handleFsWriteEnd(*fs, *to.out, f);
    if (type == "fs_cancel") fs->cancel(f.opId);
  } else if (type == "update") {
    if (cfg.onUpdate) cfg.onUpdate(f.version, f.url, f.sha256, f.sig);
  } else if (type == "commit") {
    if (cfg.onCommit) cfg.onCommit();
  } else if (type == "watchdog-update") {
    if (cfg.onWatchdogUpdate) cfg.onWatchdogUpdate(f.version, f.url, f.sha256, f.sig);
  } else if (type == "watchdog-commit") {
    if (cfg.onWatchdogCommit) cfg.onWatchdogCommit();
  }
}

}  // namespace kelto::transport
