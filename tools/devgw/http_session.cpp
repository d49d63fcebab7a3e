#include "devgw/http_session.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "devgw/build_store.h"
#include "devgw/router.h"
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
