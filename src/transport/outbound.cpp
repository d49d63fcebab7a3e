#include "transport/outbound.h"

namespace kelto::transport {

bool Outbound::send(std::string frame) {
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return closed_ || frames_.size() < kCapacity; });
    if (closed_) return false;
    frames_.push_back(std::move(frame));
  }
  wakeWriter_();
  return true;
}

std::optional<std::string> Outbound::pop() {
  std::optional<std::string> frame;
  {
    std::lock_guard lock(mu_);
    if (frames_.empty()) return std::nullopt;
    frame = std::move(frames_.front());
    frames_.pop_front();
  }
  room_.notify_one();
  return frame;
}

void Outbound::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    frames_.clear();
  }
  room_.notify_all();
}

bool Outbound::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kelto::transport
