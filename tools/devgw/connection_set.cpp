#include "devgw/connection_set.h"

#include <vector>

namespace kelto::devgw {

bool ConnectionSet::add(const void* key, Closer close) {
  if (closed_) return false;
  closers_[key] = std::move(close);
  return true;
}

void ConnectionSet::closeAll() {
  closed_ = true;
  // A copy, so that a closer may remove entries as it runs.
  std::vector<Closer> closers;
  for (auto& [key, close] : closers_) closers.push_back(close);
  for (auto& close : closers) close();
}

}  // namespace kelto::devgw
