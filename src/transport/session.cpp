#include "transport/session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/quote.h"
#include "transport/auth.h"
#include "transport/dispatch.h"
#include "transport/gateway_url.h"
#include "transport/inbound.h"
#include "transport/tls.h"

namespace kelto::transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kDialTimeout = 15s;
constexpr auto kAuthTimeout = 15s;
constexpr auto kCloseTimeout = 5s;
constexpr auto kDefaultHeartbeat = 10s;
constexpr size_t kKeptReadBuffer = 256 * 1024;  // room for file chunks, kept between messages

// The TCP stream under the session's websocket, a type of its own so that the websocket's teardown,
// which Beast finds by the stream's type, can be bounded. When a peer breaks the protocol, or closes
// the websocket and then says nothing more, Beast answers with its close frame and waits for the
// peer's end of the TLS or TCP shutdown with no time limit: a peer that never ends it would hold the
// session, and the agent's reconnect, for ever.
class SessionTcp : public beast::tcp_stream {
 public:
  using basic_stream::basic_stream;
};

// TLS: the peer has the close time-out to answer the shutdown; the TCP stream's expiry covers the
// TLS layer's reads and writes.
template <class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<SessionTcp>& stream, Handler&& handler) {
  beast::get_lowest_layer(stream).expires_after(kCloseTimeout);
  boost::beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

// Plain TCP: the close frames have been exchanged or the connection has failed; nothing is left to
// wait for.
template <class Handler>
void async_teardown(beast::role_type, SessionTcp& stream, Handler&& handler) {
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
  asio::post(stream.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
}

using TlsWs = websocket::stream<beast::ssl_stream<SessionTcp>>;
using PlainWs = websocket::stream<SessionTcp>;

auto ecToken(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Lets a coroutine on the session's io thread wait until another thread has news for it.
class Wakeup {
 public:
  explicit Wakeup(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> wait() {
    error_code ec;
    co_await timer_.async_wait(ecToken(ec));
  }
  // Only on the io thread.
  void fire() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// The dispatcher's way to wake the reader. The dispatcher may outlive the session, so the session
// cuts this off before its io_context goes; a wake after that does nothing.
class ReaderWake {
 public:
  ReaderWake(asio::io_context& io, Wakeup& room) : io_(&io), room_(&room) {}
  void fire() {
    std::lock_guard lock(mu_);
    // Run on the io thread while the session lives; once that thread has ended, dropped unrun.
    if (io_ != nullptr) asio::post(*io_, [room = room_] { room->fire(); });
  }
  void cutOff() {
    std::lock_guard lock(mu_);
    io_ = nullptr;
  }

 private:
  std::mutex mu_;
  asio::io_context* io_;
  Wakeup* room_;
};

// One session over a websocket of type Ws: TLS for wss URLs, plain TCP for ws.
//
// THREAD-SAFETY: the websocket and the coroutines belong to the session's io thread; other threads
// reach it only through post(), the Outbound queue, the Inbound queue and the contexts.
template <class Ws>
class Session : public std::enable_shared_from_this<Session<Ws>> {
  static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;
  using std::enable_shared_from_this<Session<Ws>>::shared_from_this;
  using std::enable_shared_from_this<Session<Ws>>::weak_from_this;

 public:
  Session(Config cfg, TlsSettings tls, GatewayUrl url)
      : cfg_(std::move(cfg)),
        tls_(std::move(tls)),
        url_(std::move(url)),
        resolver_(io_),
        ws_(makeWs(io_, tls_)),
        outReady_(io_),
        inRoom_(io_),
        readerWake_(std::make_shared<ReaderWake>(io_, inRoom_)),
        in_(std::make_shared<Inbound>([wake = readerWake_] { wake->fire(); })) {}
  ~Session() { readerWake_->cutOff(); }

  base::Error run(const base::ContextPtr& ctx);

 private:
  asio::awaitable<void> setup(base::ContextPtr ctx, std::shared_ptr<std::promise<base::Result<void>>> done);
  asio::awaitable<base::Result<void>> dial(const base::ContextPtr& dialCtx);
  asio::awaitable<base::Result<void>> authenticate(const base::ContextPtr& authCtx);
  asio::awaitable<error_code> readMessage(beast::flat_buffer& buffer);
  asio::awaitable<base::Result<std::string>> readText(const base::ContextPtr& opCtx);
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> close();
  void beginShutdown();
  void maybeClose();
  static void dispatchLoop(Inbound& in, const Config& cfg, const base::ContextPtr& sessionCtx,
                           const std::shared_ptr<Outbound>& out, const std::shared_ptr<TaskSlots>& slots);
  void sendHeartbeat();

  static Ws makeWs(asio::io_context& io, const TlsSettings& tls) {
    if constexpr (kTls) {
      return Ws(io, *tls.context);
    } else {
      return Ws(io);
    }
  }

  // Ends whatever the socket is doing: the abort for deadlines and stops before the session runs.
  base::Registration abortOnDone(const base::ContextPtr& ctx) {
    return ctx->onDone([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        asio::post(self->io_, [self] {
          self->resolver_.cancel();
          beast::get_lowest_layer(self->ws_).close();
        });
      }
    });
  }
  static base::Error opError(const base::ContextPtr& ctx, const error_code& ec) {
    if (auto why = ctx->err()) return *why;
    return base::Error(ec.message());
  }

  Config cfg_;
  TlsSettings tls_;
  GatewayUrl url_;
  asio::io_context io_;
  asio::ip::tcp::resolver resolver_;
  Ws ws_;
  Wakeup outReady_;
  Wakeup inRoom_;
  asio::steady_timer writeGrace_{io_};

  base::ContextPtr sessionCtx_;
  base::Registration sessionDone_;
  std::shared_ptr<Outbound> out_;
  std::shared_ptr<TaskSlots> taskSlots_ = std::make_shared<TaskSlots>();
  std::shared_ptr<ReaderWake> readerWake_;
  // Shared with the dispatcher thread, which may outlive the session.
  std::shared_ptr<Inbound> in_;
  // Kept from message to message so that a stream of large ones is not read into a buffer that
  // grows, copying itself, for every one.
  beast::flat_buffer readBuffer_;

  // Io-thread state of the closing handshake.
  bool shuttingDown_ = false;
  bool writing_ = false;
  bool closeStarted_ = false;
};

template <class Ws>
base::Error Session<Ws>::run(const base::ContextPtr& ctx) {
  auto done = std::make_shared<std::promise<base::Result<void>>>();
  auto outcome = done->get_future();
  asio::co_spawn(io_, setup(ctx, done), asio::detached);
  std::thread ioThread;
  try {
    ioThread = std::thread([self = shared_from_this()] { self->io_.run(); });
  } catch (const std::system_error& e) {
    return base::Error("start session: " + e.code().message());
  }

  auto ready = outcome.get();
  if (!ready) {
    // A failed handshake can leave a Beast timer armed; nothing of this attempt is worth waiting for.
    io_.stop();
    ioThread.join();
    return ready.error();
  }

  // The dispatcher is not waited for: a request stuck in the file system must not keep the agent
  // from reconnecting or stopping. It works off what arrived before the end. It holds only what it
  // works with, never the session: the connection and its TLS context end with this call, on this
  // thread, not on one that may still be running while the process exits and the TLS library tears
  // down its shared state.
  try {
    std::thread([in = in_, cfg = cfg_, ctx = sessionCtx_, out = out_, slots = taskSlots_] {
      dispatchLoop(*in, cfg, ctx, out, slots);
    }).detach();
  } catch (const std::system_error& e) {
    sessionCtx_->cancel();
    ioThread.join();
    return base::Error("start session: " + e.code().message());
  }
  auto interval = cfg_.heartbeatInterval > 0ms ? cfg_.heartbeatInterval
                                               : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultHeartbeat);
  sendHeartbeat();
  for (auto next = std::chrono::steady_clock::now() + interval;; next += interval) {
    if (sessionCtx_->waitFor(next - std::chrono::steady_clock::now())) break;
    sendHeartbeat();
    // Like a ticker, skip the ticks that a slow collection has missed rather than sending a burst.
    if (auto now = std::chrono::steady_clock::now(); next + interval < now) next = now;
  }
  sessionCtx_->cancel();
  ioThread.join();
  return *sessionCtx_->err();
}

template <class Ws>
void Session<Ws>::sendHeartbeat() {
  if (cfg_.collect) {
    auto metrics = cfg_.collect();
    if (metrics) out_->send(heartbeatFrame(*metrics));
  } else {
    out_->send(heartbeatFrame(inventory::collect()));
  }
}

template <class Ws>
asio::awaitable<void> Session<Ws>::setup(base::ContextPtr ctx, std::shared_ptr<std::promise<base::Result<void>>> done) {
  auto self = shared_from_this();
  auto dialCtx = ctx->withTimeout(kDialTimeout);
  auto dialed = co_await dial(dialCtx);
  dialCtx->cancel();
  if (!dialed) {
    done->set_value(base::fail(base::Error::wrap("dial gateway: ", dialed.error())));
    co_return;
  }

  // The size limit is kept by readMessage: the library's own would answer an oversized message with
  // its close (1009) where every end of a session closes with 1000 "agent shutdown".
  ws_.read_message_max(0);
  // A client masks every byte it sends, through this buffer; at Beast's default of 4 KiB a 64 KiB
  // frame went out as sixteen TLS records and sixteen socket writes, each one its own completion.
  ws_.write_buffer_bytes(kWebSocketWriteBuffer);
  auto authCtx = ctx->withTimeout(kAuthTimeout);
  auto authed = co_await authenticate(authCtx);
  authCtx->cancel();
  if (!authed) {
    shuttingDown_ = true;
    co_await close();
    done->set_value(base::fail(base::Error::wrap("authenticate: ", authed.error())));
    co_return;
  }

  sessionCtx_ = ctx->withCancel();
  out_ = std::make_shared<Outbound>([weak = weak_from_this()] {
    if (auto s = weak.lock()) asio::post(s->io_, [s] { s->outReady_.fire(); });
  });
  sessionDone_ = sessionCtx_->onDone([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->out_->close();
    self->in_->close();
    asio::post(self->io_, [self] { self->beginShutdown(); });
  });
  asio::co_spawn(io_, reader(), asio::detached);
  asio::co_spawn(io_, writer(), asio::detached);
  done->set_value({});
}

template <class Ws>
asio::awaitable<base::Result<void>> Session<Ws>::dial(const base::ContextPtr& dialCtx) {
  auto abort = abortOnDone(dialCtx);
  error_code ec;
  auto endpoints = co_await resolver_.async_resolve(url_.host, url_.port, ecToken(ec));
  if (!ec && !dialCtx->cancelled()) co_await beast::get_lowest_layer(ws_).async_connect(endpoints, ecToken(ec));
  if (ec || dialCtx->cancelled()) co_return base::fail(opError(dialCtx, ec));
  // Frames are written whole; Nagle's algorithm would hold back the tail of each one until the
  // gateway acknowledges the previous, which stalls a stream of frames on delayed acknowledgements.
  beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ec);
  ec = {};

  if constexpr (kTls) {
    if (auto prepared = prepareConnection(tls_, ws_.next_layer().native_handle()); !prepared) {
      co_return base::fail(prepared.error());
    }
    co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::client, ecToken(ec));
    if (ec || dialCtx->cancelled()) co_return base::fail(opError(dialCtx, ec));
  }

  ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
  }));
  // The upgrade has what is left of the dial deadline, which ends it through abortOnDone; the
  // library's own time-out is only for the closing handshake.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  co_await ws_.async_handshake(url_.hostHeader(), url_.target, ecToken(ec));
  if (ec || dialCtx->cancelled()) co_return base::fail(opError(dialCtx, ec));
  timeouts.handshake_timeout = kCloseTimeout;
  ws_.set_option(timeouts);
  co_return base::Result<void>{};
}

// One whole message into buffer, at most kMaxInboundMessage bytes; a larger one fails with
// message_too_big once that much has been read, and the connection is left for close() to end.
template <class Ws>
asio::awaitable<error_code> Session<Ws>::readMessage(beast::flat_buffer& buffer) {
  error_code ec;
  do {
    co_await ws_.async_read_some(buffer, kMaxInboundMessage + 1 - buffer.size(), ecToken(ec));
  } while (!ec && !ws_.is_message_done() && buffer.size() <= kMaxInboundMessage);
  if (!ec && buffer.size() > kMaxInboundMessage) ec = websocket::error::message_too_big;
  co_return ec;
}

template <class Ws>
asio::awaitable<base::Result<std::string>> Session<Ws>::readText(const base::ContextPtr& opCtx) {
  beast::flat_buffer buffer;
  error_code ec = co_await readMessage(buffer);
  if (ec || opCtx->cancelled()) co_return base::fail(opError(opCtx, ec));
  co_return beast::buffers_to_string(buffer.data());
}

template <class Ws>
asio::awaitable<base::Result<void>> Session<Ws>::authenticate(const base::ContextPtr& authCtx) {
  auto abort = abortOnDone(authCtx);
  auto challenge = co_await readText(authCtx);
  if (!challenge) co_return base::fail(base::Error::wrap("read challenge: ", challenge.error()));
  auto nonce = parseAuthChallenge(*challenge);
  if (!nonce) co_return base::fail(nonce.error());
  auto key = parsePrivateKey(cfg_.clientKeyPEM);
  if (!key) co_return base::fail(key.error());
  auto sig = signChallenge(key->get(), *nonce);
  if (!sig) co_return base::fail(sig.error());

  std::string response = authResponseFrame(cfg_.clientCertPEM, *sig, cfg_.role, cfg_.version, cfg_.watchdogVersion);
  error_code ec;
  ws_.text(true);
  co_await ws_.async_write(asio::buffer(response), ecToken(ec));
  if (ec || authCtx->cancelled()) co_return base::fail(base::Error::wrap("send auth_response: ", opError(authCtx, ec)));

  auto answer = co_await readText(authCtx);
  if (!answer) co_return base::fail(base::Error::wrap("read auth_ok: ", answer.error()));
  if (!isAuthOk(*answer)) co_return base::fail("auth rejected: " + base::quote(*answer));
  co_return base::Result<void>{};
}

template <class Ws>
asio::awaitable<void> Session<Ws>::reader() {
  auto self = shared_from_this();
  for (;;) {
    while (!shuttingDown_ && in_->readerMustWait()) co_await inRoom_.wait();
    if (shuttingDown_) break;
    error_code ec = co_await readMessage(readBuffer_);
    if (ec) {
      sessionCtx_->cancel();
      break;
    }
    in_->push(beast::buffers_to_string(readBuffer_.data()));
    readBuffer_.consume(readBuffer_.size());
    // One rare large message must not keep its megabytes for the rest of the session.
    if (readBuffer_.capacity() > kKeptReadBuffer) readBuffer_.shrink_to_fit();
  }
}

template <class Ws>
asio::awaitable<void> Session<Ws>::writer() {
  auto self = shared_from_this();
  while (!shuttingDown_) {
    auto frame = out_->pop();
    if (!frame) {
      co_await outReady_.wait();
      continue;
    }
    error_code ec;
    writing_ = true;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(*frame), ecToken(ec));
    writing_ = false;
    if (ec) {
      sessionCtx_->cancel();
      break;
    }
  }
  maybeClose();
}

template <class Ws>
void Session<Ws>::beginShutdown() {
  shuttingDown_ = true;
  outReady_.fire();
  inRoom_.fire();
  if (writing_) {
    // Let the frame being written finish so the close can follow it cleanly, but not for ever: a
    // peer that takes nothing would hold the close back.
    writeGrace_.expires_after(kCloseTimeout);
    writeGrace_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && self->writing_) {
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().cancel(ignored);
      }
    });
  }
  maybeClose();
}

template <class Ws>
void Session<Ws>::maybeClose() {
  if (!shuttingDown_ || writing_ || closeStarted_) return;
  closeStarted_ = true;
  writeGrace_.cancel();
  asio::co_spawn(io_, close(), asio::detached);
}

template <class Ws>
asio::awaitable<void> Session<Ws>::close() {
  auto self = shared_from_this();
  closeStarted_ = true;
  error_code ec;
  co_await ws_.async_close(websocket::close_reason(websocket::close_code::normal, "agent shutdown"), ecToken(ec));
  beast::get_lowest_layer(ws_).close();
}

template <class Ws>
void Session<Ws>::dispatchLoop(Inbound& in, const Config& cfg, const base::ContextPtr& sessionCtx,
                               const std::shared_ptr<Outbound>& out, const std::shared_ptr<TaskSlots>& slots) {
  const auto jobs = std::make_shared<RunningJobs>();
  while (auto message = in.pop()) {
    auto frame = parseInboundFrame(*message);
    if (!frame) continue;
    dispatch(*frame, DispatchTarget{cfg, sessionCtx, out, slots, jobs});
  }
}

}  // namespace

base::Error run(const base::ContextPtr& ctx, Config cfg) {
  auto url = parseGatewayUrl(cfg.url);
  auto tls = buildTLS(cfg.clientCertPEM, cfg.clientKeyPEM, cfg.gatewayCAPEM, url ? url->host : "");
  if (!tls) return tls.error();
  if (!url) return base::Error::wrap("dial gateway: ", url.error());
  if (url->tls) {
    return std::make_shared<Session<TlsWs>>(std::move(cfg), std::move(*tls), std::move(*url))->run(ctx);
  }
  return std::make_shared<Session<PlainWs>>(std::move(cfg), std::move(*tls), std::move(*url))->run(ctx);
}

}  // namespace kelto::transport
