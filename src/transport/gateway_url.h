// The parts of a gateway WebSocket URL that the dial needs.
#pragma once

#include <string>

#include "base/error.h"

namespace kelto::transport {

struct GatewayUrl {
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit, or 443
  std::string target;  // path and query, "/" when empty
  std::string hostHeader() const;
};

// Accepts wss:// URLs only: the session always runs over TLS with the agent's client certificate.
base::Result<GatewayUrl> parseGatewayUrl(const std::string& url);

}  // namespace kelto::transport
