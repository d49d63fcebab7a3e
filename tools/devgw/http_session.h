// One TLS connection of the gateway: handshake, then HTTP/1.1 requests answered one after another.
// Internal to the gateway; the WebSocket endpoint will branch off here on its upgrade request.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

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

// The open connections, so that stop() can close them. Used on the io_context thread only.
class ConnectionSet {
 public:
  // False once closeAll() has run: the caller closes its connection instead.
  bool add(boost::beast::tcp_stream* stream);
  void remove(boost::beast::tcp_stream* stream) { streams_.erase(stream); }
  void closeAll();

 private:
  std::set<boost::beast::tcp_stream*> streams_;
  bool closed_ = false;
};

boost::asio::awaitable<void> runHttpSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                                            RequestHandler& handler, ConnectionSet& connections);

}  // namespace kelto::devgw
