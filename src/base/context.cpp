#include "base/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace kelto::base {

const Error ErrCanceled = Error::sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

namespace {

// One thread for all deadlines: it sleeps until the earliest one and ends that context.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(ctx)});
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const Entry& other) const { return when > other.when; }
  };

  DeadlineTimer() : thread_([this] { loop(); }) {}

  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto ctx = queue_.top().ctx.lock();
      queue_.pop();
      if (!ctx) continue;
      lock.unlock();
      ctx->expire();
      ctx.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stop_ = false;
  std::jthread thread_;
};

}  // namespace

Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
  other.id_ = 0;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    release();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

void Registration::release() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

Context::Context(std::optional<Clock::time_point> deadline, std::shared_ptr<Context> parent)
    : deadline_(deadline), parent_(std::move(parent)) {}

Context::~Context() = default;

ContextPtr Context::background() {
  return std::make_shared<Context>(std::nullopt, nullptr);
}

ContextPtr Context::withCancel() { return withDeadline(Clock::time_point::max()); }

ContextPtr Context::withTimeout(Clock::duration timeout) {
  return withDeadline(Clock::now() + timeout);
}

ContextPtr Context::withDeadline(Clock::time_point when) {
  std::optional<Clock::time_point> deadline = deadline_;
  if (when != Clock::time_point::max() && (!deadline || when < *deadline)) deadline = when;
  auto child = std::make_shared<Context>(deadline, shared_from_this());
  std::weak_ptr<Context> weak = child;
  child->parentLink_ = onDone([weak, parent = std::weak_ptr<Context>(shared_from_this())] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) {
      if (auto why = p->err()) c->finish(*why);
    }
  });
  if (deadline && deadline != deadline_) {
    if (*deadline <= Clock::now()) {
      child->finish(ErrDeadlineExceeded);
    } else {
      DeadlineTimer::instance().add(*deadline, weak);
    }
  }
  return child;
}

void Context::cancel() { finish(ErrCanceled); }

void Context::expire() { finish(ErrDeadlineExceeded); }

void Context::finish(const Error& why) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = why;
    finisher_ = std::this_thread::get_id();
  }
  doneCv_.notify_all();
  // One callback at a time, each taken out as it runs, so that one released meanwhile never runs
  // and one released while it runs is waited for (see unregister).
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (callbacks_.empty()) break;
      auto first = callbacks_.begin();
      running_ = first->first;
      fn = std::move(first->second);
      callbacks_.erase(first);
    }
    fn();
    fn = nullptr;
    {
      std::lock_guard lock(mu_);
      running_ = 0;
    }
    doneCv_.notify_all();
  }
}

bool Context::cancelled() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return doneCv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [this] { return err_.has_value(); });
}

Registration Context::onDone(std::function<void()> fn) {
  std::uint64_t id;
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return Registration();
}

void Context::unregister(std::uint64_t id) {
  std::unique_lock lock(mu_);
  callbacks_.erase(id);
  // A callback running on another thread may use what its owner is about to destroy: wait for it to
  // return. On the finishing thread (a callback releasing itself or another) nothing is waited for.
  if (running_ == id && finisher_ != std::this_thread::get_id()) {
    doneCv_.wait(lock, [&] { return running_ != id; });
  }
}

}  // namespace kelto::base
