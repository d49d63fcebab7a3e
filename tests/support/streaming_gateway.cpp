#include "streaming_gateway.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "devgw/auth_check.h"
#include "devgw/openssl_util.h"

namespace kelto::testing {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr std::size_t kQueueLimit = 32;
// An agent that takes nothing for this long is stuck: the sender gives up.
constexpr auto kSendTimeout = std::chrono::seconds(60);
constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;

using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

auto ecToken(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

}  // namespace

struct StreamingGateway::Impl : std::enable_shared_from_this<Impl> {
  Impl(const devgw::CertAuthority& ca, FrameHandler handler)
      : onFrame(std::move(handler)), tls(ssl::context::tls_server), acceptor(io), wake(io) {
    auto server = ca.issueServerCert();
    if (!server) throw std::runtime_error("issue the streaming gateway's certificate: " + server.error().message());
    tls.use_certificate_chain(net::buffer(server->certPem));
    tls.use_private_key(net::buffer(server->keyPem), ssl::context::pem);
    tls.add_certificate_authority(net::buffer(ca.caPem()));
    tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    auto cert = devgw::certFromPem(ca.caPem());
    if (!cert) throw std::runtime_error("read the CA certificate: " + cert.error().message());
    caCert = std::move(*cert);
    net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    wake.expires_at(net::steady_timer::time_point::max());
  }

  net::awaitable<void> serve();
  net::awaitable<void> writeLoop();
  void finish(const std::string& reason) {
    std::lock_guard lock(mu);
    if (!over) {
      over = true;
      if (why.empty()) why = reason;
    }
    changed.notify_all();
  }

  FrameHandler onFrame;
  net::io_context io;
  ssl::context tls;
  net::ip::tcp::acceptor acceptor;
  net::steady_timer wake;  // cancelled when frames are queued
  std::unique_ptr<Ws> ws;
  devgw::X509Ptr caCert;
  unsigned short port = 0;
  std::thread thread;

  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool writerIdle = false;  // the writer found the queue empty and waits for a wake
  bool authenticated = false;
  bool over = false;
  std::string why;
};

net::awaitable<void> StreamingGateway::Impl::serve() {
  auto self = shared_from_this();
  error_code ec;
  net::ip::tcp::socket socket(io);
  co_await acceptor.async_accept(socket, ecToken(ec));
  if (ec) {
    finish("accept: " + ec.message());
    co_return;
  }
  socket.set_option(net::ip::tcp::no_delay(true), ec);
  ws = std::make_unique<Ws>(std::move(socket), tls);
  ws->read_message_max(kMessageLimit);
  // Whole messages as single frames: at Beast's default of 4 KiB every file chunk the gateway sends
  // would go out as twenty-odd frames, TLS records and socket writes.
  ws->auto_fragment(false);
  co_await ws->next_layer().async_handshake(ssl::stream_base::server, ecToken(ec));
  if (ec) {
    finish("TLS handshake: " + ec.message());
    co_return;
  }
  co_await ws->async_accept(ecToken(ec));
  if (ec) {
    finish("WebSocket upgrade: " + ec.message());
    co_return;
  }
  auto nonce = devgw::randomHex(16);
  if (!nonce) {
    finish("make nonce: " + nonce.error().message());
    co_return;
  }
  const std::string challenge = R"({"type":"auth_challenge","nonce":")" + *nonce + R"("})";
  ws->text(true);
  co_await ws->async_write(net::buffer(challenge), ecToken(ec));
  beast::flat_buffer buffer;
  if (!ec) co_await ws->async_read(buffer, ecToken(ec));
  if (ec) {
    finish("challenge: " + ec.message());
    co_return;
  }
  const std::string response = beast::buffers_to_string(buffer.data());
  X509* peer = SSL_get0_peer_certificate(ws->next_layer().native_handle());
  auto identity = devgw::checkAuthResponse(response, *nonce, peer, caCert.get());
  if (!identity) {
    finish("auth_response refused: " + identity.error().code + " (" + identity.error().why + ")");
    co_return;
  }
  const std::string ok = R"({"type":"auth_ok"})";
  co_await ws->async_write(net::buffer(ok), ecToken(ec));
  if (ec) {
    finish("send auth_ok: " + ec.message());
    co_return;
  }
  {
    std::lock_guard lock(mu);
    authenticated = true;
  }
  changed.notify_all();
  net::co_spawn(io, writeLoop(), net::detached);

  for (;;) {
    buffer.consume(buffer.size());
    co_await ws->async_read(buffer, ecToken(ec));
    if (ec) break;
    auto data = buffer.data();
    onFrame(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  finish("read: " + ec.message());
  wake.cancel();
}

net::awaitable<void> StreamingGateway::Impl::writeLoop() {
  auto self = shared_from_this();
  error_code ec;
  for (;;) {
    std::string frame;
    bool halfDrained = false;
    {
      std::lock_guard lock(mu);
      if (over) break;
      if (queue.empty()) {
        writerIdle = true;
      } else {
        frame = std::move(queue.front());
        queue.pop_front();
        halfDrained = queue.size() == kQueueLimit / 2;
      }
    }
    if (frame.empty()) {
      co_await wake.async_wait(ecToken(ec));
      wake.expires_at(net::steady_timer::time_point::max());
      continue;
    }
    // Senders held by a full queue go on once half of it is written, not after every frame.
    if (halfDrained) changed.notify_all();
    ws->text(true);
    co_await ws->async_write(net::buffer(frame), ecToken(ec));
    if (ec) {
      finish("write: " + ec.message());
      break;
    }
  }
}

StreamingGateway::StreamingGateway(const devgw::CertAuthority& ca, FrameHandler onFrame)
    : impl_(std::make_shared<Impl>(ca, std::move(onFrame))) {
  net::co_spawn(impl_->io, impl_->serve(), net::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

StreamingGateway::~StreamingGateway() {
  impl_->finish("gateway stopped");
  impl_->io.stop();
  impl_->thread.join();
}

std::string StreamingGateway::connectUrl() const {
  return "wss://127.0.0.1:" + std::to_string(impl_->port) + "/agent/connect";
}

bool StreamingGateway::awaitAgent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, timeout, [&] { return impl_->authenticated || impl_->over; });
  return impl_->authenticated;
}

std::string StreamingGateway::why() const {
  std::lock_guard lock(impl_->mu);
  return impl_->why;
}

bool StreamingGateway::send(std::string frame) {
  bool wake = false;
  {
    std::unique_lock lock(impl_->mu);
    bool room = impl_->changed.wait_for(lock, kSendTimeout,
                                        [&] { return impl_->over || impl_->queue.size() < kQueueLimit; });
    if (!room || impl_->over) return false;
    impl_->queue.push_back(std::move(frame));
    wake = std::exchange(impl_->writerIdle, false);
  }
  if (wake) net::post(impl_->io, [impl = impl_] { impl->wake.cancel(); });
  return true;
}

}  // namespace kelto::testing
