// The development gateway: an HTTPS server on 127.0.0.1 that plays the management gateway's side of
// enrollment (POST /agent/enroll) and of the agent sessions (WebSocket /agent/connect, mutual TLS and
// a signed challenge) with a real CA, for the integration tests and the demo.
//
// THREAD-SAFETY: requests(), setEnrollResponder(), tokens(), ca(), awaitAgent(), setAuthScript() and
// failedAuthentications() may be called from any thread while the server runs; start() and stop()
// belong to the owner's thread. Connections are served on the gateway's own single io_context
// thread, which also runs the responder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devgw/agent_connection.h"
#include "devgw/cert_authority.h"
#include "devgw/token_store.h"

namespace kelto::devgw {

class ViewerHub;

// Sees an owner's agent sessions come and go, and may take their frames. Every member is called on the
// gateway's io thread and must return promptly.
class AgentObserver {
 public:
  virtual ~AgentObserver() = default;
  virtual void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) = 0;
  // True takes the frame: it is then neither logged nor kept.
  virtual bool takeFrame(const AgentConnection& agent, const std::string& frame) = 0;
  virtual void agentDisconnected(const AgentConnection& agent) = 0;
};

struct GatewayOptions {
  std::string dataDir = "./devgw-data";
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port; port() tells which
  // Log every frame that an agent sends, one line each (the program's view of a session).
  bool logFrames = false;
  // Keep each authenticated session, and every frame it receives, for awaitAgent(); a program that
  // never collects them turns this off.
  bool keepAgents = true;
  // Told of every authenticated session and offered each of its frames first; may be empty.
  std::shared_ptr<AgentObserver> observer;
  // Serves the remote-desktop viewer (GET /viewer and its WebSocket) when set; it sees the agents
  // too, and is offered each frame before the observer.
  std::shared_ptr<ViewerHub> viewer;
};

// How the gateway opens the authentication of a connection, so that tests can see the agent cope
// with a gateway that misbehaves.
enum class AuthScript {
  Normal,
  EmptyNonce,       // the challenge carries "nonce":""
  WrongFirstFrame,  // {"type":"auth_ok"} comes first, no challenge
  Reject,           // a valid response is answered with {"type":"auth_error","error":"denied"}
  Silence,          // nothing is sent; the connection stays open until the agent gives up
};

struct HttpRequestRecord {
  std::string method;
  std::string target;
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields, in order
};

// Gives an answer to send instead of the gateway's own, or nothing to let the gateway answer.
using EnrollResponder = std::function<std::optional<HttpAnswer>(const HttpRequestRecord&)>;

class Gateway {
 public:
  explicit Gateway(GatewayOptions options);
  ~Gateway();  // stops
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Loads or creates the CA, issues the listener's certificate, binds and starts serving.
  base::Result<void> start();
  // Closes the listener and every connection, then joins the server thread. Idempotent.
  void stop();

  // port(), url(), caPem() and ca() need a successful start(); the rest work at any time.
  std::uint16_t port() const;
  // "https://<host>:<port>", the enrollment base URL.
  std::string url() const;
  // "wss://<host>:<port>/agent/connect", the agents' session URL.
  std::string connectUrl() const;
  // "https://<host>:<port>/viewer", the viewer's page (its token goes in the fragment).
  std::string viewerUrl() const;
  // "https://<host>:<port>/console", the web console's page (its token goes in the fragment too).
  std::string consoleUrl() const;
  const std::string& caPem() const;
  const CertAuthority& ca() const;
  TokenStore& tokens();

  // Every plain HTTP request received so far, in arrival order (WebSocket upgrades are not listed).
  std::vector<HttpRequestRecord> requests() const;
  // Consulted for every HTTP request before routing (so a test can fail enrollment its own way);
  // an empty function removes it. An overriding answer spends no token.
  void setEnrollResponder(EnrollResponder responder);

  // The next authenticated agent session, in order of authentication; nullptr at the timeout.
  std::shared_ptr<AgentConnection> awaitAgent(std::chrono::milliseconds timeout);
  // Applies to every connection that arrives later, until changed.
  void setAuthScript(AuthScript script);
  // Connection attempts that did not authenticate: client certificates refused in the TLS handshake,
  // upgrades without a client certificate, and failed or scripted challenges.
  int failedAuthentications() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::devgw
