#include "devgw/http_session.h"

#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "devgw/build_store.h"
#include "devgw/router.h"
#include "devgw/viewer_hub.h"
#include "devgw/viewer_session.h"

namespace kelto::devgw {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using base::str;

namespace {

std::string peerText(const net::ip::tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  auto address = ep.address().to_string();
  if (ep.address().is_v6()) address = "[" + address + "]";
  return str(address, ":", ep.port());
}

http::response<http::string_body> toResponse(const HttpAnswer& answer, const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.result(static_cast<unsigned>(answer.status));
  res.set(http::field::server, "kelto-devgw");
  res.set(http::field::content_type, answer.contentType);
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.keep_alive(req.keep_alive());
  res.body() = answer.body;
  res.prepare_payload();
  return res;
}

// GET /builds/<sha256 hex>: a stored build, streamed from its file; a 404 for anything else under
// /builds/. No token: the bytes are hashed and signed, and an update's downloader must reach them.
net::awaitable<bool> serveBuild(TlsStream& stream, const http::request<http::string_body>& req, const std::string& peer,
                                const std::string& dataDir) {
  beast::error_code ec;
  const std::string target(req.target());
  const std::string what = str("devgw: ", base::quote(std::string(req.method_string())), " ", base::quote(target),
                               " from ", peer);
  const std::string id = target.substr(std::string_view(kBuildsPath).size());
  http::response<http::file_body> res;
  if (req.method() == http::verb::get && isBuildId(id)) {
    res.body().open(buildPath(dataDir, id).c_str(), beast::file_mode::scan, ec);
  }
  if (req.method() != http::verb::get || !isBuildId(id) || ec) {
    base::log::print(str(what, ": 404", ec ? " (open build: " + ec.message() + ")" : ""));
    auto answer = toResponse(errorAnswer(404, "not_found"), req);
    co_await http::async_write(stream, answer, net::redirect_error(net::use_awaitable, ec));
    co_return !ec && answer.keep_alive();
  }
  res.version(req.version());
  res.result(http::status::ok);
  res.set(http::field::server, "kelto-devgw");
  res.set(http::field::content_type, "application/octet-stream");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  base::log::print(str(what, ": 200 (", res.body().size(), " bytes)"));
  // A large build takes longer than one I/O time-out: each write has its own.
  http::response_serializer<http::file_body> writer(res);
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  while (!writer.is_done()) {
    tcp.expires_after(kIoTimeout);
    co_await http::async_write_some(stream, writer, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      base::log::print(str(what, ": sending the build failed: ", ec.message()));
      co_return false;
    }
  }
  co_return res.keep_alive();
}

// attachment; filename="<the name in plain ASCII>"; filename*=UTF-8''<the name percent-encoded>.
std::string contentDisposition(const std::string& name) {
  std::string plain;
  std::string encoded;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    plain += u >= 0x20 && u < 0x7f && c != '"' && c != '\\' ? c : '_';
    const bool attrChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos;
    if (attrChar) {
      encoded += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[u >> 4];
      encoded += kHex[u & 15];
    }
  }
  return str("attachment; filename=\"", plain, "\"; filename*=UTF-8''", encoded);
}

// Wakes the download's writer: the stream has something, or the gateway stops.
struct DownloadWakeup {
  explicit DownloadWakeup(const net::any_io_executor& ex) : timer(ex, net::steady_timer::time_point::max()) {}
  net::steady_timer timer;
  bool stopping = false;
};

// GET /console/download/<ticket>: the download a page was given that ticket for. Only now does the
// agent start reading; its chunks go out as the chunks of the response's body, and an error or a
// cancel cuts the response short (no last chunk, the connection closed), so that the browser marks
// the download failed rather than keeping a short file as whole. Anything but a ticket a page holds
// unused is a 404. True when the connection may take another request.
net::awaitable<bool> serveDownload(TlsStream& stream, const http::request<http::string_body>& req, const std::string& peer,
                                   ViewerHub& viewer, ConnectionSet& connections) {
  beast::error_code ec;
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  const std::string target(req.target());
  const std::string what = str("devgw: ", base::quote(std::string(req.method_string())), " of a download ticket from ", peer);
  auto download = std::make_shared<DownloadStream>();
  DownloadClaim claim;
  if (req.method() == http::verb::get) {
    claim = viewer.claimDownload(target.substr(kDownloadPath.size()), download, peer);
  } else {
    claim.error = "only GET fetches a download";
  }
  if (claim.status != 200) {
    base::log::print(str(what, ": ", claim.status, " (", claim.error, ")"));
    auto answer = toResponse(errorAnswer(claim.status, claim.status == 404 ? "not_found" : "unavailable"), req);
    tcp.expires_after(kIoTimeout);
    co_await http::async_write(stream, answer, net::redirect_error(net::use_awaitable, ec));
    co_return !ec && answer.keep_alive();
  }

  auto wakeup = std::make_shared<DownloadWakeup>(co_await net::this_coro::executor);
  download->attach([ex = wakeup->timer.get_executor(), weak = std::weak_ptr<DownloadWakeup>(wakeup)] {
    net::post(ex, [weak] {
      if (auto w = weak.lock()) w->timer.cancel();
    });
  });
  // The gateway's stop ends the wait for the agent as well as the connection.
  ConnectionRegistration registration(connections, wakeup.get(), [&tcp, wakeup] {
    wakeup->stopping = true;
    tcp.close();
    wakeup->timer.cancel();
  });

  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "kelto-devgw");
  res.set(http::field::content_type, "application/octet-stream");
  res.set(http::field::content_disposition, contentDisposition(claim.name));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.chunked(true);
  res.keep_alive(req.keep_alive());
  http::response_serializer<http::empty_body> header(res);
  tcp.expires_after(kIoTimeout);
  co_await http::async_write_header(stream, header, net::redirect_error(net::use_awaitable, ec));

  std::vector<std::string> pieces;
  std::vector<net::const_buffer> buffers;
  std::uint64_t total = 0;
  std::string failure;
  bool cut = false;  // by the hub: an agent's error, a cancel, the page gone
  while (!ec && registration.added() && !wakeup->stopping) {
    pieces.clear();
    const DownloadStream::State state = download->take(pieces);
    if (state == DownloadStream::State::Failed) {
      cut = true;
      break;
    }
    if (pieces.empty()) {
      if (state == DownloadStream::State::Done) {
        // Named outside the co_await: GCC 12 destroys the temporaries of a co_await wrongly.
        const auto last = http::make_chunk_last();
        tcp.expires_after(kIoTimeout);
        co_await net::async_write(stream, last, net::redirect_error(net::use_awaitable, ec));
        break;
      }
      co_await wakeup->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
      ec = {};
      continue;
    }
    // All that waits, as one chunk of the body, written from the pieces where they lie.
    buffers.clear();
    std::size_t size = 0;
    for (const auto& piece : pieces) {
      buffers.emplace_back(net::buffer(piece));
      size += piece.size();
    }
    // A slow browser is given the time-out for each part of a large chunk, not for all of it.
    tcp.expires_after(kIoTimeout + std::chrono::seconds(size >> 20));
    const auto chunk = http::make_chunk(buffers);
    co_await net::async_write(stream, chunk, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    total += size;
    viewer.downloadWritten(*download, total, download->wrote(size));
  }
  if (wakeup->stopping || !registration.added()) failure = "the gateway is stopping";
  else if (ec) failure = ec.message();
  if (!cut && failure.empty()) {
    viewer.downloadEnded(*download, "");
    base::log::print(str(what, ": 200, ", total, " bytes sent"));
    co_return res.keep_alive();
  }
  if (!cut) viewer.downloadEnded(*download, failure);
  base::log::print(str(what, ": cut short after ", total, " bytes (",
                       cut ? "the download ended on the gateway" : "sending failed: " + failure, ")"));
  // Without the body's last chunk: the browser must not take what came for the whole file.
  tcp.close();
  co_return false;
}

}  // namespace

net::awaitable<void> runHttpSession(net::ip::tcp::socket socket, net::ssl::context& tls, RequestHandler& handler,
                                    AgentHost& agents, ViewerHub* viewer, ConnectionSet& connections) {
  const std::string peer = peerText(socket);
  TlsStream stream(beast::tcp_stream(std::move(socket)), tls);
  beast::tcp_stream& tcp = beast::get_lowest_layer(stream);
  ConnectionRegistration registration(connections, &tcp, [&tcp] { tcp.close(); });
  if (!registration.added()) co_return;

  beast::error_code ec;
  auto onError = net::redirect_error(net::use_awaitable, ec);
  tcp.expires_after(kIoTimeout);
  co_await stream.async_handshake(net::ssl::stream_base::server, onError);
  if (ec) {
    base::log::print(str("devgw: TLS handshake with ", peer, " failed: ", ec.message()));
    co_return;
  }

  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    tcp.expires_after(kIoTimeout);
    co_await http::async_read(stream, buffer, parser, onError);
    if (ec == http::error::end_of_stream) break;
    if (ec) co_return;  // time-out, reset, oversized or malformed request: just drop the connection

    // A download's ticket is its own authorisation: it comes first.
    if (viewer != nullptr && std::string_view(parser.get().target()).starts_with(kDownloadPath)) {
      if (!co_await serveDownload(stream, parser.get(), peer, *viewer, connections)) co_return;
      continue;
    }
    if (isAgentConnect(parser.get())) {
      co_await runAgentSession(stream, parser.release(), peer, agents, connections);
      co_return;
    }
    if (viewer != nullptr && isViewerSocket(parser.get())) {
      co_await runViewerSession(stream, parser.release(), peer, *viewer);
      co_return;
    }
    const auto& req = parser.get();
    if (viewer != nullptr && req.target().starts_with(kBuildsPath)) {
      if (!co_await serveBuild(stream, req, peer, viewer->options().dataDir)) co_return;
      continue;
    }
    HttpRequestRecord record{std::string(req.method_string()), std::string(req.target()), req.body()};
    auto res = toResponse(handler.handle(record, peer), req);
    tcp.expires_after(kIoTimeout);
    co_await http::async_write(stream, res, onError);
    if (ec || !res.keep_alive()) break;
  }
  if (ec && ec != http::error::end_of_stream) co_return;
  tcp.expires_after(kIoTimeout);
  co_await stream.async_shutdown(onError);
}

}  // namespace kelto::devgw
