#include "devgw/gateway.h"

#include "devgw/http_session.h"  // first: it includes <utility> ahead of Asio

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "base/log.h"
#include "base/quote.h"
#include "devgw/router.h"
#include "devgw/viewer_hub.h"
#include "devgw/viewer_page.h"

namespace kelto::devgw {

namespace net = boost::asio;
namespace ssl = net::ssl;
using base::Error;
using base::fail;
using base::Result;
using base::str;
using net::ip::tcp;

struct Gateway::Impl final : RequestHandler, AgentHost, AgentObserver {
  explicit Impl(GatewayOptions opts)
      : options(std::move(opts)), tokenStore(options.dataDir), devices(options.dataDir) {}

  HttpAnswer handle(const HttpRequestRecord& request, const std::string& peer) override;
  AuthScript authScript() override {
    std::lock_guard lock(mu);
    return script;
  }
  X509* caCert() override { return caX509.get(); }
  void authenticationFailed() override { ++failedAuths; }
  void admit(const std::shared_ptr<AgentConnection>& agent) override;
  void agentEnded(const std::shared_ptr<AgentConnection>& agent) override { agentDisconnected(*agent); }
  // The viewer and the owner's observer, in that order, as one.
  AgentObserver* observer() override { return options.viewer || options.observer ? this : nullptr; }
  void agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) override;
  bool takeFrame(const AgentConnection& agent, const std::string& frame) override;
  void agentDisconnected(const AgentConnection& agent) override;
  bool logFrames() override { return options.logFrames; }
  bool keepAgents() override { return options.keepAgents; }

  Result<void> configureTls();
  Result<void> listen();
  net::awaitable<void> acceptLoop();

  GatewayOptions options;
  TokenStore tokenStore;
  DeviceRegistry devices;
  std::optional<CertAuthority> authority;
  X509Ptr caX509;
  ssl::context tls{ssl::context::tls_server};
  std::uint16_t boundPort = 0;
  std::atomic<int> failedAuths{0};

  mutable std::mutex mu;  // guards log, responder, script and agents
  std::vector<HttpRequestRecord> log;
  EnrollResponder responder;
  AuthScript script = AuthScript::Normal;
  std::deque<std::shared_ptr<AgentConnection>> agents;
  std::condition_variable agentArrived;

  // Destroyed before everything above, so no pending handler outlives what it refers to.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  ConnectionSet connections;  // io thread only
  std::thread thread;
};

namespace {

// Logs what ended a coroutine by an exception; an orderly end passes nullptr.
void logFailure(const char* what, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    base::log::print(str("devgw: ", what, ": ", e.what()));
  }
}

}  // namespace

HttpAnswer Gateway::Impl::handle(const HttpRequestRecord& request, const std::string& peer) {
  EnrollResponder override;
  {
    std::lock_guard lock(mu);
    log.push_back(request);
    override = responder;
  }
  if (options.viewer && isViewerPath(request.target)) {
    return viewerFile(options.viewer->options().webDir, request, peer);
  }
  if (override) {
    if (auto answer = override(request)) {
      base::log::print(str("devgw: ", base::quote(request.method), " ", base::quote(request.target), " from ", peer,
                           ": ", answer->status,
                           " (test responder)"));
      return *answer;
    }
  }
  return routeRequest(request, peer, *authority, tokenStore, devices);
}

void Gateway::Impl::agentAuthenticated(const std::shared_ptr<AgentConnection>& agent) {
  if (options.viewer) options.viewer->agentAuthenticated(agent);
  if (options.observer) options.observer->agentAuthenticated(agent);
}

bool Gateway::Impl::takeFrame(const AgentConnection& agent, const std::string& frame) {
  if (options.viewer && options.viewer->takeFrame(agent, frame)) return true;
  return options.observer && options.observer->takeFrame(agent, frame);
}

void Gateway::Impl::agentDisconnected(const AgentConnection& agent) {
  if (options.viewer) options.viewer->agentDisconnected(agent);
  if (options.observer) options.observer->agentDisconnected(agent);
}

void Gateway::Impl::admit(const std::shared_ptr<AgentConnection>& agent) {
  agentAuthenticated(agent);
  if (!options.keepAgents) return;
  {
    std::lock_guard lock(mu);
    agents.push_back(agent);
  }
  agentArrived.notify_all();
}

Result<void> Gateway::Impl::configureTls() {
  auto server = authority->issueServerCert();
  if (!server) return fail(Error::wrap("issue server certificate: ", server.error()));
  auto ca = certFromPem(authority->caPem());
  if (!ca) return fail(ca.error());
  caX509 = std::move(*ca);

  boost::system::error_code ec;
  SSL_CTX* native = tls.native_handle();
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return fail(sslError("set TLS minimum"));
  tls.use_certificate_chain(net::buffer(server->certPem), ec);
  if (!ec) tls.use_private_key(net::buffer(server->keyPem), ssl::context::pem, ec);
  // Client certificates are asked for and checked against our CA, but not required: enrollment comes
  // without one, and the WebSocket path insists on one by itself.
  if (!ec) tls.add_certificate_authority(net::buffer(authority->caPem()), ec);
  if (!ec) tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(Error("configure TLS: " + ec.message()));
  if (SSL_CTX_add_client_CA(native, caX509.get()) != 1) return fail(sslError("configure TLS client CA"));
  // Counted here, before the alert goes out, so a refused client that sees its failure also sees the count.
  tls.set_verify_callback(
      [this](bool preverified, ssl::verify_context& vc) {
        if (!preverified) {
          X509_STORE_CTX* store = vc.native_handle();
          base::log::print(str("devgw: client certificate refused in the TLS handshake: ",
                               X509_verify_cert_error_string(X509_STORE_CTX_get_error(store))));
          ++failedAuths;
        }
        return preverified;
      },
      ec);
  if (ec) return fail(Error("configure TLS verify callback: " + ec.message()));
  // Without a session id context, OpenSSL refuses to resume sessions once peers are verified.
  static constexpr unsigned char kSessionContext[] = "kelto-devgw";
  if (SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return fail(sslError("set TLS session id context"));
  }
  return {};
}

Result<void> Gateway::Impl::listen() {
  boost::system::error_code ec;
  auto address = net::ip::make_address(options.host, ec);
  if (ec) return fail(Error(str("listen: bad host ", options.host, ": ", ec.message())));
  tcp::endpoint endpoint(address, options.port);
  auto where = str(options.host, ":", options.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail(Error("listen on " + where + ": " + ec.message()));
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(Error("listen on " + where + ": " + ec.message()));
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return fail(Error("listen on " + where + ": " + ec.message()));
  }
  boundPort = acceptor.local_endpoint(ec).port();
  return {};
}

net::awaitable<void> Gateway::Impl::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause rather than spin on the same error.
      base::log::print("devgw: accept: " + ec.message());
      net::steady_timer pause(io, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    net::co_spawn(io, runHttpSession(std::move(socket), tls, *this, *this, options.viewer.get(), connections),
                  [](std::exception_ptr e) { logFailure("connection", e); });
  }
}

Gateway::Gateway(GatewayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Gateway::~Gateway() { stop(); }

Result<void> Gateway::start() {
  Impl& g = *impl_;
  if (g.thread.joinable()) return fail(Error("gateway already started"));
  auto ca = CertAuthority::load(g.options.dataDir);
  if (!ca) return fail(Error::wrap("load CA: ", ca.error()));
  g.authority.emplace(std::move(*ca));
  if (auto r = g.configureTls(); !r) return r;
  if (auto r = g.listen(); !r) return r;
  if (g.options.viewer) g.options.viewer->setGatewayUrl(url());
  net::co_spawn(g.io, g.acceptLoop(), [](std::exception_ptr e) { logFailure("accept loop", e); });
  g.thread = std::thread([&g] {
    try {
      g.io.run();
    } catch (const std::exception& e) {
      base::log::print(str("devgw: server thread: ", e.what()));
    }
  });
  return {};
}

void Gateway::stop() {
  Impl& g = *impl_;
  if (!g.thread.joinable()) return;
  net::post(g.io, [&g] {
    boost::system::error_code ignored;
    g.acceptor.close(ignored);
    g.connections.closeAll();
  });
  // With the listener and every connection closed, each coroutine ends and run() runs out of work.
  g.thread.join();
}

std::uint16_t Gateway::port() const { return impl_->boundPort; }

std::string Gateway::url() const {
  const std::string& host = impl_->options.host;
  return str("https://", host.find(':') != std::string::npos ? "[" + host + "]" : host, ":", port());
}

std::string Gateway::connectUrl() const {
  std::string https = url();
  return "wss" + https.substr(https.find(':')) + kConnectPath;
}

std::string Gateway::viewerUrl() const { return url() + kViewerPath; }

std::string Gateway::consoleUrl() const { return url() + "/console"; }

const std::string& Gateway::caPem() const { return impl_->authority->caPem(); }

const CertAuthority& Gateway::ca() const { return *impl_->authority; }

TokenStore& Gateway::tokens() { return impl_->tokenStore; }

std::vector<HttpRequestRecord> Gateway::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void Gateway::setEnrollResponder(EnrollResponder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

std::shared_ptr<AgentConnection> Gateway::awaitAgent(std::chrono::milliseconds timeout) {
  Impl& g = *impl_;
  std::unique_lock lock(g.mu);
  if (!g.agentArrived.wait_for(lock, timeout, [&g] { return !g.agents.empty(); })) return nullptr;
  auto agent = std::move(g.agents.front());
  g.agents.pop_front();
  return agent;
}

void Gateway::setAuthScript(AuthScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->script = script;
}

int Gateway::failedAuthentications() const { return impl_->failedAuths.load(); }

}  // namespace kelto::devgw
