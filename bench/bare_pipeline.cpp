#include "bare_pipeline.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <future>

namespace kelto::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Clock = std::chrono::steady_clock;

// As the session and the benchmark gateway end set them.
constexpr size_t kMessageLimit = 8 * 1024 * 1024;
constexpr size_t kWriteBuffer = 128 * 1024;

// Sends every frame, then closes; the time the first frame was made.
Clock::time_point sendAll(Ws& ws, const std::function<bool(std::string&)>& produce, uint64_t& frames) {
  std::string frame;
  auto start = Clock::now();
  while (produce(frame)) {
    ws.write(asio::buffer(frame));
    ++frames;
  }
  ws.close(websocket::close_code::normal);
  return start;
}

// Takes frames until the other end closes; empty, or what went wrong.
std::string receiveAll(Ws& ws, const std::function<bool(std::string_view, std::string&)>& consume) {
  beast::flat_buffer buffer;
  for (;;) {
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) return "";
    if (ec) return "read frame: " + ec.message();
    auto data = buffer.cdata();
    std::string why;
    if (!consume(std::string_view(static_cast<const char*>(data.data()), data.size()), why)) {
      beast::error_code ignored;
      ws.close(websocket::close_code::internal_error, ignored);
      return why;
    }
    buffer.consume(buffer.size());
  }
}

}  // namespace

BareRun streamFrames(const devgw::CertAuthority& ca, Sender sender, const std::function<bool(std::string&)>& produce,
                     const std::function<bool(std::string_view, std::string&)>& consume) {
  BareRun run;
  auto server = ca.issueServerCert();
  if (!server) {
    run.error = "issue server certificate: " + server.error().message();
    return run;
  }
  ssl::context serverTls(ssl::context::tls_server);
  serverTls.use_certificate_chain(asio::buffer(server->certPem));
  serverTls.use_private_key(asio::buffer(server->keyPem), ssl::context::pem);
  ssl::context clientTls(ssl::context::tls_client);
  clientTls.add_certificate_authority(asio::buffer(ca.caPem()));
  clientTls.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_ciphersuites(clientTls.native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");

  // Both ends are connected before either thread starts, so that a failure on one side closes its
  // socket and the other side's next call fails instead of waiting.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket clientSocket(io), serverSocket(io);
  try {
    clientSocket.connect(acceptor.local_endpoint());
    acceptor.accept(serverSocket);
  } catch (const std::exception& e) {
    run.error = std::string("connect over loopback: ") + e.what();
    return run;
  }
  Clock::time_point start;
  auto serverEnd = std::async(std::launch::async, [&]() -> std::string {
    try {
      Ws ws(std::move(serverSocket), serverTls);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.read_message_max(kMessageLimit);
      ws.auto_fragment(false);
      ws.accept();
      ws.text(true);
      if (sender == Sender::kClient) return receiveAll(ws, consume);
      start = sendAll(ws, produce, run.frames);
      // The client's close reply comes after it has taken every frame.
      beast::flat_buffer rest;
      beast::error_code ec;
      ws.read(rest, ec);
      return "";
    } catch (const std::exception& e) {
      return std::string("server end: ") + e.what();
    }
  });
  try {
    Ws ws(std::move(clientSocket), clientTls);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.read_message_max(kMessageLimit);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    if (sender == Sender::kServer) {
      run.error = receiveAll(ws, consume);
    } else {
      start = sendAll(ws, produce, run.frames);
      beast::flat_buffer rest;
      beast::error_code ec;
      ws.read(rest, ec);
    }
  } catch (const std::exception& e) {
    run.error = std::string("client end: ") + e.what();
  }
  auto serverSaw = serverEnd.get();
  run.took = Clock::now() - start;
  if (run.error.empty()) run.error = serverSaw;
  return run;
}

}  // namespace kelto::bench
