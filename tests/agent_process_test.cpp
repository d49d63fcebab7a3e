// The kelto-agent program end to end: enrollment, session, reconnect and stop, against the
// development gateway.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

class AgentProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::writeFile(gw_.dir().path("gateway-ca.pem"), gw_.gateway().caPem(), 0644));
  }
  std::map<std::string, std::string> env() {
    auto token = gw_.gateway().tokens().create();
    return {{"KELTO_ENROLL_URL", gw_.gateway().url()},
            {"KELTO_GATEWAY_URL", gw_.gateway().connectUrl()},
            {"KELTO_ENROLL_TOKEN", token.value_or("")},
            {"KELTO_STATE_DIR", gw_.dir().path("state")},
            {"KELTO_GATEWAY_CA", gw_.dir().path("gateway-ca.pem")},
            {"KELTO_HEARTBEAT_SECONDS", ""},
            {"KELTO_ROLE", ""},
            {"KELTO_WATCHDOG_VERSION", ""},
            {"INVOCATION_ID", ""}};
  }
  std::unique_ptr<ChildProcess> start(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    return std::make_unique<ChildProcess>(KELTO_AGENT_PROGRAM, args, env, gw_.dir().path("agent.log"));
  }

  testing::GatewayFixture gw_;
};

TEST_F(AgentProgram, EnrollsConnectsAndStopsCleanlyOnInterrupt) {
  auto e = env();
  e["KELTO_ROLE"] = "candidate";
  e["KELTO_WATCHDOG_VERSION"] = "0.9.1";
  auto agent = start(e, {"-heartbeat-seconds", "1"});
  auto conn = gw_.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();
  auto auth = *base::parseJsonObject(conn->authResponse());
  EXPECT_EQ(auth["role"], "candidate");
  EXPECT_EQ(auth["version"], "1.2.0");
  EXPECT_EQ(auth["watchdogVersion"], "0.9.1");
  ASSERT_TRUE(conn->awaitFrame({"heartbeat"}, 10s));
  ASSERT_TRUE(conn->awaitFrame({"heartbeat"}, 10s)) << "the next one follows the 1-second interval";

  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0);
  auto closed = conn->awaitClosed(10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  EXPECT_EQ(closed->reason, "agent shutdown");
  std::string log = agent->log();
  EXPECT_NE(log.find("kelto-agent: enrolled as device "), std::string::npos) << log;
  EXPECT_NE(log.find("kelto-agent: connecting to " + gw_.gateway().connectUrl() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("kelto-agent: shutting down\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(gw_.dir().path("state/agent.log"))) << "console mode logs to stderr";
}

TEST_F(AgentProgram, UpdateWithoutAWatchdogIsLoggedAndTheSessionGoesOn) {
  auto e = env();
  std::string socket = gw_.dir().path("run/watchdog.sock");
  e["KELTO_CONTROL_SOCKET"] = socket;
  auto agent = start(e);
  auto conn = gw_.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();
  conn->send(R"({"type":"update","version":"2.0.0","url":"https://releases.example/a","sha256":"ab"})");
  conn->send(R"({"type":"job","jobId":"after"})");
  EXPECT_TRUE(agent->awaitLog(
      "kelto-agent: relay stage-update to watchdog: dial unix " + socket + ": connect: no such file or directory\n", 10s))
      << agent->log();
  EXPECT_TRUE(conn->awaitFrame({"job_result"}, 10s)) << "later frames are still served";
}

TEST_F(AgentProgram, ReconnectsWithGrowingDelaysAfterTheGatewayCloses) {
  auto agent = start(env());
  for (const char* delay : {"1s", "2s"}) {
    auto conn = gw_.gateway().awaitAgent(30s);
    ASSERT_TRUE(conn) << agent->log();
    EXPECT_EQ((*base::parseJsonObject(conn->authResponse()))["role"], "incumbent");
    conn->close(1001, "gateway restarting");
    EXPECT_TRUE(agent->awaitLog(std::string("kelto-agent: session ended (context canceled); reconnecting in ") +
                                    delay + "\n",
                                10s))
        << agent->log();
  }
  ASSERT_TRUE(gw_.gateway().awaitAgent(30s)) << "connected a third time";
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(20s), 0);
}

TEST_F(AgentProgram, StopEndsTheWaitBetweenAttemptsAtOnce) {
  auto e = env();
  e["KELTO_GATEWAY_URL"] = "wss://127.0.0.1:1/agent/connect";
  auto agent = start(e);
  ASSERT_TRUE(agent->awaitLog("reconnecting in 2s", 30s)) << agent->log();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(3s), 0) << "a 2-second wait is cut short";
  EXPECT_NE(agent->log().find("kelto-agent: session ended (dial gateway: "), std::string::npos);
}

TEST_F(AgentProgram, AStuckUploadHoldsNeitherTheReconnectNorTheStop) {
  std::string fifo = gw_.dir().path("nobody-reads");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto agent = start(env());
  auto conn = gw_.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();
  // More than a pipe holds, to a pipe nobody reads: the write never returns.
  conn->send(R"({"type":"fs_write","opId":"w","path":")" + fifo + R"("})");
  conn->send(R"({"type":"fs_chunk","opId":"w","data":")" + base::base64Encode(std::string(256 * 1024, 'x')) + R"("})");
  conn->close(1001, "gateway restarting");
  ASSERT_TRUE(gw_.gateway().awaitAgent(30s)) << "reconnected\n" << agent->log();
  agent->signal(SIGINT);
  EXPECT_EQ(agent->wait(20s), 0) << agent->log();
}

TEST_F(AgentProgram, AThreadLimitFailsRequestsNotTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as an unprivileged user under a process limit";
  // Root is exempt from the process limit, so the agent runs as nobody, which owns its state.
  constexpr uid_t kNobody = 65534;
  std::filesystem::permissions(gw_.dir().path(), std::filesystem::perms(0755));
  std::filesystem::create_directory(gw_.dir().path("state"));
  ASSERT_EQ(::chown(gw_.dir().path("state").c_str(), kNobody, kNobody), 0);
  auto agent = std::make_unique<ChildProcess>(
      "/usr/bin/prlimit",
      std::vector<std::string>{"--nproc=16:16", "--", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                               "--clear-groups", "--", KELTO_AGENT_PROGRAM},
      env(), gw_.dir().path("agent.log"));
  auto conn = gw_.gateway().awaitAgent(30s);
  ASSERT_TRUE(conn) << agent->log();

  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    conn->send(R"({"type":"job","jobId":"j)" + std::to_string(i) + R"(","command":"sleep 3"})");
  }
  int answered = 0, refused = 0;
  while (answered < kJobs) {
    auto result = conn->awaitFrame({"job_result"}, 30s);
    ASSERT_TRUE(result) << answered << " of " << kJobs << " jobs answered\n" << agent->log();
    ++answered;
    if ((*base::parseJsonObject(*result))["exitCode"] == -1) ++refused;
  }
  EXPECT_GT(refused, 0) << "the limit was never reached";
  EXPECT_FALSE(agent->wait(0ms)) << "the agent died: " << agent->log();

  // Once the sleeps are over, jobs run again on the same session.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool ran = false;
  for (int i = 0; !ran && std::chrono::steady_clock::now() < deadline; ++i) {
    conn->send(R"({"type":"job","jobId":"again)" + std::to_string(i) + R"(","command":"true"})");
    auto result = conn->awaitFrame({"job_result"}, 10s);
    ran = result && (*base::parseJsonObject(*result))["exitCode"] == 0;
  }
  EXPECT_TRUE(ran) << agent->log();
}

TEST_F(AgentProgram, FatalSettingsEndTheProcess) {
  struct Case {
    std::map<std::string, std::string> change;
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{{"KELTO_GATEWAY_URL", ""}}, {}, 1, "kelto-agent: -gateway-url (or KELTO_GATEWAY_URL) is required\n"},
      {{}, {"-gateway-url="}, 1, "kelto-agent: -gateway-url (or KELTO_GATEWAY_URL) is required\n"},
      {{{"KELTO_ENROLL_TOKEN", ""}}, {}, 1,
       "kelto-agent: identity: no stored identity and no -enroll-url/-token to enroll with\n"},
      {{{"KELTO_GATEWAY_CA", "/nonexistent/ca.pem"}}, {}, 1,
       "kelto-agent: read gateway CA: open /nonexistent/ca.pem: no such file or directory\n"},
      {{}, {"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of kelto-agent:"},
  };
  for (const auto& c : cases) {
    auto e = env();
    for (const auto& [k, v] : c.change) e[k] = v;
    std::filesystem::remove(gw_.dir().path("agent.log"));
    auto agent = start(e, c.args);
    EXPECT_EQ(agent->wait(30s), c.status) << c.text;
    EXPECT_NE(agent->log().find(c.text), std::string::npos) << agent->log();
  }
}

}  // namespace
}  // namespace kelto
