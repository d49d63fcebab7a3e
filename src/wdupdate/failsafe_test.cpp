#include "wdupdate/failsafe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"
#include "wdupdate/command.h"
#include "wdupdate/systemctl_stand_in.h"
#include "wdupdate/systemd.h"

namespace kelto::wdupdate {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::SystemctlStandIn;

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Polls until done() holds or five seconds have passed.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(UnitTexts, DropInRollbackUnitAndRestoreScriptExactly) {
  EXPECT_EQ(*dropInText("/var/lib/kelto/bin/watchdog/B/kelto-watchdog"),
            "[Service]\nExecStart=\nExecStart=/var/lib/kelto/bin/watchdog/B/kelto-watchdog\n");
  EXPECT_EQ(*dropInText("/opt/my kelto/100%/kelto-watchdog"),
            "[Service]\nExecStart=\nExecStart=\"/opt/my kelto/100%%/kelto-watchdog\"\n");
  EXPECT_EQ(*dropInText("/opt/$x/kelto-watchdog"), "[Service]\nExecStart=\nExecStart=:/opt/$x/kelto-watchdog\n");
  for (const char* refused : {"/opt/it's/kelto-watchdog", "/opt/\"q\"/w", "/opt/back\\slash/w", "/opt/new\nline/w"}) {
    auto text = dropInText(refused);
    ASSERT_FALSE(text.has_value()) << refused;
    EXPECT_TRUE(text.error().message().starts_with(
        "systemd cannot start a program whose path holds a backslash, a quote or a control character: "));
  }

  EXPECT_EQ(rollbackUnitText("/var/lib/kelto/state/wd-restore.sh"),
            "[Unit]\n"
            "Description=Kelto watchdog rollback to the known-good program\n"
            "\n"
            "[Service]\n"
            "Type=oneshot\n"
            "ExecStart=/bin/sh /var/lib/kelto/state/wd-restore.sh\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(execStartArgument("/data dir/it's \"100%\" $HOME\\x;"),
            "\"/data dir/it\\'s \\\"100%%\\\" $$HOME\\\\x;\"");
  EXPECT_EQ(execStartArgument("a\tb"), "\"a\\x09b\"");

  EXPECT_EQ(*restoreScriptText("/var/lib/kelto/bin/watchdog/A/kelto-watchdog", "/etc/systemd/system", "systemctl"),
            "#!/bin/sh\n"
            "KELTO_UNIT_DIR='/etc/systemd/system'\n"
            "KELTO_SYSTEMCTL='systemctl'\n"
            "mkdir -p \"$KELTO_UNIT_DIR\"/kelto-watchdog.service.d\n"
            "printf '%s\\n' '[Service]' 'ExecStart=' 'ExecStart=/var/lib/kelto/bin/watchdog/A/kelto-watchdog' > "
            "\"$KELTO_UNIT_DIR\"/kelto-watchdog.service.d/.slot.conf.$$ && mv -f "
            "\"$KELTO_UNIT_DIR\"/kelto-watchdog.service.d/.slot.conf.$$ \"$KELTO_UNIT_DIR\"/kelto-watchdog.service.d/slot.conf\n"
            "\"$KELTO_SYSTEMCTL\" daemon-reload\n"
            "\"$KELTO_SYSTEMCTL\" stop kelto-watchdog.service\n"
            "\"$KELTO_SYSTEMCTL\" start kelto-watchdog.service\n"
            "\"$KELTO_SYSTEMCTL\" disable kelto-wd-rollback.service\n"
            "rm -f \"$KELTO_UNIT_DIR\"/kelto-wd-rollback.service\n"
            "\"$KELTO_SYSTEMCTL\" daemon-reload\n");
}

// Every place a path goes holds a blank, a quote and a '$', which must reach systemctl and the files
// as they are, whatever the shell would make of them.
class FailsafeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string odd = tmp_.path("it's a $HOME dir");
    unitDir_ = odd + "/units";
    standIn_.emplace(odd + "/bin");
    layout_.base = odd + "/base";
    env_.set("KELTO_UNIT_DIR", unitDir_);
    env_.set("KELTO_SYSTEMCTL", standIn_->program());
    // Under a service manager the restore would go through systemd-run; here it must not.
    env_.unset("INVOCATION_ID");
  }

  kelto::testing::TempDir tmp_;
  ScopedEnv env_;
  std::string unitDir_;
  std::optional<SystemctlStandIn> standIn_;
  Layout layout_;
};

TEST_F(FailsafeTest, WriteThenRunTheScriptRepointsRestartsAndRemovesTheRollbackUnit) {
  Failsafe failsafe(layout_);
  const std::string good = "/opt/my kelto $PATH/bin/watchdog/A/kelto-watchdog";
  ASSERT_TRUE(failsafe.write(good).has_value());
  EXPECT_EQ(modeOf(layout_.restoreScript()), 0755u);
  EXPECT_EQ(modeOf(layout_.base + "/state"), 0755u);
  ASSERT_TRUE(failsafe.arm().has_value());
  ASSERT_TRUE(exists(rollbackUnitPath(unitDir_)));
  standIn_->clearCalls();

  // The script carries the unit directory and systemctl it was written with, not the runner's.
  ScopedEnv elsewhere;
  elsewhere.set("KELTO_UNIT_DIR", tmp_.path("wrong"));
  elsewhere.set("KELTO_SYSTEMCTL", "/bin/false");
  auto ran = runCommand({"/bin/sh", layout_.restoreScript()}, 10s);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->exitCode, 0) << ran->output;
  EXPECT_EQ(ran->output, "");

  EXPECT_EQ(standIn_->calls(), (std::vector<std::string>{"daemon-reload", "stop kelto-watchdog.service",
                                                         "start kelto-watchdog.service",
                                                         "disable kelto-wd-rollback.service", "daemon-reload"}));
  auto dropIn = base::readFile(dropInPath(unitDir_));
  ASSERT_TRUE(dropIn.has_value()) << dropIn.error().message();
  EXPECT_EQ(*dropIn, "[Service]\nExecStart=\nExecStart=:\"/opt/my kelto $PATH/bin/watchdog/A/kelto-watchdog\"\n");
  EXPECT_EQ(*dropIn, *dropInText(good));
  EXPECT_FALSE(exists(rollbackUnitPath(unitDir_)));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(unitDir_ + "/kelto-watchdog.service.d")) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"slot.conf"});
  EXPECT_FALSE(exists(tmp_.path("wrong")));
}

TEST_F(FailsafeTest, WriteRefusesAProgramSystemdCouldNotStartAndLeavesTheOldScript) {
  Failsafe failsafe(layout_);
  ASSERT_TRUE(failsafe.write("/opt/kelto/A/kelto-watchdog").has_value());
  const std::string before = *base::readFile(layout_.restoreScript());
  auto refused = failsafe.write("/opt/kelto's/A/kelto-watchdog");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "systemd cannot start a program whose path holds a backslash, a quote or a control character: "
            "\"/opt/kelto's/A/kelto-watchdog\"");
  EXPECT_EQ(*base::readFile(layout_.restoreScript()), before);
}

TEST_F(FailsafeTest, ArmWritesAndEnablesTheUnitDisarmRemovesIt) {
  Failsafe failsafe(layout_);
  for (int i = 0; i < 2; ++i) {  // arming again replaces the unit
    ASSERT_TRUE(failsafe.arm().has_value());
  }
  auto unit = base::readFile(rollbackUnitPath(unitDir_));
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit, rollbackUnitText(layout_.restoreScript()));
  EXPECT_NE(unit->find("ExecStart=/bin/sh \"" + tmp_.path("it\\'s a $$HOME dir") + "/base/state/wd-restore.sh\"\n"),
            std::string::npos)
      << *unit;
  EXPECT_EQ(modeOf(rollbackUnitPath(unitDir_)), 0644u);

  failsafe.disarm();
  EXPECT_FALSE(exists(rollbackUnitPath(unitDir_)));
  failsafe.disarm();  // nothing armed: fine, and the service manager is not asked
  EXPECT_EQ(standIn_->calls(),
            (std::vector<std::string>{"daemon-reload", "enable kelto-wd-rollback.service", "daemon-reload",
                                      "enable kelto-wd-rollback.service", "disable kelto-wd-rollback.service",
                                      "daemon-reload"}));

  // Disarming cannot fail the caller, whatever systemctl does.
  ASSERT_TRUE(failsafe.arm().has_value());
  ScopedEnv broken;
  broken.set("KELTO_SYSTEMCTL", tmp_.path("no-such-systemctl"));
  failsafe.disarm();
  EXPECT_FALSE(exists(rollbackUnitPath(unitDir_)));
}

TEST_F(FailsafeTest, ArmReportsTheFailedCommandWithItsOutput) {
  standIn_->failVerb("enable", "Failed to enable unit: Access denied\n");
  Failsafe failsafe(layout_);
  auto armed = failsafe.arm();
  ASSERT_FALSE(armed.has_value());
  EXPECT_EQ(armed.error().message(), "arm failsafe task: " + standIn_->program() +
                                         " enable kelto-wd-rollback.service: exit status 1: "
                                         "Failed to enable unit: Access denied");

  ScopedEnv missing;
  missing.set("KELTO_SYSTEMCTL", "kelto-no-such-systemctl");
  armed = failsafe.arm();
  ASSERT_FALSE(armed.has_value());
  EXPECT_EQ(armed.error().message(),
            "arm failsafe task: exec: \"kelto-no-such-systemctl\": executable file not found in $PATH");
}

TEST_F(FailsafeTest, LaunchRestoreRunsTheScriptInASessionOfItsOwn) {
  Failsafe failsafe(layout_);
  ASSERT_TRUE(failsafe.write("/opt/kelto/A/kelto-watchdog").has_value());
  ASSERT_TRUE(failsafe.launchRestore().has_value());
  ASSERT_TRUE(eventually([&] { return standIn_->calls().size() == 5 && !standIn_->sessionOfLastCall().empty(); }))
      << standIn_->calls().size();
  EXPECT_EQ(standIn_->calls().front(), "daemon-reload");
  EXPECT_NE(standIn_->sessionOfLastCall(), std::to_string(::getsid(0)));
}

TEST_F(FailsafeTest, LaunchRestoreUnderSystemdGoesThroughATransientUnit) {
  std::string log = tmp_.path("systemd-run.log");
  std::string runner = tmp_.path("systemd-run");
  ASSERT_TRUE(base::writeFile(runner, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + "'\n", 0755).has_value());
  env_.set("INVOCATION_ID", "0123456789abcdef");
  env_.set("KELTO_SYSTEMD_RUN", runner);
  Failsafe failsafe(layout_);
  ASSERT_TRUE(failsafe.launchRestore().has_value());
  // systemd-run is waited for: it returns once the unit has started.
  auto args = base::readFile(log);
  ASSERT_TRUE(args.has_value());
  EXPECT_TRUE(args->starts_with("--collect\n--unit=kelto-wd-restore-")) << *args;
  EXPECT_TRUE(args->ends_with("\n/bin/sh\n" + layout_.restoreScript() + "\n")) << *args;

  ASSERT_TRUE(base::writeFile(runner, "#!/bin/sh\necho 'Failed to start transient service unit' >&2\nexit 1\n", 0755)
                  .has_value());
  auto refused = failsafe.launchRestore();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().ends_with(": exit status 1: Failed to start transient service unit"))
      << refused.error().message();
}

}  // namespace
}  // namespace kelto::wdupdate
