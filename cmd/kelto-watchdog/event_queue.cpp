#include "event_queue.h"

namespace kelto::watchdog {

EventQueue::EventQueue(base::ContextPtr ctx) : ctx_(std::move(ctx)) {
  wake_ = ctx_->onDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
}

bool EventQueue::push(WdEvent event) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return events_.size() < kCapacity || ctx_->cancelled(); });
  if (ctx_->cancelled()) return false;
  events_.push_back(std::move(event));
  changed_.notify_all();
  return true;
}

std::optional<WdEvent> EventQueue::pop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [this] { return !events_.empty() || ctx_->cancelled(); });
  if (events_.empty() || ctx_->cancelled()) return std::nullopt;
  WdEvent event = std::move(events_.front());
  events_.pop_front();
  changed_.notify_all();
  return event;
}

}  // namespace kelto::watchdog
