#include "wdupdate/command.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"
#include "wdupdate/systemctl_stand_in.h"

namespace kelto::wdupdate {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSubreaperRole = "KELTO_WDUPDATE_TEST_SUBREAPER";

template <class F>
bool eventually(F done) {
  auto deadline = Clock::now() + 5s;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(RunCommand, ReportsExitStatusAndOutputTogether) {
  struct Case {
    const char* script;
    int exitCode;
    const char* output;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; echo out2", 0, "out\nerr\nout2\n"},
      {"printf 'no newline'; exit 3", 3, "no newline"},
      {"kill -KILL $$", 128 + SIGKILL, ""},
      {"read line && echo \"read: $line\"", 1, ""},  // stdin is empty, not the caller's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto ran = runCommand({"sh", "-c", c.script});
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->exitCode, c.exitCode);
    EXPECT_EQ(ran->output, c.output);
  }

  auto checked = runChecked({"sh", "-c", "echo 'Unit not found.' >&2; exit 5"});
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(), "exit status 5: Unit not found.");
  EXPECT_EQ(*runChecked({"sh", "-c", "echo fine"}), "fine\n");
}

TEST(RunCommand, ProgramsThatCannotStart) {
  kelto::testing::TempDir tmp;
  std::string notExecutable = tmp.path("plain");
  ASSERT_TRUE(base::writeFile(notExecutable, "#!/bin/sh\n", 0644).has_value());
  struct Case {
    std::string program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kelto-no-such-program", "exec: \"kelto-no-such-program\": executable file not found in $PATH"},
      {tmp.path("missing"), "fork/exec " + tmp.path("missing") + ": no such file or directory"},
      {notExecutable, "fork/exec " + notExecutable + ": permission denied"},
      {"", "exec: no command"},
  };
  for (const auto& c : cases) {
    auto ran = runCommand({c.program});
    ASSERT_FALSE(ran.has_value()) << c.program;
    EXPECT_EQ(ran.error().message(), c.error);
    auto launched = launchDetached({c.program}, "kelto-test");
    ASSERT_FALSE(launched.has_value()) << c.program;
    EXPECT_EQ(launched.error().message(), c.error);
  }
  EXPECT_FALSE(runCommand({}).has_value());
}

TEST(RunCommand, ATimeOutKillsTheCommandAndWhatItStarted) {
  kelto::testing::TempDir tmp;
  std::string pidFile = tmp.path("pid");
  auto start = Clock::now();
  auto ran = runCommand({"sh", "-c", "sleep 60 & echo $! > '" + pidFile + "'; wait"}, 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().message(), "sh: timed out after 300ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  auto pid = base::readFile(pidFile);
  ASSERT_TRUE(pid.has_value());
  pid_t sleeper = std::atoi(pid->c_str());
  ASSERT_GT(sleeper, 0);
  // Killed with the command's process group; init reaps it.
  EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

TEST(RunCommand, DoesNotWaitForWhatOutlivesTheCommandAndBoundsItsOutput) {
  kelto::testing::TempDir tmp;
  std::string pidFile = tmp.path("pid");
  auto start = Clock::now();
  // The background sleeper keeps the output pipe open long after the command has ended.
  auto ran = runCommand({"sh", "-c", "sleep 60 & echo $! > '" + pidFile + "'; echo done"}, 30s);
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->output, "done\n");
  pid_t sleeper = std::atoi(base::readFile(pidFile).value_or("0").c_str());
  ASSERT_GT(sleeper, 0);
  ::kill(sleeper, SIGKILL);

  auto flood = runCommand({"sh", "-c", "head -c 1000000 /dev/zero; echo tail >&2"});
  ASSERT_TRUE(flood.has_value()) << flood.error().message();
  EXPECT_EQ(flood->exitCode, 0);
  EXPECT_EQ(flood->output.size(), 64u * 1024);
}

TEST(LaunchDetached, StartsAProgramThatOutlivesTheCallInASessionOfItsOwn) {
  kelto::testing::TempDir tmp;
  testing::ScopedEnv env;
  env.unset("INVOCATION_ID");
  std::string out = tmp.path("out");
  std::string go = tmp.path("go");
  // The program waits (with a bound) for the test to let it go, so it is still running when the call
  // has returned.
  std::string script = "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; "
                       "read -r _ _ _ _ _ sid _ < /proc/$$/stat; "
                       "echo \"$sid $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1)\" > '" + out + ".tmp'; "
                       "mv '" + out + ".tmp' '" + out + "'";
  ASSERT_TRUE(launchDetached({"sh", "-c", script}, "kelto-test").has_value());
  EXPECT_FALSE(base::readFile(out).has_value());
  ASSERT_TRUE(base::writeFile(go, "", 0644).has_value());
  ASSERT_TRUE(eventually([&] { return base::readFile(out).has_value(); }));
  std::string line = *base::readFile(out);
  EXPECT_NE(line.substr(0, line.find(' ')), std::to_string(::getsid(0))) << line;
  EXPECT_NE(line.find(" /dev/null /dev/null"), std::string::npos) << line;
  // The intermediate process was reaped here; nothing is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Runs in a child copy of this test binary (see the next test): the process is a child subreaper
// whose reaper thread reaps every child the moment it ends, as the watchdog's does for any child that
// is not an agent. Exit statuses must still arrive, and every start must still be seen.
TEST(UnderASubreaper, ChildRole) {
  if (std::getenv(kSubreaperRole) == nullptr) GTEST_SKIP() << "runs as a child of SubreaperKeepsNoStatusFromUs";
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reaped{0};
  std::thread reaper([&] {
    while (!stop) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED) == 0) {
        ++reaped;
      } else if (errno == ECHILD) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  for (int i = 0; i < 40; ++i) {
    auto ran = runCommand({"sh", "-c", "echo " + std::to_string(i) + "; exit " + std::to_string(i % 7)});
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(ran->exitCode, i % 7);
    EXPECT_EQ(ran->output, std::to_string(i) + "\n");
  }
  auto missing = runCommand({"/nonexistent/kelto"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/kelto: no such file or directory");
  ASSERT_TRUE(launchDetached({"true"}, "kelto-test").has_value());
  EXPECT_GT(reaped.load(), 0);
  stop = true;
  reaper.join();
}

TEST(UnderASubreaper, SubreaperKeepsNoStatusFromUs) {
  testing::ScopedEnv env;
  env.set(kSubreaperRole, "1");
  env.unset("INVOCATION_ID");
  auto ran = runCommand({"/proc/self/exe", "--gtest_filter=UnderASubreaper.ChildRole"}, 60s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->exitCode, 0) << ran->output;
  EXPECT_NE(ran->output.find("[  PASSED  ] 1 test"), std::string::npos) << ran->output;
}

}  // namespace
}  // namespace kelto::wdupdate
