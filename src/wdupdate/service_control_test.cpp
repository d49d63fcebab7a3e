#include "wdupdate/service_control.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"
#include "wdupdate/command.h"
#include "wdupdate/systemctl_stand_in.h"
#include "wdupdate/systemd.h"

namespace kelto::wdupdate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::SystemctlStandIn;

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unitDir_ = tmp_.path("unit dir");
    env_.set("KELTO_UNIT_DIR", unitDir_);
    env_.set("KELTO_SYSTEMCTL", standIn_.program());
  }

  // The time-out and poll interval shortened so that the waits show in milliseconds.
  std::unique_ptr<ServiceControl> control(std::chrono::nanoseconds stopTimeout = 30s) {
    return newServiceControl("kelto-watchdog", ServiceTimings{stopTimeout, 10ms});
  }

  std::size_t isActiveCalls() const {
    std::size_t n = 0;
    for (const auto& call : standIn_.calls()) n += call == "is-active kelto-watchdog.service";
    return n;
  }

  kelto::testing::TempDir tmp_;
  ScopedEnv env_;
  std::string unitDir_;
  SystemctlStandIn standIn_{tmp_.path("bin")};
};

TEST_F(ServiceControlTest, RepointWritesTheDropInAndReloads) {
  auto sc = control();
  ASSERT_TRUE(sc->repoint("/var/lib/kelto/bin/watchdog/B/kelto-watchdog").has_value());
  ASSERT_TRUE(sc->repoint("/opt/kelto 2/bin/watchdog/A/kelto-watchdog").has_value());
  EXPECT_EQ(*base::readFile(unitDir_ + "/kelto-watchdog.service.d/slot.conf"),
            "[Service]\nExecStart=\nExecStart=\"/opt/kelto 2/bin/watchdog/A/kelto-watchdog\"\n");
  EXPECT_EQ(standIn_.calls(), (std::vector<std::string>{"daemon-reload", "daemon-reload"}));

  auto refused = sc->repoint("/opt/it's/kelto-watchdog");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("systemd cannot start a program")) << refused.error().message();
  EXPECT_NE(base::readFile(unitDir_ + "/kelto-watchdog.service.d/slot.conf")->find("kelto 2"), std::string::npos);

  standIn_.failVerb("daemon-reload", "Access denied\n");
  auto reload = sc->repoint("/opt/kelto/A/kelto-watchdog");
  ASSERT_FALSE(reload.has_value());
  EXPECT_EQ(reload.error().message(), standIn_.program() + " daemon-reload: exit status 1: Access denied");
}

// systemd's own parser, offline: the program a drop-in names must be the file that was meant, blanks,
// '$' and '%' in its path included.
TEST_F(ServiceControlTest, SystemdReadsTheDropInAsTheProgramMeant) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
  std::string program = tmp_.path("my kelto $PATH/100%/kelto-watchdog");
  ASSERT_TRUE(base::makeDirs(base::dirOf(program), 0755).has_value());
  ASSERT_TRUE(base::writeFile(program, "#!/bin/sh\n", 0755).has_value());
  ASSERT_TRUE(control()->repoint(program).has_value());
  ASSERT_TRUE(base::writeFile(unitDir_ + "/kelto-watchdog.service",
                              "[Unit]\nDescription=test\n[Service]\nExecStart=/nonexistent/kelto-watchdog\n", 0644)
                  .has_value());
  ScopedEnv env;
  env.set("SYSTEMD_UNIT_PATH", unitDir_ + ":");
  auto verify = [&] {
    return runCommand({"/usr/bin/systemd-analyze", "verify", "--man=no", unitDir_ + "/kelto-watchdog.service"});
  };
  auto ran = verify();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->exitCode, 0) << ran->output;

  // The check above would see a wrong program: it looks for the file.
  ASSERT_EQ(::unlink(program.c_str()), 0);
  ran = verify();
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(ran->exitCode, 0);
  EXPECT_NE(ran->output.find("Command " + program + " is not executable"), std::string::npos) << ran->output;
}

TEST_F(ServiceControlTest, RunningIsTrueOnlyForActive) {
  auto sc = control();
  for (auto [state, want] : std::vector<std::pair<std::string, bool>>{
           {"active", true}, {"activating", false}, {"deactivating", false}, {"inactive", false}, {"failed", false}}) {
    standIn_.playStates({state});
    auto up = sc->running();
    ASSERT_TRUE(up.has_value()) << up.error().message();
    EXPECT_EQ(*up, want) << state;
  }
  env_.set("KELTO_SYSTEMCTL", tmp_.path("missing"));
  auto up = sc->running();
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(),
            "query service kelto-watchdog: fork/exec " + tmp_.path("missing") + ": no such file or directory");
}

TEST_F(ServiceControlTest, StopOfAStoppedOrUnknownUnitReturnsAtOnce) {
  auto sc = control(5s);
  standIn_.playStates({"inactive"});
  ASSERT_TRUE(sc->stop().has_value());
  EXPECT_EQ(standIn_.calls(),
            (std::vector<std::string>{"stop --no-block kelto-watchdog.service", "is-active kelto-watchdog.service"}));

  // systemctl refuses to stop a unit it has not loaded.
  standIn_.clearCalls();
  standIn_.failVerb("stop", "Failed to stop kelto-watchdog.service: Unit kelto-watchdog.service not loaded.\n");
  ASSERT_TRUE(sc->stop().has_value());
  EXPECT_EQ(isActiveCalls(), 1u);

  standIn_.playStates({"active"});
  auto refused = sc->stop();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "stop kelto-watchdog: " + standIn_.program() + " stop --no-block kelto-watchdog.service: exit status 1: "
            "Failed to stop kelto-watchdog.service: Unit kelto-watchdog.service not loaded.");
}

TEST_F(ServiceControlTest, StopWaitsForASlowUnitAndGivesUpOnOneThatNeverStops) {
  auto sc = control(5s);
  standIn_.playStates({"active", "deactivating", "deactivating", "deactivating", "failed"});
  ASSERT_TRUE(sc->stop().has_value());
  EXPECT_EQ(isActiveCalls(), 5u);

  standIn_.clearCalls();
  standIn_.playStates({"deactivating"});
  auto quick = control(200ms);
  auto start = Clock::now();
  auto stuck = quick->stop();
  auto took = Clock::now() - start;
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "service kelto-watchdog did not reach state 1 within 200ms (last 3)");
  EXPECT_GE(took, 200ms);

  standIn_.playStates({"reloading"});
  stuck = quick->stop();
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "service kelto-watchdog did not reach state 1 within 200ms (last 0)");
  standIn_.playStates({"active"});
  stuck = quick->stop();
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message(), "service kelto-watchdog did not reach state 1 within 200ms (last 4)");
}

TEST_F(ServiceControlTest, StartAsksWithoutWaitingAndReportsARefusal) {
  auto sc = control();
  ASSERT_TRUE(sc->start().has_value());
  EXPECT_EQ(standIn_.calls(), std::vector<std::string>{"start --no-block kelto-watchdog.service"});

  standIn_.failVerb("start", "Failed to start kelto-watchdog.service: Unit is masked.\n");
  auto refused = sc->start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "start kelto-watchdog: " + standIn_.program() +
                                           " start --no-block kelto-watchdog.service: exit status 1: "
                                           "Failed to start kelto-watchdog.service: Unit is masked.");
}

TEST_F(ServiceControlTest, WaitRunningStableNeedsAnUnbrokenRun) {
  auto sc = control();
  standIn_.playStates({"activating", "activating", "active"});
  auto start = Clock::now();
  ASSERT_TRUE(sc->waitRunningStable(150ms, 5s).has_value());
  EXPECT_GE(Clock::now() - start, 150ms);

  // Up, down, up, down: the clock starts over at each start, so however slowly the answers come,
  // no run is ever long enough.
  standIn_.playStates({"active", "inactive"}, /*cycle=*/true);
  start = Clock::now();
  auto flapping = sc->waitRunningStable(1ms, 1s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(flapping.has_value());
  EXPECT_EQ(flapping.error().message(), "service kelto-watchdog did not stay Running for 1ms within 1s");
  EXPECT_GE(took, 1s);

  standIn_.playStates({"inactive"});
  auto down = sc->waitRunningStable(8s, 100ms);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "service kelto-watchdog did not stay Running for 8s within 100ms");

  env_.set("KELTO_SYSTEMCTL", tmp_.path("missing"));
  auto broken = sc->waitRunningStable(1s, 1s);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("query service kelto-watchdog: fork/exec "));
}

}  // namespace
}  // namespace kelto::wdupdate
