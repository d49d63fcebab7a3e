// One-time enrollment tokens, one per line in <dataDir>/tokens, shared by the serving gateway and the
// "kelto-devgw token" command.
//
// THREAD-SAFETY: create() and consume() may be called from any thread and from several processes at
// once; each holds an exclusive flock on <dataDir>/tokens.lock for its read-modify-replace of the file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::devgw {

class TokenStore {
 public:
  explicit TokenStore(std::string dataDir) : dir_(std::move(dataDir)) {}

  // A new token of 32 hexadecimal digits, stored before it is returned.
  base::Result<std::string> create();

  // True exactly once per created token: the token is removed as it is accepted.
  base::Result<bool> consume(std::string_view token);

 private:
  std::string dir_;
};

}  // namespace kelto::devgw
