#include "devgw/viewer_session.h"

#include <deque>
#include <memory>
#include <set>
#include <mutex>
#include <optional>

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

#include "base/json.h"
#include "base/log.h"
#include "devgw/console_routes.h"
#include "devgw/http_session.h"
#include "devgw/router.h"
#include "devgw/viewer_page.h"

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

// An SDP is a few kilobytes, a terminal's paste more; a binary message is a piece of an upload or a
// build (at most 1 MiB) after its 4-byte transfer number. A message beyond these ends the page's connection.
constexpr std::size_t kTextLimit = 1 << 20;
constexpr std::size_t kBinaryLimit = (1 << 20) + 4;
constexpr auto kHelloTimeout = 10s;
// A page that answers no ping for this long is taken for gone, and its sessions are stopped.
constexpr auto kIdleTimeout = 30s;
// Messages for a page that does not read them pile up to this, and then the page is dropped. Data
// relayed from agents does not count: the agents that send it are paused instead.
constexpr std::size_t kQueueLimit = 512;
constexpr std::size_t kQueueBytes = 8 << 20;

auto ecToken(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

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

// One page after it presented the token. send(), sendData() and after() may come from any thread;
// everything else runs on the io thread.
class PageConnection final : public ViewerPage, public std::enable_shared_from_this<PageConnection> {
 public:
  PageConnection(Ws& ws, std::string peer, const net::any_io_executor& ex, ViewerHub& hub)
      : ws_(ws), peer_(std::move(peer)), ex_(ex), hub_(hub), outReady_(ex), writerExited_(ex) {}

  void send(std::string message) override {
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      if (events_ >= kQueueLimit || eventBytes_ + message.size() > kQueueBytes) {
        base::log::print(str("devgw: viewer ", peer_, " dropped: ", queue_.size(),
                             " messages wait for it (the page does not read them)"));
        over_ = true;
        drop_ = true;
      } else {
        ++events_;
        eventBytes_ += message.size();
        queuedBytes_ += message.size();
        queue_.push_back(Item{std::move(message), true});
      }
    }
    post();
  }
  bool sendData(std::string message) override {
    bool congested = false;
    {
      std::lock_guard lock(mu_);
      if (over_) return false;
      queuedBytes_ += message.size();
      queue_.push_back(Item{std::move(message), false});
      if (queuedBytes_ > kPagePauseBytes) congested_ = true;
      congested = congested_;
    }
    post();
    return congested;
  }
  void after(std::chrono::milliseconds delay, std::function<void()> task) override {
    net::post(ex_, [weak = weak_from_this(), delay, task = std::move(task)]() mutable {
      auto page = weak.lock();
      if (!page || page->ended_) return;
      auto timer = std::make_shared<net::steady_timer>(page->ex_, delay);
      page->timers_.insert(timer);
      timer->async_wait([weak, timer, task = std::move(task)](error_code ec) {
        auto page = weak.lock();
        if (!page) return;
        page->timers_.erase(timer);
        if (!ec && !page->ended_) task();
      });
    });
  }
  const std::string& peer() const override { return peer_; }

  net::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    error_code ec;
    for (;;) {
      std::optional<Item> next;
      bool over = false;
      bool drained = false;
      {
        std::lock_guard lock(mu_);
        if (!queue_.empty()) {
          next = std::move(queue_.front());
          queue_.pop_front();
          const std::size_t size = next->text.size();
          queuedBytes_ -= size;
          if (next->event) {
            --events_;
            eventBytes_ -= size;
          }
          if (congested_ && queuedBytes_ < kPageResumeBytes) {
            congested_ = false;
            drained = true;
          }
        }
        over = over_;
      }
      if (over) break;
      if (drained) hub_.pageDrained(*this);
      if (!next) {
        co_await outReady_.wait();
        continue;
      }
      co_await ws_.async_write(net::buffer(next->text), ecToken(ec));
      if (ec) break;
    }
    dropConnection();
    writerRunning_ = false;
    writerExited_.fire();
  }
  void startWriter() {
    writerRunning_ = true;
    net::co_spawn(ex_, writeLoop(), net::detached);
  }
  // The reader is done: the writer stops, and the caller waits for it (it uses the caller's ws).
  net::awaitable<void> end() {
    {
      std::lock_guard lock(mu_);
      over_ = true;
    }
    ended_ = true;
    for (const auto& timer : timers_) timer->cancel();
    outReady_.fire();
    while (writerRunning_) co_await writerExited_.wait();
  }

 private:
  struct Item {
    std::string text;
    bool event = false;  // counted against the queue's limits (data relayed from agents is not)
  };

  void post() {
    net::post(ex_, [weak = weak_from_this()] {
      if (auto page = weak.lock()) page->wake();
    });
  }
  void wake() {
    bool drop = false;
    {
      std::lock_guard lock(mu_);
      drop = drop_;
    }
    if (drop) dropConnection();
    outReady_.fire();
  }
  void dropConnection() { beast::get_lowest_layer(ws_).close(); }

  Ws& ws_;
  const std::string peer_;
  net::any_io_executor ex_;
  ViewerHub& hub_;
  Wakeup outReady_;
  Wakeup writerExited_;
  bool writerRunning_ = false;  // io thread only, as the two below
  bool ended_ = false;
  std::set<std::shared_ptr<net::steady_timer>> timers_;

  std::mutex mu_;  // guards the queue and the counts and flags below
  std::deque<Item> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t events_ = 0;
  std::size_t eventBytes_ = 0;
  bool congested_ = false;
  bool over_ = false;
  bool drop_ = false;
};

// A browser sends the page's origin: a page of another site must not drive the gateway even with the
// token. A client that is no browser sends none.
bool sameOrigin(const HttpRequest& req) {
  auto origin = req[http::field::origin];
  if (origin.empty()) return true;
  return origin == "https://" + std::string(req[http::field::host]);
}

net::awaitable<void> refuseOrigin(TlsStream& stream, const HttpRequest& req) {
  HttpAnswer answer = errorAnswer(403, "origin_not_allowed");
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

// The first message, or nothing when none came in time or the read failed (why says which).
net::awaitable<std::optional<std::string>> readHello(Ws& ws, std::string& why) {
  auto timedOut = std::make_shared<bool>(false);
  net::steady_timer timer(co_await net::this_coro::executor, kHelloTimeout);
  timer.async_wait([timedOut, &tcp = beast::get_lowest_layer(ws)](error_code ec) {
    if (ec) return;
    *timedOut = true;
    tcp.close();
  });
  beast::flat_buffer buffer;
  error_code ec;
  co_await ws.async_read(buffer, ecToken(ec));
  timer.cancel();
  if (*timedOut) {
    why = str("no token within ", kHelloTimeout.count(), "s");
    co_return std::nullopt;
  }
  if (ec) {
    why = ec.message();
    co_return std::nullopt;
  }
  co_return beast::buffers_to_string(buffer.data());
}

// Built outside the coroutines: GCC 12 miscompiles brace-initialised JSON inside them.
std::string errorText(const std::string& text) { return base::dumpJson(Json{{"type", "error"}, {"error", text}}); }

std::string offeredToken(const std::string& hello) {
  auto message = base::parseJsonObject(hello);
  if (!message || jsonText(*message, "type") != "hello") return "";
  return jsonText(*message, "token");
}

// Tells the page why, then closes with code.
net::awaitable<void> refusePage(Ws& ws, const std::string& text, websocket::close_code code,
                                const std::string& reason) {
  const std::string message = errorText(text);
  error_code ec;
  ws.text(true);
  co_await ws.async_write(net::buffer(message), ecToken(ec));
  if (!ec) co_await ws.async_close(websocket::close_reason(code, reason), ecToken(ec));
}

}  // namespace

bool isViewerSocket(const HttpRequest& req) {
  return req.target() == kViewerSocketPath && websocket::is_upgrade(req);
}

net::awaitable<void> runViewerSession(TlsStream& stream, HttpRequest req, std::string peer, ViewerHub& hub) {
  if (!sameOrigin(req)) {
    base::log::print(str("devgw: viewer ", peer, " refused: origin ", std::string(req[http::field::origin]),
                         " is not this gateway"));
    co_await refuseOrigin(stream, req);
    co_return;
  }
  Ws ws(stream);
  // The page may be quiet for long: WebSocket pings, answered by the browser itself, tell whether
  // it is still there.
  beast::get_lowest_layer(stream).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kIoTimeout;
  timeouts.idle_timeout = kIdleTimeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "kelto-devgw"); }));
  ws.read_message_max(kBinaryLimit);
  ws.auto_fragment(false);

  error_code ec;
  co_await ws.async_accept(req, ecToken(ec));
  if (ec) {
    base::log::print(str("devgw: viewer ", peer, ": WebSocket upgrade: ", ec.message()));
    co_return;
  }
  std::string why;
  auto hello = co_await readHello(ws, why);
  if (!hello) {
    base::log::print(str("devgw: viewer ", peer, " refused: ", why));
    co_return;
  }
  // The texts are named before the co_await: GCC 12 destroys the temporaries of a co_await wrongly.
  if (!hub.tokenMatches(offeredToken(*hello))) {
    base::log::print(str("devgw: viewer ", peer, " refused: wrong viewer token"));
    const std::string text = "wrong viewer token: open the address that kelto-devgw printed";
    const std::string reason = "wrong viewer token";
    co_await refusePage(ws, text, websocket::close_code::policy_error, reason);
    co_return;
  }
  auto page = std::make_shared<PageConnection>(ws, peer, co_await net::this_coro::executor, hub);
  if (!hub.attach(*page)) {
    base::log::print(str("devgw: viewer ", peer, " refused: ", hub.pageCount(), " viewer pages are open already"));
    const std::string text = "too many viewer pages are open: close one and reload";
    const std::string reason = "too many viewer pages";
    co_await refusePage(ws, text, websocket::close_code::try_again_later, reason);
    co_return;
  }
  page->startWriter();
  base::log::print(str("devgw: viewer ", peer, " connected"));

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws.async_read(buffer, ecToken(ec));
    if (ec) break;
    const std::string_view message(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (ws.got_binary()) {
      hub.handleBinary(*page, message);
      continue;
    }
    if (message.size() > kTextLimit) {
      base::log::print(str("devgw: viewer ", peer, " sent a text message of ", message.size(), " bytes, over the ",
                           kTextLimit, " allowed"));
      const std::string reason = "message too big";
      co_await ws.async_close(websocket::close_reason(websocket::close_code::too_big, reason), ecToken(ec));
      break;
    }
    hub.handle(*page, message);
  }
  hub.detach(*page);
  co_await page->end();
  const websocket::close_reason& close = ws.reason();
  std::string how = ec.message();
  if (close.code != 0) how = str("close ", close.code, close.reason.empty() ? "" : " ", std::string(close.reason.data(), close.reason.size()));
  base::log::print(str("devgw: viewer ", peer, " disconnected (", how, ")"));
}

}  // namespace kelto::devgw
