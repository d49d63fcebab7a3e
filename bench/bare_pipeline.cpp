#include "bare_pipeline.h"

#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include <future>

#include "transport/session.h"
#include "transport/tls.h"

namespace kelto::bench {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Clock = std::chrono::steady_clock;
using beast::error_code;

// The server end's read limit, ample for any frame the client sends.
constexpr size_t kServerMessageLimit = 64 * 1024 * 1024;

// Sends every frame, then closes (Beast's close waits for the other end's close frame); the time and
// CPU time at the first frame.
std::pair<Clock::time_point, double> sendAll(Ws& ws, const std::function<bool(std::string&)>& produce,
                                             uint64_t& frames) {
  std::pair start{Clock::now(), processCpuSeconds()};
  std::string frame;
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
    error_code ec;
    ws.read(buffer, ec);
    if (ec == websocket::error::closed) return "";
    if (ec) return "read frame: " + ec.message();
    auto data = buffer.cdata();
    std::string why;
    if (!consume(std::string_view(static_cast<const char*>(data.data()), data.size()), why)) {
      error_code ignored;
      ws.close(websocket::close_code::internal_error, ignored);
      return why.empty() ? "a frame was refused" : why;
    }
    buffer.consume(buffer.size());
  }
}

// The TLS settings of both ends; empty, or what failed.
std::string configure(const devgw::CertAuthority& ca, ssl::context& server, ssl::context& client) {
  auto cert = ca.issueServerCert();
  if (!cert) return "issue server certificate: " + cert.error().message();
  error_code ec;
  server.use_certificate_chain(asio::buffer(cert->certPem), ec);
  if (!ec) server.use_private_key(asio::buffer(cert->keyPem), ssl::context::pem, ec);
  if (ec) return "load server certificate: " + ec.message();
  client.add_certificate_authority(asio::buffer(ca.caPem()), ec);
  if (ec) return "load CA certificate: " + ec.message();
  client.set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_ciphersuites(client.native_handle(), transport::kTls13CipherSuites);  // as the session offers them
  return "";
}

}  // namespace

double processCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

BareRun streamFrames(const devgw::CertAuthority& ca, Sender sender, const std::function<bool(std::string&)>& produce,
                     const std::function<bool(std::string_view, std::string&)>& consume) {
  BareRun run;
  ssl::context serverTls(ssl::context::tls_server);
  ssl::context clientTls(ssl::context::tls_client);
  if (run.error = configure(ca, serverTls, clientTls); !run.error.empty()) return run;

  // Both ends are connected before either thread starts, so that a failure on one side closes its
  // socket and the other side's next call fails instead of waiting.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::ip::tcp::socket clientSocket(io), serverSocket(io);
  error_code ec;
  asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  if (!acceptor.open(loopback.protocol(), ec) && !acceptor.bind(loopback, ec) && !acceptor.listen(1, ec) &&
      !clientSocket.connect(acceptor.local_endpoint(), ec) && !acceptor.accept(serverSocket, ec)) {
    clientSocket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) serverSocket.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  if (ec) {
    run.error = "connect over loopback: " + ec.message();
    return run;
  }

  std::pair<Clock::time_point, double> start;
  auto serverEnd = std::async(std::launch::async, [&]() -> std::string {
    try {
      Ws ws(std::move(serverSocket), serverTls);
      ws.next_layer().handshake(ssl::stream_base::server);
      ws.read_message_max(kServerMessageLimit);
      ws.auto_fragment(false);  // whole messages, as the gateway ends send them
      ws.accept();
      ws.text(true);
      if (sender == Sender::kClient) return receiveAll(ws, consume);
      start = sendAll(ws, produce, run.frames);
      return "";
    } catch (const std::exception& e) {
      return std::string("server end: ") + e.what();
    }
  });
  std::string clientSaw;
  try {
    Ws ws(std::move(clientSocket), clientTls);
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.read_message_max(transport::kMaxInboundMessage);
    ws.write_buffer_bytes(transport::kWebSocketWriteBuffer);
    ws.handshake("127.0.0.1", "/");
    ws.text(true);
    if (sender == Sender::kServer) {
      clientSaw = receiveAll(ws, consume);
    } else {
      start = sendAll(ws, produce, run.frames);
    }
  } catch (const std::exception& e) {
    clientSaw = std::string("client end: ") + e.what();
  }
  std::string serverSaw = serverEnd.get();
  run.took = Clock::now() - start.first;
  run.cpuSeconds = processCpuSeconds() - start.second;
  run.error = clientSaw.empty() || serverSaw.empty() ? clientSaw + serverSaw : clientSaw + "; " + serverSaw;
  return run;
}

}  // namespace kelto::bench
