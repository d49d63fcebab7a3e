// Gateway session throughput and footprint, each beside a peer measured in the same run:
//  - 64 KiB frames pushed through the session's send path over loopback TLS to a gateway's side that
//    drops them, against raw TLS writes of the same size over the same stack (Asio +
//    OpenSSL);
//  - the resident memory of a kelto-agent with a live idle session, against an idle
//    `openssl s_client` connection to the same gateway.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/allocator.h"
#include "base/file.h"
#include "support/process_memory.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/streaming_gateway.h"
#include "transport/session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace kelto;

constexpr size_t kFrame = 64 * 1024;
constexpr int kFrames = 4096;  // 256 MiB

double mbPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Raw TLS: one connection on loopback, the client writes, the server reads and discards.
double rawTlsThroughput(devgw::Gateway& gw) {
  auto server = gw.ca().issueServerCert();
  ssl::context serverCtx(ssl::context::tls_server);
  serverCtx.use_certificate_chain(asio::buffer(server->certPem));
  serverCtx.use_private_key(asio::buffer(server->keyPem), ssl::context::pem);
  ssl::context clientCtx(ssl::context::tls_client);
  clientCtx.add_certificate_authority(asio::buffer(gw.caPem()));
  clientCtx.set_verify_mode(ssl::verify_peer);

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acceptor.local_endpoint().port();
  std::future<size_t> received = std::async(std::launch::async, [&] {
    asio::io_context sio;
    ssl::stream<asio::ip::tcp::socket> s(sio, serverCtx);
    acceptor.accept(s.next_layer());
    s.handshake(ssl::stream_base::server);
    std::vector<char> buf(kFrame);
    size_t total = 0;
    boost::system::error_code ec;
    while (!ec) total += s.read_some(asio::buffer(buf), ec);
    return total;
  });
  ssl::stream<asio::ip::tcp::socket> c(io, clientCtx);
  c.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  c.handshake(ssl::stream_base::client);
  std::string frame(kFrame, 'y');
  auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) asio::write(c, asio::buffer(frame));
  boost::system::error_code ec;
  c.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  size_t total = received.get();
  return mbPerSecond(total, Clock::now() - start);
}

// The session: a job whose output is kFrames chunks of 64 KiB, each one frame through send. The
// gateway's side looks only for the job's result and keeps nothing, like the raw TLS reader.
double sessionThroughput(testing::GatewayFixture& fixture) {
  std::promise<void> finished;
  testing::StreamingGateway gateway(fixture.gateway().ca(), [&](std::string_view frame) {
    if (frame.starts_with(R"({"type":"job_result")")) finished.set_value();
  });
  auto cfg = fixture.sessionConfig(fixture.issueIdentity("bench"));
  cfg.url = gateway.connectUrl();
  cfg.heartbeatInterval = 1h;
  std::promise<Clock::time_point> started;
  cfg.runJob = [&](const base::ContextPtr&, const job::Request&, const std::function<void(const job::Chunk&)>& out) {
    job::Chunk chunk{"stdout", std::string(kFrame, 'y')};
    started.set_value(Clock::now());
    for (int i = 0; i < kFrames; ++i) out(chunk);
    return std::pair<int, std::optional<base::Error>>(0, std::nullopt);
  };
  auto ctx = base::Context::background()->withCancel();
  auto session = std::async(std::launch::async, [&] { return transport::run(ctx, cfg); });
  if (!gateway.awaitAgent(30s)) {
    std::printf("session throughput: the agent did not authenticate: %s\n", gateway.why().c_str());
    ctx->cancel();
    return 0;
  }
  gateway.send(R"({"type":"job","jobId":"bench"})");
  bool done = finished.get_future().wait_for(600s) == std::future_status::ready;
  auto elapsed = Clock::now() - started.get_future().get();
  ctx->cancel();
  session.get();
  if (!done) return 0;
  return mbPerSecond(kFrame * kFrames, elapsed);
}

using testing::residentKiB;

void idleMemory(testing::GatewayFixture& fixture) {
  auto& gw = fixture.gateway();
  std::string caFile = fixture.dir().path("ca.pem");
  (void)base::writeFile(caFile, gw.caPem(), 0644);
  testing::ChildProcess agent(KELTO_AGENT_PROGRAM, {},
                              {{"KELTO_ENROLL_URL", gw.url()},
                               {"KELTO_ENROLL_TOKEN", gw.tokens().create().value_or("")},
                               {"KELTO_GATEWAY_URL", gw.connectUrl()},
                               {"KELTO_GATEWAY_CA", caFile},
                               {"KELTO_STATE_DIR", fixture.dir().path("state")}},
                              fixture.dir().path("agent.log"));
  auto conn = gw.awaitAgent(30s);
  if (!conn || !conn->awaitFrame({"heartbeat"}, 30s)) {
    std::printf("idle memory: the agent did not connect\n%s", agent.log().c_str());
    return;
  }
  std::string hostPort = "127.0.0.1:" + std::to_string(gw.port());
  testing::ChildProcess peer("/usr/bin/openssl", {"s_client", "-quiet", "-ign_eof", "-connect", hostPort},
                             {}, fixture.dir().path("s_client.log"));
  peer.awaitLog("verify", 10s);
  long agentKiB = residentKiB(agent.pid());
  long peerKiB = residentKiB(peer.pid());
  std::printf("idle session resident memory: kelto-agent %ld KiB, openssl s_client %ld KiB (ratio %.2f)\n", agentKiB,
              peerKiB, peerKiB > 0 ? static_cast<double>(agentKiB) / peerKiB : 0.0);
}

}  // namespace

int main() {
  base::keepFreedMemoryForReuse();  // as the agent's main does; the session runs in this process
  testing::GatewayFixture fixture;
  double raw = rawTlsThroughput(fixture.gateway());
  double session = sessionThroughput(fixture);
  std::printf("64 KiB frames over loopback TLS: session send path %.0f MB/s, raw TLS writes %.0f MB/s (ratio %.2f)\n",
              session, raw, raw > 0 ? session / raw : 0.0);
  idleMemory(fixture);
  return 0;
}
