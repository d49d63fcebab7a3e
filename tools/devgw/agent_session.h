// The gateway's WebSocket endpoint /agent/connect: the client-certificate check, the challenge
// (honest or scripted), then one agent session until either side ends it.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/x509.h>

#include "devgw/agent_connection.h"
#include "devgw/connection_set.h"
#include "devgw/gateway.h"

namespace kelto::devgw {

inline constexpr const char* kConnectPath = "/agent/connect";

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// What the sessions need from the gateway; called on the gateway's io thread.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  virtual AuthScript authScript() = 0;
  virtual X509* caCert() = 0;
  virtual void authenticationFailed() = 0;
  // Hands an authenticated session to whoever awaits agents.
  virtual void admit(const std::shared_ptr<AgentConnection>& agent) = 0;
  virtual void agentEnded(const std::shared_ptr<AgentConnection>& agent) = 0;
  // Nullptr when the owner watches no session.
  virtual AgentObserver* observer() = 0;
  virtual bool logFrames() = 0;
  virtual bool keepAgents() = 0;
};

// A WebSocket upgrade of exactly /agent/connect.
bool isAgentConnect(const HttpRequest& req);

// Takes over the connection from its HTTP session after the upgrade request req, until the agent
// session is over; the connection is closed when it returns.
boost::asio::awaitable<void> runAgentSession(TlsStream& stream, HttpRequest req, std::string peer, AgentHost& host,
                                             ConnectionSet& connections);

}  // namespace kelto::devgw
