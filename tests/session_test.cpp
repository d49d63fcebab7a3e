// The gateway session end to end: the agent's session loop against the development gateway over
// real TLS on 127.0.0.1.
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/gateway_fixture.h"
#include "transport/outbound.h"
#include "transport/session.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::GatewayFixture;

// transport::run on a thread of its own, with a context the test can cancel.
class RunningSession {
 public:
  explicit RunningSession(transport::Config cfg)
      : ctx_(base::Context::background()->withCancel()),
        result_(std::async(std::launch::async, [ctx = ctx_, cfg = std::move(cfg)] {
          return transport::run(ctx, cfg).message();
        })) {}
  ~RunningSession() { ctx_->cancel(); }

  void stop() { ctx_->cancel(); }
  // Why run() returned, or "still running" at the time-out.
  std::string awaitResult(std::chrono::milliseconds timeout) {
    if (result_.wait_for(timeout) != std::future_status::ready) return "still running";
    return result_.get();
  }

 private:
  base::ContextPtr ctx_;
  std::future<std::string> result_;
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
