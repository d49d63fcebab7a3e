// The failsafe on Windows: the restore script's text, run through cmd.exe against a real service of
// the tests' own Wine prefix, the schtasks command lines (Wine's schtasks cannot create a task that
// runs a command, so a stand-in records them), and the command runner under it all.
#include "wdupdate/failsafe.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/win32.h"
#include "wdupdate/command.h"
#include "wdupdate/scheduled_task.h"
#include "wdupdate/service_control.h"
#include "wdupdate/service_fixture_windows.h"

#include <shellapi.h>

namespace kelto::wdupdate {
namespace {

using namespace testing;

// The words CommandLineToArgvW splits line into, after a program name.
std::vector<std::string> splitCommandLine(const std::string& line) {
  int argc = 0;
  std::wstring full = L"program " + *base::widen(line);
  wchar_t** argv = ::CommandLineToArgvW(full.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(base::narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(RestoreScript, TextAndPlace) {
  const std::string good = "C:\\ProgramData\\Kelto\\bin\\watchdog\\A\\kelto-watchdog.exe";
  const std::string expected =
      "@echo off\r\n"
      "sc config KeltoWatchdog binPath= \"C:\\ProgramData\\Kelto\\bin\\watchdog\\A\\kelto-watchdog.exe\"\r\n"
      "sc stop KeltoWatchdog\r\n"
      "set /a tries=0\r\n"
      ":starting\r\n"
      "sc start KeltoWatchdog\r\n"
      "if not %errorlevel% equ 1056 goto started\r\n"
      "set /a tries+=1\r\n"
      "if %tries% geq 30 goto started\r\n"
      "ping -n 2 127.0.0.1 >nul\r\n"
      "goto starting\r\n"
      ":started\r\n"
      "schtasks /delete /tn KeltoWdRollback /f\r\n";
  EXPECT_EQ(restoreScriptText(kWatchdogService, good, kRollbackTask), expected);
  EXPECT_EQ(std::string(kWatchdogService), "KeltoWatchdog");

  ScopedDir dir;
  const Layout layout{dir.path("base")};
  EXPECT_EQ(layout.restoreScript(), dir.path("base\\state\\wd-restore.cmd"));
  EXPECT_EQ(layout.slotProgram("B"), dir.path("base\\bin\\watchdog\\B\\kelto-watchdog.exe"));
  ASSERT_TRUE(Failsafe(layout).write(good));
  EXPECT_EQ(read(layout.restoreScript()), expected);
  // Rewritten whole for the next update's good program, a path with blanks in double quotes.
  ASSERT_TRUE(Failsafe(layout).write("C:\\my kelto\\A\\kelto-watchdog.exe"));
  EXPECT_NE(read(layout.restoreScript()).find("sc config KeltoWatchdog binPath= \"C:\\my kelto\\A\\kelto-watchdog.exe\"\r\n"),
            std::string::npos);
}

// The script puts the good program back in place of the candidate and restarts the service, also
// when the service takes its time to stop: sc stop does not wait for that, and a start before it has
// stopped would fail and leave it stopped.
TEST(RestoreScript, RestoresTheGoodProgramThroughCmd) {
  for (int stopDelayMs : {0, 2500}) {
    SCOPED_TRACE("stop delay " + std::to_string(stopDelayMs) + " ms");
    StandIns standIns;
    ScopedDir dir;
    const Layout layout{dir.path("base")};
    const std::string good = layout.slotProgram("A"), candidate = layout.slotProgram("B");
    copyProgram(good);
    copyProgram(candidate);
    ASSERT_TRUE(base::writeFile(base::dirOf(candidate) + "\\stop-delay-ms", std::to_string(stopDelayMs), 0644));
    ThrowawayService svc(candidate);
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; }));

    ASSERT_TRUE(base::makeDirs(base::dirOf(layout.restoreScript()), 0755));
    ASSERT_TRUE(base::writeFile(layout.restoreScript(), restoreScriptText(svc.name(), good, kRollbackTask), 0755));
    auto ran = runCommand({"cmd", "/c", layout.restoreScript()}, 90s);
    ASSERT_TRUE(ran) << ran.error().message();

    EXPECT_EQ(svc.commandLine(), good);
    EXPECT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; })) << ran->output;
    EXPECT_EQ(read(base::dirOf(good) + "\\started"), good + "\n");
    std::string calls = standIns.calls();
    EXPECT_TRUE(calls.starts_with("config|" + svc.name() + "|binPath=|" + good + "|\n")) << calls;
    EXPECT_TRUE(calls.ends_with("start|" + svc.name() + "|\n/delete /tn KeltoWdRollback /f\n")) << calls;
  }
}

TEST(RestoreScript, LaunchedDetachedItOutlivesItsStarter) {
  StandIns standIns;
  ScopedDir dir;
  const Layout layout{dir.path("base")};
  const std::string good = layout.slotProgram("A"), candidate = layout.slotProgram("B");
  copyProgram(good);
  copyProgram(candidate);
  ThrowawayService svc(candidate);
  ASSERT_TRUE(svc.start());
  ASSERT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; }));
  ASSERT_TRUE(base::makeDirs(base::dirOf(layout.restoreScript()), 0755));
  ASSERT_TRUE(base::writeFile(layout.restoreScript(), restoreScriptText(svc.name(), good, kRollbackTask), 0755));

  ASSERT_TRUE(Failsafe(layout).launchRestore());
  EXPECT_TRUE(eventually([&] { return standIns.calls().ends_with("/delete /tn KeltoWdRollback /f\n"); }, 60s))
      << standIns.calls();
  EXPECT_EQ(svc.commandLine(), good);
  EXPECT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; }));
  EXPECT_EQ(read(base::dirOf(good) + "\\started"), good + "\n");
}

// The watchdog launches the restore from inside its job object, which kills its members when the
// watchdog ends; the script stops the watchdog, so it must run on outside the job.
TEST(RestoreScript, OutlivesTheJobOfItsStarter) {
  StandIns standIns;
  ScopedDir dir;
  const Layout layout{dir.path("base")};
  ASSERT_TRUE(base::makeDirs(base::dirOf(layout.restoreScript()), 0755));
  ASSERT_TRUE(base::writeFile(layout.restoreScript(),
                              "@echo off\r\nping -n 3 127.0.0.1 >nul\r\nschtasks /delete /tn KeltoWdRollback /f\r\n", 0755));
  const std::string inJob = dir.path("in-job.exe");
  copyProgram(inJob);
  auto ran = runCommand({inJob, layout.base});
  ASSERT_TRUE(ran) << ran.error().message();
  ASSERT_EQ(ran->exitCode, 0) << "the starter could not put itself into a job or launch the script";
  EXPECT_TRUE(eventually([&] { return standIns.calls() == "/delete /tn KeltoWdRollback /f\n"; })) << standIns.calls();
}

TEST(FailsafeTask, ArmAndDisarmCommandLines) {
  ScopedDir dir;
  const Layout layout{dir.path("base")};
  const std::string create = "/create /tn KeltoWdRollback /tr \"cmd /c " + layout.restoreScript() +
                             "\" /sc ONSTART /ru SYSTEM /rl HIGHEST /f\n";
  struct Case {
    const char* name;
    const char* exitCode;
    const char* output;
    std::string error;  // empty: success
  } cases[] = {
      {"created", "0", "SUCCESS: The scheduled task \"KeltoWdRollback\" has successfully been created.\r\n", ""},
      {"refused", "1", "ERROR: Access is denied.\r\n", "arm failsafe task: exit status 1: ERROR: Access is denied."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns standIns;
    ScopedEnv exitCode(L"KELTO_TEST_EXIT", c.exitCode), output(L"KELTO_TEST_OUTPUT", c.output);
    auto armed = Failsafe(layout).arm();
    if (c.error.empty()) {
      EXPECT_TRUE(armed) << armed.error().message();
    } else {
      ASSERT_FALSE(armed);
      EXPECT_EQ(armed.error().message(), c.error);
    }
    // Arming again replaces the task (/f); deleting one that is not there is no error for the caller.
    (void)Failsafe(layout).arm();
    Failsafe(layout).disarm();
    EXPECT_EQ(standIns.calls(), create + create + "/delete /tn KeltoWdRollback /f\n");
  }
  {
    ScopedDir empty;
    ScopedEnv path(L"PATH", empty.path(""));
    auto armed = Failsafe(layout).arm();
    ASSERT_FALSE(armed);
    EXPECT_EQ(armed.error().message(), "arm failsafe task: exec: \"schtasks\": executable file not found in %PATH%: ");
    Failsafe(layout).disarm();
  }
}

// Wine's own schtasks: deleting a task that does not exist fails, which disarming leaves alone.
TEST(FailsafeTask, DisarmWithTheSystemsSchtasks) {
  ScopedDir dir;
  Failsafe(Layout{dir.path("base")}).disarm();
  auto ran = runCommand({"schtasks", "/delete", "/tn", kRollbackTask, "/f"});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_NE(ran->exitCode, 0);
}

TEST(Command, WordsReachTheProgramAsGiven) {
  StandIns standIns;
  const std::vector<std::string> words = {"plain", "two words", "quote\"inside", "trailing\\", "C:\\dir with blank\\",
                                          "back\\\\\"slashes", "", "tab\there", "\xC3\xA9t\xC3\xA9"};
  std::vector<std::string> argv = {"schtasks"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto ran = runCommand(argv);
  ASSERT_TRUE(ran) << ran.error().message();
  std::string line = standIns.calls();
  ASSERT_TRUE(line.ends_with("\n"));
  line.pop_back();
  EXPECT_EQ(splitCommandLine(line), words) << line;
}

TEST(Command, OutputExitCodeAndTimeOut) {
  StandIns standIns;
  {
    ScopedEnv exitCode(L"KELTO_TEST_EXIT", "7"), output(L"KELTO_TEST_OUTPUT", "said this");
    auto ran = runCommand({"schtasks"});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exitCode, 7);
    EXPECT_EQ(ran->output, "said this");
    auto checked = runChecked({"schtasks"});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "exit status 7: said this");
  }
  // The command is ended at its time-out, and a child of it that still holds the output pipe does
  // not hold up the return.
  auto slow = runCommand({"cmd", "/c", "ping -n 20 127.0.0.1"}, 1s);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "cmd: timed out after 1s");

  auto missing = runCommand({"kelto-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"kelto-no-such-program\": executable file not found in %PATH%");
  auto gone = launchDetached({standIns.bin() + "\\absent.exe"}, "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "fork/exec " + standIns.bin() + "\\absent.exe: " + base::windowsErrorText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace kelto::wdupdate
