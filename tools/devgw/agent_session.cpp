#include "devgw/agent_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "base/json.h"
#include "base/log.h"
#include "devgw/auth_check.h"
#include "devgw/frame_log.h"
#include "devgw/http_session.h"
#include "devgw/openssl_util.h"
#include "devgw/router.h"

namespace kelto::devgw {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using base::Json;
using base::str;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

using Ws = websocket::stream<TlsStream&>;

constexpr auto kAuthTimeout = 15s;
// File uploads travel in single messages.
constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

auto ecToken(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// Lets a coroutine wait until another handler on the io thread has news for it.
class Wakeup {
 public:
  explicit Wakeup(const net::any_io_executor& ex) : timer_(ex, net::steady_timer::time_point::max()) {}
  net::awaitable<void> wait() {
    error_code ec;
    co_await timer_.async_wait(ecToken(ec));
  }
  void fire() { timer_.cancel(); }

 private:
  net::steady_timer timer_;
};

// The io-thread side of one authenticated session. Posted wake-ups reach it through a weak pointer,
// so none outlives it.
struct LiveSession {
  LiveSession(Ws& socket, std::shared_ptr<AgentConnection> connection, const net::any_io_executor& ex)
      : ws(socket), agent(std::move(connection)), outReady(ex), resumed(ex), writerExited(ex) {}

  void end() {
    over = true;
    outReady.fire();
    resumed.fire();
  }
  void dropConnection() {
    beast::get_lowest_layer(ws).close();
    end();
  }
  // The test side asked for something: frames to send, a pause, an abort.
  void onWake() {
    if (agent->abortRequested() && !over) {
      dropConnection();
      return;
    }
    outReady.fire();
    resumed.fire();
  }

  Ws& ws;
  std::shared_ptr<AgentConnection> agent;
  Wakeup outReady;
  Wakeup resumed;
  Wakeup writerExited;
  bool over = false;
  bool writerRunning = false;
};

// Built outside the coroutines: GCC 12 miscompiles brace-initialised JSON inside them.
std::string challengeFrame(const std::string& nonce) {
  return base::dumpJson(Json{{"type", "auth_challenge"}, {"nonce", nonce}});
}
std::string authOkFrame() { return base::dumpJson(Json{{"type", "auth_ok"}}); }
std::string authErrorFrame(const std::string& code) {
  return base::dumpJson(Json{{"type", "auth_error"}, {"error", code}});
}

const char* scriptName(AuthScript script) {
  switch (script) {
    case AuthScript::Normal: return "normal";
    case AuthScript::EmptyNonce: return "empty-nonce";
    case AuthScript::WrongFirstFrame: return "wrong-first-frame";
    case AuthScript::Reject: return "reject";
    case AuthScript::Silence: return "silence";
  }
  return "unknown";
}

net::awaitable<void> refuseWithoutCertificate(TlsStream& stream, const HttpRequest& req) {
  HttpAnswer answer = errorAnswer(403, "client_certificate_required");
  http::response<http::string_body> res{http::status::forbidden, req.version()};
  res.set(http::field::server, "kelto-devgw");
  res.set(http::field::content_type, answer.contentType);
  res.keep_alive(false);
  res.body() = answer.body;
  res.prepare_payload();
  error_code ec;
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  co_await http::async_write(stream, res, ecToken(ec));
  if (!ec) co_await stream.async_shutdown(ecToken(ec));
}

net::awaitable<bool> writeText(Ws& ws, const std::string& text) {
  error_code ec;
  ws.text(true);
  co_await ws.async_write(net::buffer(text), ecToken(ec));
  co_return !ec;
}

// One message within the limit; nothing when the read fails or the time is up (the connection is
// then dropped), with the reason in why.
net::awaitable<std::optional<std::string>> readWithin(Ws& ws, std::chrono::seconds limit, std::string& why) {
  struct Race {
    bool done = false;
    bool timedOut = false;
  };
  auto race = std::make_shared<Race>();
  net::steady_timer timer(co_await net::this_coro::executor, limit);
  timer.async_wait([race, &tcp = beast::get_lowest_layer(ws)](error_code ec) {
    if (ec || race->done) return;
    race->timedOut = true;
    tcp.close();
  });
  beast::flat_buffer buffer;
  error_code ec;
  co_await ws.async_read(buffer, ecToken(ec));
  race->done = true;
  timer.cancel();
  if (race->timedOut) {
    why = str("no answer within ", limit.count(), "s");
    co_return std::nullopt;
  }
  if (ec) {
    why = ec.message();
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buffer.data());
}

void logFailure(AgentHost& host, const std::string& peer, const std::string& what) {
  base::log::print(str("devgw: authentication of ", peer, " failed: ", what));
  host.authenticationFailed();
}

// Tells the agent why in auth_error, then closes with 1008.
net::awaitable<void> refuse(Ws& ws, AgentHost& host, const std::string& peer, const AuthRefusal& refusal) {
  logFailure(host, peer, str(refusal.code, " (", refusal.why, ")"));
  const std::string frame = authErrorFrame(refusal.code);
  if (!co_await writeText(ws, frame)) co_return;
  error_code ec;
  co_await ws.async_close(websocket::close_reason(websocket::close_code::policy_error, refusal.code), ecToken(ec));
}

// The challenge as the current script has it; the authenticated agent, or nullptr.
net::awaitable<std::shared_ptr<AgentConnection>> authenticate(Ws& ws, X509* tlsPeer, const std::string& peer,
                                                              AgentHost& host) {
  const AuthScript script = host.authScript();
  if (script == AuthScript::Silence) {
    // Nothing is sent, whatever arrives: the agent has to give up by itself.
    beast::flat_buffer buffer;
    error_code ec;
    while (!ec) {
      buffer.clear();
      co_await ws.async_read(buffer, ecToken(ec));
    }
    logFailure(host, peer, str("no challenge sent (silence script), connection ended: ", ec.message()));
    co_return nullptr;
  }

  std::string nonce;
  std::string first;
  if (script == AuthScript::WrongFirstFrame) {
    first = authOkFrame();
  } else {
    if (script != AuthScript::EmptyNonce) {
      auto hex = randomHex(16);
      if (!hex) {
        logFailure(host, peer, "make nonce: " + hex.error().message());
        co_return nullptr;
      }
      nonce = std::move(*hex);
    }
    first = challengeFrame(nonce);
  }
  if (!co_await writeText(ws, first)) {
    logFailure(host, peer, "send challenge: connection lost");
    co_return nullptr;
  }

  std::string why;
  auto response = co_await readWithin(ws, kAuthTimeout, why);
  if (!response) {
    logFailure(host, peer, "read auth_response: " + why);
    co_return nullptr;
  }
  // Refusals are named before the co_await: GCC 12 destroys braced temporaries of a co_await wrongly.
  if (nonce.empty()) {
    const AuthRefusal unasked{"bad_response", str("answer to the ", scriptName(script), " script's challenge")};
    co_await refuse(ws, host, peer, unasked);
    co_return nullptr;
  }
  auto identity = checkAuthResponse(*response, nonce, tlsPeer, host.caCert());
  if (!identity) {
    co_await refuse(ws, host, peer, identity.error());
    co_return nullptr;
  }
  if (script == AuthScript::Reject) {
    const AuthRefusal denied{"denied", "reject script"};
    co_await refuse(ws, host, peer, denied);
    co_return nullptr;
  }
  const std::string ok = authOkFrame();
  if (!co_await writeText(ws, ok)) {
    logFailure(host, peer, "send auth_ok: connection lost");
    co_return nullptr;
  }
  auto text = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  base::log::print(str("devgw: agent ", identity->commonName, " authenticated (role=", text(identity->role),
                       ", version=", text(identity->version), ", watchdogVersion=", text(identity->watchdogVersion),
                       ")"));
  co_return std::make_shared<AgentConnection>(std::move(*identity), std::move(*response), host.keepAgents(), peer);
}

net::awaitable<void> writeLoop(std::shared_ptr<LiveSession> live) {
  error_code ec;
  while (!live->over) {
    auto item = live->agent->takeOutgoing();
    if (!item) {
      co_await live->outReady.wait();
      continue;
    }
    using Kind = AgentConnection::Outgoing::Kind;
    if (item->kind == Kind::Close) {
      auto code = static_cast<websocket::close_code>(item->closeCode);
      co_await live->ws.async_close(websocket::close_reason(code, item->data), ecToken(ec));
      break;
    }
    live->ws.text(item->kind == Kind::Text);
    co_await live->ws.async_write(net::buffer(item->data), ecToken(ec));
    if (ec) {
      live->dropConnection();
      break;
    }
  }
  live->writerRunning = false;
  live->end();
  live->writerExited.fire();
}

// Reads until the connection ends; the writer runs beside it.
// The agent's close, or code 0 with what ended the connection in why.
net::awaitable<CloseStatus> serve(Ws& ws, std::shared_ptr<AgentConnection> agent, AgentHost& host,
                                  ConnectionSet& connections, std::string& why) {
  auto ex = co_await net::this_coro::executor;
  auto live = std::make_shared<LiveSession>(ws, agent, ex);
  std::weak_ptr<LiveSession> weak = live;
  ConnectionRegistration registration(connections, live.get(), [weak] {
    if (auto l = weak.lock()) l->dropConnection();
  });
  if (!registration.added()) {
    why = "gateway stopping";
    co_return CloseStatus{};
  }
  agent->attach([weak, ex] {
    net::post(ex, [weak] {
      if (auto l = weak.lock()) l->onWake();
    });
  });
  live->onWake();  // what the test asked for before the session ran
  live->writerRunning = true;
  net::co_spawn(ex, writeLoop(live), net::detached);

  const bool logFrames = host.logFrames();
  AgentObserver* observer = host.observer();
  error_code ec;
  for (;;) {
    while (!live->over && agent->readingPaused()) co_await live->resumed.wait();
    if (live->over) break;
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, ecToken(ec));
    if (ec) break;
    std::string message = beast::buffers_to_string(buffer.data());
    if (observer != nullptr && observer->takeFrame(*agent, message)) continue;
    if (logFrames) base::log::print(describeFrame(agent->commonName(), message));
    agent->record(std::move(message));
  }
  live->end();
  // The writer uses ws, which lives in our caller's frame.
  while (live->writerRunning) co_await live->writerExited.wait();
  const websocket::close_reason& reason = ws.reason();
  CloseStatus status{reason.code, std::string(reason.reason.data(), reason.reason.size())};
  if (status.code == 0) why = ec ? ec.message() : "connection dropped by the gateway";
  co_return status;
}

}  // namespace

bool isAgentConnect(const HttpRequest& req) { return req.target() == kConnectPath && websocket::is_upgrade(req); }

net::awaitable<void> runAgentSession(TlsStream& stream, HttpRequest req, std::string peer, AgentHost& host,
                                     ConnectionSet& connections) {
  SSL* ssl = stream.native_handle();
  X509* tlsPeer = SSL_get0_peer_certificate(ssl);
  if (tlsPeer == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) {
    logFailure(host, peer, "no verified client certificate: 403");
    co_await refuseWithoutCertificate(stream, req);
    co_return;
  }

  Ws ws(stream);
  // Agents may be quiet for a long time: only the handshakes are bounded from here on.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kIoTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kelto-devgw"); }));
  ws.read_message_max(kMessageLimit);
  // Whole messages as single frames: at Beast's default of 4 KiB every file chunk the gateway sends
  // would go out as twenty-odd frames, TLS records and socket writes.
  ws.auto_fragment(false);

  error_code ec;
  co_await ws.async_accept(req, ecToken(ec));
  if (ec) {
    logFailure(host, peer, "WebSocket upgrade: " + ec.message());
    co_return;
  }
  auto agent = co_await authenticate(ws, tlsPeer, peer, host);
  if (!agent) co_return;
  host.admit(agent);
  std::string why;
  CloseStatus status = co_await serve(ws, agent, host, connections, why);
  agent->finish(status);
  host.agentEnded(agent);
  base::log::print(str("devgw: agent ", agent->commonName(), " disconnected (", status.code, " ",
                       status.code == 0 ? "no close frame: " + why : status.reason, ")"));
}

}  // namespace kelto::devgw
