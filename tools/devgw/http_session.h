// One TLS connection of the gateway: handshake, then HTTP/1.1 requests answered one after another,
// until an upgrade to /agent/connect hands the connection to an agent session, or one to /viewer/ws
// to a viewer page. A GET of a console download's ticket is streamed from the agent as it reads.
// Internal to the gateway.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "devgw/agent_session.h"
#include "devgw/connection_set.h"
#include "devgw/gateway.h"

namespace kelto::devgw {

// Bounds every read and write of a connection, so a silent client cannot hold one for ever.
inline constexpr std::chrono::seconds kIoTimeout{30};
inline constexpr std::uint64_t kBodyLimit = 1 << 20;

// Answers the requests of all sessions.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual HttpAnswer handle(const HttpRequestRecord& request, const std::string& peer) = 0;
};

// viewer: the hub that takes upgrades to /viewer/ws and the downloads' tickets; nullptr refuses them
// like any unknown path.
boost::asio::awaitable<void> runHttpSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                            RequestHandler& handler, AgentHost& agents, ViewerHub* viewer,
                                            ConnectionSet& connections);

}  // namespace kelto::devgw
