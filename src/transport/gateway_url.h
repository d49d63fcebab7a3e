// The parts of a gateway WebSocket URL that the dial needs.
#pragma once

#include <string>

#include "base/error.h"

namespace kelto::transport {

struct GatewayUrl {
  bool tls = true;     // wss; ws runs the same session over plain TCP
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit, or the scheme's: 443 for wss, 80 for ws
  std::string target;  // path and query, "/" when empty
  std::string hostHeader() const;
};

// Accepts wss:// and ws:// URLs, the scheme in any letter case.
base::Result<GatewayUrl> parseGatewayUrl(const std::string& url);

}  // namespace kelto::transport
