// The gateway's open connections, so that stop() can end every one of them.
//
// THREAD-SAFETY: none; used on the gateway's io_context thread only.
#pragma once

#include <functional>
#include <map>

namespace kelto::devgw {

class ConnectionSet {
 public:
  using Closer = std::function<void()>;

  // False once closeAll() has run: the caller ends its connection instead.
  bool add(const void* key, Closer close);
  void remove(const void* key) { closers_.erase(key); }
  // Runs every closer; each connection then fails its pending operations, ends and removes itself.
  void closeAll();

 private:
  std::map<const void*, Closer> closers_;
  bool closed_ = false;
};

// Keeps one connection in the set for the lifetime of this object.
class ConnectionRegistration {
 public:
  ConnectionRegistration(ConnectionSet& set, const void* key, ConnectionSet::Closer close)
      : set_(set), key_(key), added_(set.add(key, std::move(close))) {}
  ~ConnectionRegistration() {
    if (added_) set_.remove(key_);
  }
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
  bool added() const { return added_; }

 private:
  ConnectionSet& set_;
  const void* key_;
  bool added_;
};

}  // namespace kelto::devgw
