// The gateway session end to end: the agent's session loop against the development gateway over
// real TLS on 127.0.0.1.
#include <condition_variable>
#include <future>
#include <thread>
#include <utility>  // before Asio's awaitable, which needs std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/gateway_fixture.h"
#include "transport/inbound.h"
#include "transport/outbound.h"
#include "transport/session.h"
#include "support/running_session.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::GatewayFixture;

using testing::RunningSession;

// A gateway end on 127.0.0.1 that goes only as far as a test needs: a plain WebSocket gateway that
// authenticates the agent without checking it and keeps its first frame, or a TLS listener that takes
// the WebSocket upgrade request and never answers it.
class BareGateway {
 public:
  enum class Mode { PlainWebSocket, TlsSilentUpgrade };

  BareGateway(Mode mode, const devgw::CertAuthority& ca) : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    namespace asio = boost::asio;
    if (mode == Mode::TlsSilentUpgrade) {
      auto server = ca.issueServerCert();
      if (!server) throw std::runtime_error(server.error().message());
      tls_.use_certificate_chain(asio::buffer(server->certPem));
      tls_.use_private_key(asio::buffer(server->keyPem), asio::ssl::context::pem);
    }
    asio::co_spawn(io_, mode == Mode::PlainWebSocket ? servePlain() : serveSilentUpgrade(),
                   [](std::exception_ptr) {});
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~BareGateway() { io_.stop(); }

  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/agent/connect";
  }
  // The upgrade request's target, the auth_response and the first frame after it, once they came.
  std::optional<std::vector<std::string>> awaitSeen(std::chrono::milliseconds timeout) {
    auto f = seen_.get_future();
    if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  boost::asio::awaitable<void> servePlain() {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    websocket::stream<asio::ip::tcp::socket> ws(co_await acceptor_.async_accept(asio::use_awaitable));
    boost::beast::http::request<boost::beast::http::empty_body> upgrade;
    boost::beast::flat_buffer buffer;
    co_await boost::beast::http::async_read(ws.next_layer(), buffer, upgrade, asio::use_awaitable);
    co_await ws.async_accept(upgrade, asio::use_awaitable);
    std::vector<std::string> seen{std::string(upgrade.target())};
    ws.text(true);
    co_await ws.async_write(asio::buffer(std::string(R"({"type":"auth_challenge","nonce":"n1"})")), asio::use_awaitable);
    for (const char* answer : {R"({"type":"auth_ok"})", ""}) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      seen.push_back(boost::beast::buffers_to_string(buffer.data()));
      if (*answer) co_await ws.async_write(asio::buffer(std::string(answer)), asio::use_awaitable);
    }
    seen_.set_value(seen);
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  }

  boost::asio::awaitable<void> serveSilentUpgrade() {
    namespace asio = boost::asio;
    asio::ssl::stream<asio::ip::tcp::socket> tls(co_await acceptor_.async_accept(asio::use_awaitable), tls_);
    co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      request.append(chunk, co_await tls.async_read_some(asio::buffer(chunk), asio::use_awaitable));
    }
    seen_.set_value({request.substr(0, request.find("\r\n"))});
    // Say nothing; the read ends when the agent gives up on the connection.
    co_await tls.async_read_some(asio::buffer(chunk), asio::use_awaitable);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  std::promise<std::vector<std::string>> seen_;
  std::jthread thread_;
};

class Session : public ::testing::Test {
 protected:
  GatewayFixture gw_;
  testing::ClientIdentity identity_ = gw_.issueIdentity("agent-1");
};

TEST_F(Session, HeartbeatsStartAtOnceAndFollowTheInterval) {
  auto cfg = gw_.sessionConfig(identity_);
  cfg.heartbeatInterval = 100ms;
  cfg.role = "candidate";
  cfg.version = "1.2.0";
  RunningSession session(cfg);
  auto agent = gw_.gateway().awaitAgent(10s);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->commonName(), "agent-1");
  auto auth = base::parseJsonObject(agent->authResponse());
  ASSERT_TRUE(auth);
  std::vector<std::string> keys;
  for (auto it = auth->begin(); it != auth->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "cert", "sig", "role", "version"}))
      << "an empty watchdog version is left out";
  EXPECT_EQ((*auth)["role"], "candidate");
  EXPECT_EQ((*auth)["cert"], identity_.certPEM);
  EXPECT_EQ((*auth)["sig"].get<std::string>().size(), 344u);

  for (int i = 0; i < 3; ++i) {
    auto beat = agent->awaitFrame({"heartbeat"}, 10s);
    ASSERT_TRUE(beat) << "heartbeat " << i;
    auto metrics = (*base::parseJsonObject(*beat))["metrics"];
    EXPECT_TRUE(metrics.is_object());
    EXPECT_TRUE(metrics["disks"].is_array());
  }
  session.stop();
  EXPECT_EQ(session.awaitResult(20s), "context canceled");
  auto closed = agent->awaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "agent shutdown");
}

TEST_F(Session, AuthenticationFailures) {
  struct Case {
    devgw::AuthScript script;
    std::string want;
  } cases[] = {
      {devgw::AuthScript::EmptyNonce,
       R"(authenticate: expected auth_challenge, got "{\"type\":\"auth_challenge\",\"nonce\":\"\"}")"},
      {devgw::AuthScript::WrongFirstFrame, R"(authenticate: expected auth_challenge, got "{\"type\":\"auth_ok\"}")"},
      {devgw::AuthScript::Reject, R"(authenticate: auth rejected: "{\"type\":\"auth_error\",\"error\":\"denied\"}")"},
  };
  for (const auto& c : cases) {
    gw_.gateway().setAuthScript(c.script);
    RunningSession session(gw_.sessionConfig(identity_));
    EXPECT_EQ(session.awaitResult(30s), c.want);
  }
}

TEST_F(Session, SilentGatewayFailsAtTheAuthenticationDeadline) {
  gw_.gateway().setAuthScript(devgw::AuthScript::Silence);
  RunningSession session(gw_.sessionConfig(identity_));
  EXPECT_EQ(session.awaitResult(60s), "authenticate: read challenge: context deadline exceeded");
}

TEST_F(Session, EllipticCurveKeyPassesTlsButCannotSignTheChallenge) {
  RunningSession session(gw_.sessionConfig(gw_.issueIdentity("agent-ec", true)));
  EXPECT_EQ(session.awaitResult(30s), "authenticate: client key is not RSA");
}

TEST_F(Session, GatewayCertificateFromAnotherAuthorityIsRefusedAtTheDial) {
  GatewayFixture other;
  auto cfg = gw_.sessionConfig(identity_);
  cfg.gatewayCAPEM = other.gateway().caPem();
  RunningSession session(cfg);
  std::string result = session.awaitResult(30s);
  EXPECT_EQ(result.rfind("dial gateway: ", 0), 0u) << result;
  EXPECT_NE(result.find("certificate verify failed"), std::string::npos) << result;
}

TEST_F(Session, TlsSettingsErrorsComeBeforeAnyDial) {
  auto cfg = gw_.sessionConfig(identity_);
  cfg.gatewayCAPEM = "not a certificate";
  EXPECT_EQ(transport::run(base::Context::background(), cfg).message(), "gateway CA PEM is not a valid certificate");
  cfg = gw_.sessionConfig(identity_);
  cfg.clientKeyPEM = gw_.issueIdentity("other").keyPEM;
  EXPECT_EQ(transport::run(base::Context::background(), cfg).message().rfind("load client keypair: ", 0), 0u);
  EXPECT_EQ(gw_.gateway().failedAuthentications(), 0);
}

TEST_F(Session, JunkFramesAreDroppedAndBinaryFramesServed) {
  RunningSession session(gw_.sessionConfig(identity_));
  auto agent = gw_.gateway().awaitAgent(10s);
  ASSERT_TRUE(agent);
  agent->send(R"({"type":"no_such_type","jobId":"x"})");
  // 100,000 levels of nesting in 200 KB: dropped, not written back out by a recursive serialiser.
  agent->send(R"({"type":"no_such","signal":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  agent->send("this is not JSON");
  agent->send(R"({"type":"job","jobId":"j0","cols":"wide"})");  // wrong type drops the whole frame
  agent->sendBinary(R"({"type":"job","jobId":"j1","command":"true"})");
  auto result = agent->awaitFrame({"job_result"}, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"type":"job_result","jobId":"j1","exitCode":-1,"error":"agent has no job runner configured"})");
  EXPECT_EQ(session.awaitResult(0ms), "still running");
}

// A frame of exactly size bytes that the agent parses and ignores.
std::string paddedFrame(size_t size) {
  std::string head = R"({"type":"padding","data":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(Session, InboundMessagesUpToEightMebibytes) {
  RunningSession session(gw_.sessionConfig(identity_));
  auto agent = gw_.gateway().awaitAgent(10s);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->send(paddedFrame(transport::kMaxInboundMessage)));
  agent->send(R"({"type":"job","jobId":"after-8MiB"})");
  ASSERT_TRUE(agent->awaitFrame({"job_result"}, 10s)) << "a message of exactly 8 MiB is accepted";

  agent->send(paddedFrame(transport::kMaxInboundMessage + 1));
  EXPECT_EQ(session.awaitResult(20s), "context canceled");
  auto closed = agent->awaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000) << "the session's own close, as on every other way out";
  EXPECT_EQ(closed->reason, "agent shutdown");
}

TEST_F(Session, WsSchemeInAnyLetterCaseRunsThePlainSession) {
  for (const char* scheme : {"ws", "WS"}) {
    BareGateway plain(BareGateway::Mode::PlainWebSocket, gw_.gateway().ca());
    auto cfg = gw_.sessionConfig(identity_);
    cfg.url = plain.url(scheme);
    RunningSession session(cfg);
    auto seen = plain.awaitSeen(20s);
    ASSERT_TRUE(seen) << scheme << ": " << session.awaitResult(0ms);
    ASSERT_EQ(seen->size(), 3u);
    EXPECT_EQ((*seen)[0], "/agent/connect");
    EXPECT_EQ((*base::parseJsonObject((*seen)[1]))["cert"], identity_.certPEM);
    EXPECT_EQ((*base::parseJsonObject((*seen)[2]))["type"], "heartbeat");
    EXPECT_EQ(session.awaitResult(20s), "context canceled") << scheme;
  }
  auto cfg = gw_.sessionConfig(identity_);
  cfg.url = "http://127.0.0.1:1/agent/connect";
  EXPECT_EQ(transport::run(base::Context::background(), cfg).message(),
            R"(dial gateway: parse gateway URL "http://127.0.0.1:1/agent/connect": scheme must be wss or ws)");
}

TEST_F(Session, TheUpgradeHasWhatIsLeftOfTheDialDeadline) {
  BareGateway silent(BareGateway::Mode::TlsSilentUpgrade, gw_.gateway().ca());
  auto cfg = gw_.sessionConfig(identity_);
  cfg.url = silent.url("wss");
  RunningSession session(cfg);
  auto seen = silent.awaitSeen(20s);
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)[0], "GET /agent/connect HTTP/1.1");
  EXPECT_EQ(session.awaitResult(30s), "dial gateway: context deadline exceeded")
      << "the dial's own deadline ends an unanswered upgrade, not a shorter one of its own";
}

TEST_F(Session, GatewayCloseAndDroppedConnectionEndTheSession) {
  for (bool abrupt : {false, true}) {
    RunningSession session(gw_.sessionConfig(identity_));
    auto agent = gw_.gateway().awaitAgent(10s);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->awaitFrame({"heartbeat"}, 10s));
    if (abrupt) {
      agent->abort();
    } else {
      agent->close(1001, "going away");
    }
    EXPECT_EQ(session.awaitResult(20s), "context canceled") << (abrupt ? "abort" : "close");
  }
}

TEST_F(Session, SlowGatewayBackPressuresSendersWithoutLoss) {
  constexpr int kChunks = 400;  // 25 MiB: far more than the queue and the socket buffers hold
  std::atomic<int> emitted{0};
  auto cfg = gw_.sessionConfig(identity_);
  cfg.heartbeatInterval = 1h;
  cfg.runJob = [&](const base::ContextPtr&, const job::Request&, const std::function<void(const job::Chunk&)>& out) {
    for (int i = 0; i < kChunks; ++i) {
      out(job::Chunk{"stdout", std::to_string(i) + ":" + std::string(64 * 1024, 'y')});
      ++emitted;
    }
    return std::pair<int, std::optional<base::Error>>(0, std::nullopt);
  };
  RunningSession session(cfg);
  auto agent = gw_.gateway().awaitAgent(10s);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->awaitFrame({"heartbeat"}, 10s));
  agent->pauseReading(true);
  agent->send(R"({"type":"job","jobId":"big"})");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (emitted < 40 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  agent->pauseReading(false);

  for (int i = 0; i < kChunks; ++i) {
    auto frame = agent->awaitFrame({"job_output"}, 10s);
    ASSERT_TRUE(frame) << "chunk " << i;
    auto data = (*base::parseJsonObject(*frame))["data"].get<std::string>();
    ASSERT_EQ(data.substr(0, data.find(':')), std::to_string(i));
  }
  auto result = agent->awaitFrame({"job_result"}, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"type":"job_result","jobId":"big","exitCode":0})");
}

TEST_F(Session, JobCancelEndsOnlyTheNamedJob) {
  auto cfg = gw_.sessionConfig(identity_);
  cfg.heartbeatInterval = 1h;
  // Each job runs until its context ends, and says it has started.
  cfg.runJob = [](const base::ContextPtr& ctx, const job::Request&, const std::function<void(const job::Chunk&)>& out) {
    out(job::Chunk{"stdout", "started"});
    ctx->waitFor(60s);
    return std::pair<int, std::optional<base::Error>>(-1, ctx->err());
  };
  RunningSession session(cfg);
  auto agent = gw_.gateway().awaitAgent(10s);
  ASSERT_TRUE(agent);
  for (const char* id : {"a", "b"}) {
    agent->send(base::dumpJson(base::Json{{"type", "job"}, {"jobId", id}, {"command", "wait"}}));
    ASSERT_TRUE(agent->awaitFrame({"job_output"}, 10s)) << id;
  }
  agent->send(R"({"type":"job_cancel","jobId":"unknown"})");
  agent->send(R"({"type":"job_cancel","jobId":"a"})");
  auto result = agent->awaitFrame({"job_result"}, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, R"({"type":"job_result","jobId":"a","exitCode":-1,"error":"context canceled"})");
  EXPECT_FALSE(agent->awaitFrame({"job_result"}, 200ms)) << "job b runs on";
  agent->send(R"({"type":"job_cancel","jobId":"b"})");
  result = agent->awaitFrame({"job_result"}, 10s);
  ASSERT_TRUE(result);
  EXPECT_EQ((*base::parseJsonObject(*result))["jobId"], "b");
}

TEST(Inbound, CloseEndsTheWaitButHandsOutWhatArrivedBefore) {
  transport::Inbound in([] {});
  in.push("first");
  in.push("second");
  in.close();
  EXPECT_EQ(in.pop(), "first");
  EXPECT_EQ(in.pop(), "second");
  EXPECT_EQ(in.pop(), std::nullopt);

  transport::Inbound idle([] {});
  std::jthread closer([&] { idle.close(); });
  EXPECT_EQ(idle.pop(), std::nullopt) << "a waiting dispatcher is let go";
}

TEST(Outbound, WriterDrainingAFullQueueLetsEverySenderThrough) {
  // Senders are let go in batches, not per frame taken, and the writer is woken only when it found
  // nothing: no frame may be stranded either way.
  std::atomic<int> wakes{0};
  transport::Outbound out([&] { ++wakes; });
  constexpr int kSenders = 3, kEach = 200;
  std::vector<std::jthread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&out, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(out.send(std::to_string(s) + ":" + std::to_string(i)));
    });
  }
  std::vector<int> next(kSenders, 0);
  int taken = 0;
  int idle = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (taken < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
    auto frame = out.pop();
    if (!frame) {
      ++idle;
      std::this_thread::yield();
      continue;
    }
    int s = std::stoi(*frame);
    EXPECT_EQ(*frame, std::to_string(s) + ":" + std::to_string(next[s]++)) << "one sender's frames in order";
    ++taken;
  }
  out.close();  // at the time-out, senders still held are let go so that they can be joined
  EXPECT_EQ(taken, kSenders * kEach);
  EXPECT_LE(wakes.load(), idle) << "a wake only follows a pop that found nothing";
}

TEST(Outbound, FullQueueHoldsTheSenderUntilRoomOrTheEnd) {
  transport::Outbound out([] {});
  std::atomic<int> sent{0};
  std::promise<bool> last;
  std::jthread sender([&] {
    for (size_t i = 0; i < transport::Outbound::kCapacity; ++i) {
      out.send("frame");
      ++sent;
    }
    last.set_value(out.send("one too many"));
  });
  while (sent < static_cast<int>(transport::Outbound::kCapacity)) std::this_thread::yield();
  out.close();
  EXPECT_FALSE(last.get_future().get()) << "the sender waited for room, then the end dropped its frame";
  EXPECT_FALSE(out.pop());
  EXPECT_FALSE(out.send("after the end"));
}

}  // namespace
}  // namespace kelto
