// The kelto-agent program's remote desktop against the development gateway, without a viewer: the
// offer and its candidates arrive as signal frames, and what goes wrong on the agent's side (bad
// signals, a display that goes away) is logged while the agent keeps serving.
#include <gtest/gtest.h>

#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/xvfb.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class RemoteAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_->display().empty()) << xvfb_->why();
    ASSERT_TRUE(base::writeFile(gw_.dir().path("gateway-ca.pem"), gw_.gateway().caPem(), 0644));
    auto token = gw_.gateway().tokens().create();
    std::map<std::string, std::string> env = {{"KELTO_ENROLL_URL", gw_.gateway().url()},
                                              {"KELTO_GATEWAY_URL", gw_.gateway().connectUrl()},
                                              {"KELTO_ENROLL_TOKEN", token.value_or("")},
                                              {"KELTO_STATE_DIR", gw_.dir().path("state")},
                                              {"KELTO_GATEWAY_CA", gw_.dir().path("gateway-ca.pem")},
                                              {"DISPLAY", xvfb_->display()},
                                              {"INVOCATION_ID", ""}};
    agent_ = std::make_unique<ChildProcess>(KELTO_AGENT_PROGRAM, std::vector<std::string>{}, env,
                                            gw_.dir().path("agent.log"));
    conn_ = gw_.gateway().awaitAgent(30s);
    ASSERT_TRUE(conn_) << agent_->log();
  }

  // The payload of the next signal frame of session id.
  std::optional<base::Json> nextSignal(const std::string& id) {
    for (;;) {
      auto frame = conn_->awaitFrame({"signal"}, 15s);
      if (!frame) return std::nullopt;
      auto parsed = base::Json::parse(*frame);
      if (parsed["sessionId"] == id) return parsed["signal"];
    }
  }

  // The agent still serves: a job is answered.
  void expectJobsAnswered(const std::string& jobId) {
    ASSERT_TRUE(conn_->send(base::dumpJson({{"type", "job"}, {"jobId", jobId}, {"command", "echo alive"}})));
    auto result = conn_->awaitFrame({"job_result"}, 15s);
    ASSERT_TRUE(result) << agent_->log();
    EXPECT_EQ(base::Json::parse(*result)["exitCode"], 0) << *result;
  }

  std::unique_ptr<testing::Xvfb> xvfb_ = std::make_unique<testing::Xvfb>(640, 480);
  testing::GatewayFixture gw_;
  std::unique_ptr<ChildProcess> agent_;
  std::shared_ptr<devgw::AgentConnection> conn_;
};

TEST_F(RemoteAgent, MalformedSignalsAreLoggedAndTheSessionGoesOn) {
  ASSERT_TRUE(conn_->send(R"({"type":"session_start","sessionId":"d1","iceServers":[]})"));
  auto offer = nextSignal("d1");
  ASSERT_TRUE(offer) << agent_->log();
  EXPECT_EQ((*offer)["kind"], "offer");
  auto ice = nextSignal("d1");
  ASSERT_TRUE(ice) << agent_->log();
  EXPECT_EQ((*ice)["kind"], "ice");

  for (const char* signal : {R"("text")", R"({"kind":"answer","sdp":"nonsense"})", R"({"kind":"ice","candidate":[]})",
                             R"({"kind":"answer","sdp":{"deep":[[[[]]]]}})"}) {
    ASSERT_TRUE(conn_->send(std::string(R"({"type":"signal","sessionId":"d1","signal":)") + signal + "}"));
  }
  ASSERT_TRUE(conn_->send(R"({"type":"signal","sessionId":"unknown","signal":{"kind":"answer","sdp":"v=0"}})"));
  ASSERT_TRUE(conn_->send(R"({"type":"session_stop","sessionId":"unknown"})"));
  expectJobsAnswered("j1");
  EXPECT_TRUE(agent_->awaitLog("kelto-agent: remote session \"d1\": signal \"answer\" ignored:", 5s)) << agent_->log();
  EXPECT_EQ(agent_->log().find("\"unknown\""), std::string::npos) << "an unknown session is not worth a line";
  ASSERT_TRUE(conn_->send(R"({"type":"session_stop","sessionId":"d1"})"));
  expectJobsAnswered("j2");
}

TEST_F(RemoteAgent, ADisplayThatGoesAwayIsLoggedAndNeverStopsTheAgent) {
  ASSERT_TRUE(conn_->send(R"({"type":"session_start","sessionId":"d1"})"));
  ASSERT_TRUE(nextSignal("d1")) << agent_->log();
  ASSERT_TRUE(agent_->awaitLog("kelto-agent: capture loop started (640x480 @ 30 fps)", 15s)) << agent_->log();

  xvfb_.reset();
  EXPECT_TRUE(agent_->awaitLog("kelto-agent: capture failed: ", 15s) ||
              agent_->awaitLog("kelto-agent: remote stream ended: ", 1s))
      << agent_->log();
  expectJobsAnswered("j1");

  // A new session finds no display at all.
  ASSERT_TRUE(conn_->send(R"({"type":"session_start","sessionId":"d2"})"));
  auto offer = nextSignal("d2");
  ASSERT_TRUE(offer) << agent_->log();
  EXPECT_EQ((*offer)["kind"], "offer");
  EXPECT_TRUE(agent_->awaitLog("kelto-agent: remote stream ended: no capturable display (0x0)", 15s)) << agent_->log();
  ASSERT_TRUE(conn_->send(R"({"type":"session_stop","sessionId":"d1"})"));
  ASSERT_TRUE(conn_->send(R"({"type":"session_stop","sessionId":"d2"})"));
  expectJobsAnswered("j2");
  EXPECT_FALSE(agent_->wait(0ms)) << "the agent still runs";
}

}  // namespace
}  // namespace kelto
