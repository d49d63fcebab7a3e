#include "config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace kelto::agent {
namespace {

// What -h writes, read from a child process since it ends the process.
std::string helpText() {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    loadConfig({"-h"});
    ::_exit(3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"KELTO_ENROLL_URL", "KELTO_GATEWAY_URL", "KELTO_ENROLL_TOKEN",
                                          "KELTO_STATE_DIR", "KELTO_GATEWAY_CA", "KELTO_HEARTBEAT_SECONDS"};
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(ConfigTest, DefaultsEnvironmentAndFlagsInOrderOfPrecedence) {
  Config defaults = loadConfig({});
  EXPECT_EQ(defaults.stateDir, "./kelto-state");
  EXPECT_EQ(defaults.gatewayURL, "");
  EXPECT_EQ(defaults.heartbeat, std::chrono::seconds(10));

  ::setenv("KELTO_GATEWAY_URL", "wss://env/agent/connect", 1);
  ::setenv("KELTO_STATE_DIR", "/var/lib/kelto/state", 1);
  ::setenv("KELTO_ENROLL_TOKEN", "", 1);
  Config cfg = loadConfig({"-gateway-url", "wss://flag/agent/connect", "--heartbeat-seconds=0", "extra",
                           "-state-dir", "ignored"});
  EXPECT_EQ(cfg.gatewayURL, "wss://flag/agent/connect");
  EXPECT_EQ(cfg.stateDir, "/var/lib/kelto/state") << "flags after a non-flag argument are not parsed";
  EXPECT_EQ(cfg.token, "") << "an empty variable counts as unset";
  EXPECT_EQ(cfg.heartbeat, std::chrono::seconds(0));
}

TEST_F(ConfigTest, HeartbeatVariableIsScannedForALeadingInteger) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {{" 30", 30}, {"30s", 30}, {"abc", 10}, {"-5", -5}, {"", 10}, {"+7", 7},
               {"99999999999999999999", 10}, {"-", 10}};
  for (const auto& c : cases) {
    ::setenv("KELTO_HEARTBEAT_SECONDS", c.value, 1);
    EXPECT_EQ(envInt("KELTO_HEARTBEAT_SECONDS", 10), c.want) << '"' << c.value << '"';
    EXPECT_EQ(loadConfig({}).heartbeat.count(), c.want) << '"' << c.value << '"';
  }
}

TEST_F(ConfigTest, BadFlagsExitWithUsageThatHidesTheToken) {
  ::setenv("KELTO_ENROLL_TOKEN", "tok-SECRET-123", 1);
  EXPECT_EXIT(loadConfig({"-no-such-flag"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -no-such-flag\nUsage of kelto-agent:");
  EXPECT_EXIT(loadConfig({"-heartbeat-seconds", "ten"}), ::testing::ExitedWithCode(2),
              "invalid value \"ten\" for flag -heartbeat-seconds");
  EXPECT_EXIT(loadConfig({"-h"}), ::testing::ExitedWithCode(0),
              "one-time enrollment token \\(only needed on first run\\)\n");
  EXPECT_EQ(helpText().find("tok-SECRET-123"), std::string::npos);
}

}  // namespace
}  // namespace kelto::agent
