#include "transport/inbound.h"

namespace kelto::transport {

void Inbound::push(std::string message) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  ready_.notify_one();
}

std::optional<std::string> Inbound::pop() {
  bool wake = false;
  std::string m;
  {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [this] { return closed_ || !messages_.empty(); });
    if (messages_.empty()) return std::nullopt;
    m = std::move(messages_.front());
    messages_.pop_front();
    if (readerWaiting_ && messages_.size() <= kBacklog / 2) std::swap(wake, readerWaiting_);
  }
  if (wake) wakeReader_();
  return m;
}

bool Inbound::readerMustWait() {
  std::lock_guard lock(mu_);
  readerWaiting_ = messages_.size() >= kBacklog;
  return readerWaiting_;
}

void Inbound::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace kelto::transport
