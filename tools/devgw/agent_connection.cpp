#include "devgw/agent_connection.h"

#include <algorithm>
#include <utility>

#include "base/json.h"

namespace kelto::devgw {

namespace {

std::string typeOf(const std::string& frame) {
  auto object = base::parseJsonObject(frame);
  if (!object) return "";
  auto it = object->find("type");
  return it != object->end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

AgentConnection::AgentConnection(AgentIdentity identity, std::string authResponse, bool keepFrames,
                                 std::string address)
    : identity_(std::move(identity)),
      authResponse_(std::move(authResponse)),
      keepFrames_(keepFrames),
      address_(std::move(address)) {}

bool AgentConnection::send(std::string frame) { return enqueue({Outgoing::Kind::Text, std::move(frame), 0}); }

bool AgentConnection::send(std::string frame, std::function<void()> written) {
  return enqueue({Outgoing::Kind::Text, std::move(frame), 0, std::move(written)});
}

bool AgentConnection::sendBinary(std::string frame) {
  return enqueue({Outgoing::Kind::Binary, std::move(frame), 0});
}

void AgentConnection::close(int code, std::string reason) {
  std::lock_guard lock(mu_);
  if (closed_ || closing_) return;
  closing_ = true;
  outgoing_.push_back({Outgoing::Kind::Close, std::move(reason), code});
  wakeLocked();
}

void AgentConnection::abort() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closing_ = true;
  abort_ = true;
  wakeLocked();
}

bool AgentConnection::enqueue(Outgoing item) {
  std::lock_guard lock(mu_);
  if (closed_ || closing_) return false;
  outgoingBytes_ += item.data.size();
  outgoing_.push_back(std::move(item));
  wakeLocked();
  return true;
}

void AgentConnection::wakeLocked() {
  if (wake_) wake_();
}

std::optional<std::string> AgentConnection::awaitFrame(std::vector<std::string> types,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  auto take = [&] {
    for (std::size_t i = firstUnreturned_; i < received_.size(); ++i) {
      Received& r = received_[i];
      if (r.returned) continue;
      if (!types.empty() && std::find(types.begin(), types.end(), r.type) == types.end()) continue;
      r.returned = true;
      found = r.text;
      while (firstUnreturned_ < received_.size() && received_[firstUnreturned_].returned) ++firstUnreturned_;
      return true;
    }
    return false;
  };
  changed_.wait_for(lock, timeout, take);
  return found;
}

bool AgentConnection::awaitOutgoingBelow(std::size_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return closed_ || closing_ || outgoing_.size() < limit; });
  return !closed_ && !closing_ && outgoing_.size() < limit;
}

std::size_t AgentConnection::outgoingBytes() const {
  std::lock_guard lock(mu_);
  return outgoingBytes_;
}

bool AgentConnection::finished() const {
  std::lock_guard lock(mu_);
  return closed_.has_value();
}

std::vector<std::string> AgentConnection::receivedFrames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> frames;
  frames.reserve(received_.size());
  for (const Received& r : received_) frames.push_back(r.text);
  return frames;
}

void AgentConnection::pauseReading(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
    wakeLocked();
  }
  changed_.notify_all();
}

bool AgentConnection::awaitReadingPaused(bool paused, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return paused_ == paused; });
}

std::optional<CloseStatus> AgentConnection::awaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return closed_.has_value(); });
  return closed_;
}

void AgentConnection::attach(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::optional<AgentConnection::Outgoing> AgentConnection::takeOutgoing() {
  std::optional<Outgoing> item;
  {
    std::lock_guard lock(mu_);
    if (outgoing_.empty()) return std::nullopt;
    item = std::move(outgoing_.front());
    outgoing_.pop_front();
    outgoingBytes_ -= item->data.size();
  }
  changed_.notify_all();  // for awaitOutgoingBelow
  if (item->written) std::exchange(item->written, nullptr)();
  return item;
}

bool AgentConnection::readingPaused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

bool AgentConnection::abortRequested() const {
  std::lock_guard lock(mu_);
  return abort_;
}

void AgentConnection::record(std::string frame) {
  if (!keepFrames_) return;
  std::string type = typeOf(frame);
  {
    std::lock_guard lock(mu_);
    received_.push_back({std::move(frame), std::move(type), false});
  }
  changed_.notify_all();
}

void AgentConnection::finish(CloseStatus status) {
  {
    std::lock_guard lock(mu_);
    closed_ = std::move(status);
    wake_ = nullptr;
    outgoing_.clear();
    outgoingBytes_ = 0;
  }
  changed_.notify_all();
}

}  // namespace kelto::devgw
