// Cancellation tree with deadlines: every long operation takes a Context and stops when it is done.
//
// THREAD-SAFETY: every member may be called from any thread. onDone callbacks run on the thread that
// cancels (or on the deadline timer's thread), outside any lock of the context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace kelto::base {

// Sentinels for the two ways a context ends: "context canceled", "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context;
using ContextPtr = std::shared_ptr<Context>;

// Keeps an onDone callback registered; releasing it (or destroying it) unregisters the callback. A
// callback that is running on another thread at that moment is waited for, so that what it uses can
// be destroyed right after: release no lock the callback takes before releasing its registration.
class Registration {
 public:
  Registration() = default;
  Registration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { release(); }

  void release();

 private:
  std::weak_ptr<Context> ctx_;
  std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled by itself.
  static ContextPtr background();

  // A child that ends with this context or when cancelled itself.
  ContextPtr withCancel();
  // A child that also ends at the deadline (the earlier of its own and this context's).
  ContextPtr withTimeout(Clock::duration timeout);
  ContextPtr withDeadline(Clock::time_point deadline);

  // Ends this context and all its children with ErrCanceled; later calls do nothing.
  void cancel();

  bool cancelled() const;
  // Why the context ended; empty while it runs.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits until the context ends or the time has passed; true when it ended first.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Runs fn once when the context ends, at once if it has already ended.
  [[nodiscard]] Registration onDone(std::function<void()> fn);

  Context(std::optional<Clock::time_point> deadline, std::shared_ptr<Context> parent);
  ~Context();

 private:
  friend class Registration;
  void finish(const Error& why);
 public:
  // Called by the deadline timer.
  void expire();

 private:
  void unregister(std::uint64_t id);

  const std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;  // keeps the chain alive while children run
  Registration parentLink_;

  mutable std::mutex mu_;
  mutable std::condition_variable doneCv_;
  std::optional<Error> err_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;  // not yet run
  std::uint64_t running_ = 0;                                  // the callback running, if any
  std::thread::id finisher_;                                   // the thread that runs them
};

}  // namespace kelto::base
