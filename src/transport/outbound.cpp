#include "transport/outbound.h"

namespace kelto::transport {

bool Outbound::send(std::string frame) {
  bool wake = false;
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return closed_ || frames_.size() < kCapacity; });
    if (closed_) return false;
    frames_.push_back(std::move(frame));
    std::swap(wake, writerIdle_);
  }
  if (wake) wakeWriter_();
  return true;
}

std::optional<std::string> Outbound::pop() {
  std::optional<std::string> frame;
  bool halfDrained = false;
  {
    std::lock_guard lock(mu_);
    if (frames_.empty()) {
      writerIdle_ = true;
      return std::nullopt;
    }
    frame = std::move(frames_.front());
    frames_.pop_front();
    // Every drain of a full queue passes this mark once, so a sender that found it full is let go here.
    halfDrained = frames_.size() == kCapacity / 2;
  }
  if (halfDrained) room_.notify_all();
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
