// The update's drivers on Windows over the real state file, failsafe and service control: a real
// service of the tests' own Wine prefix stands for the watchdog's, stand-ins on PATH record schtasks
// and sc, and a copy of the test program records how the swap helper was started. The candidate is
// served in-process: the HTTP download is the stager's own, tested on Linux.
#include "wdupdate/driver.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "wdupdate/scheduled_task.h"
#include "wdupdate/service_fixture_windows.h"

namespace kelto::wdupdate {
namespace {

using namespace testing;

class Served : public watchdog::Fetcher {
 public:
  explicit Served(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::string> fetch(const std::string&) override { return bytes_; }

 private:
  std::string bytes_;
};

class WindowsDriver : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::log::toFile(dir_.path("log"))); }
  void TearDown() override { base::log::toStderr(); }

  Driver driver(const std::string& service = kWatchdogService, const std::string& build = "") {
    return driverOver(layout_, service, build);
  }
  Driver driverOver(const Layout& layout, const std::string& service = kWatchdogService, const std::string& build = "") {
    auto parts = driverParts(layout.base, key_.publicKey(), helper_);
    parts.stager = std::make_shared<Stager>(layout.watchdogSlotsDir(), std::make_shared<Served>(build), key_.publicKey());
    parts.svc = newServiceControl(service, ServiceTimings{10s, 50ms});
    parts.clock = [this] { return now_; };
    parts.stableFor = 300ms;
    parts.startTimeout = 20s;
    return Driver(std::move(parts));
  }
  base::Result<State> state() { return FileStore(layout_.stateFile()).load(); }
  void setState(const State& s) { ASSERT_TRUE(FileStore(layout_.stateFile()).save(s)); }
  std::string log() { return read(dir_.path("log")); }
  void writeRestore(const std::string& service) {
    ASSERT_TRUE(base::makeDirs(base::dirOf(layout_.restoreScript()), 0755));
    ASSERT_TRUE(base::writeFile(layout_.restoreScript(),
                                restoreScriptText(service, layout_.slotProgram("A"), kRollbackTask), 0755));
  }

  StandIns standIns_;
  ScopedDir dir_;
  const Layout layout_{dir_.path("base")};
  // Records its command line as the schtasks stand-in does: here, the swap helper's.
  const std::string helper_ = dir_.path("agent\\schtasks.exe");
  releasesign::TestKey key_;
  std::int64_t now_ = 1'700'000'000;
};

TEST_F(WindowsDriver, StagesArmsAndStartsTheSwapHelper) {
  copyProgram(helper_);
  const std::string build = "the new watchdog";
  auto started = driver(kWatchdogService, build)
                     .stageAndSwap("2.0.0", "https://updates.invalid/wd", releasesign::sha256Hex(build),
                                   key_.signBase64(build));
  ASSERT_TRUE(started) << started.error().message();

  EXPECT_EQ(read(layout_.slotProgram("B")), build);
  EXPECT_EQ(read(layout_.restoreScript()), restoreScriptText("KeltoWatchdog", layout_.slotProgram("A"), "KeltoWdRollback"));
  EXPECT_EQ(state(), (State{"A", "B", "B", "swapping", "2.0.0", releasesign::sha256Hex(build), now_ + 120}));
  const std::string create = "/create /tn KeltoWdRollback /tr \"cmd /c " + layout_.restoreScript() +
                             "\" /sc ONSTART /ru SYSTEM /rl HIGHEST /f\n";
  EXPECT_TRUE(eventually([&] { return standIns_.calls() == create + "wd-swap B " + layout_.base + "\n"; }))
      << standIns_.calls();
  EXPECT_NE(log().find("kelto-agent: watchdog swap to 2.0.0 launched (candidate slot B)\n"), std::string::npos);
}

TEST_F(WindowsDriver, RunSwapRestartsTheServiceOnTheCandidateOrRestores) {
  struct Case {
    const char* name;
    bool candidatePresent;
  } cases[] = {{"candidate starts", true}, {"candidate missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    copyProgram(layout_.slotProgram("A"));
    std::error_code ec;
    fs::remove(*base::widen(layout_.slotProgram("B")), ec);
    fs::remove(*base::widen(base::dirOf(layout_.slotProgram("A")) + "\\started"), ec);
    if (c.candidatePresent) copyProgram(layout_.slotProgram("B"));
    ThrowawayService svc(layout_.slotProgram("A"));
    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; }));
    writeRestore(svc.name());

    auto swapped = driver(svc.name()).runSwap("B");
    ASSERT_TRUE(swapped) << swapped.error().message();
    EXPECT_NE(log().find("wd-swap: repointing service to " + layout_.slotProgram("B") + "\n"), std::string::npos);
    if (c.candidatePresent) {
      EXPECT_EQ(svc.commandLine(), layout_.slotProgram("B"));
      EXPECT_EQ(svc.state(), static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_EQ(read(base::dirOf(layout_.slotProgram("B")) + "\\started"), layout_.slotProgram("B") + "\n");
      EXPECT_NE(log().find("wd-swap: new watchdog is running; handing off to its probation window\n"), std::string::npos);
    } else {
      EXPECT_NE(log().find("wd-swap: start failed: start " + svc.name() + ": "), std::string::npos) << log();
      EXPECT_NE(log().find("; reverting to good\n"), std::string::npos) << log();
      // The restore script, launched detached, points the service back at A and starts it.
      EXPECT_TRUE(eventually([&] { return standIns_.calls().ends_with("/delete /tn KeltoWdRollback /f\n"); }, 60s));
      EXPECT_EQ(svc.commandLine(), layout_.slotProgram("A"));
      EXPECT_TRUE(eventually([&] { return svc.state() == SERVICE_RUNNING; }));
    }
  }
}

TEST_F(WindowsDriver, CommitDeletesTheOldProgramAndTheTask) {
  // Below a folder whose name is not plain ASCII, as a data directory may be.
  const Layout layout{dir_.path("k\xC3\xA9lto")};
  copyProgram(layout.slotProgram("A"));
  copyProgram(layout.slotProgram("B"));
  ASSERT_TRUE(FileStore(layout.stateFile()).save(State{"A", "B", "B", "swapping", "2.0.0", "ab", now_ + 90}));
  ASSERT_TRUE(driverOver(layout).commit());
  EXPECT_EQ(FileStore(layout.stateFile()).load(), State::initial("B"));
  EXPECT_FALSE(fs::exists(*base::widen(layout.slotProgram("A"))));
  EXPECT_TRUE(fs::exists(*base::widen(layout.slotProgram("B"))));
  EXPECT_EQ(standIns_.calls(), "/delete /tn KeltoWdRollback /f\n");
  EXPECT_NE(log().find("kelto-watchdog: watchdog update committed; good slot is now B\n"), std::string::npos);
}

TEST_F(WindowsDriver, AnExpiredSwapIsRevertedOnce) {
  // A restore script that only deletes the task: enough to see it launched, and how often.
  ASSERT_TRUE(base::makeDirs(base::dirOf(layout_.restoreScript()), 0755));
  ASSERT_TRUE(base::writeFile(layout_.restoreScript(), "@echo off\r\nschtasks /delete /tn KeltoWdRollback /f\r\n", 0755));
  setState(State{"A", "B", "B", "swapping", "2.0.0", "ab", now_});
  auto d = driver();
  EXPECT_FALSE(d.tickRevertIfExpired()) << "a deadline equal to now has not passed";
  ++now_;
  EXPECT_TRUE(d.tickRevertIfExpired());
  EXPECT_EQ(state(), (State{"A", "A", "", "rolled_back", "", "", 0}));
  EXPECT_FALSE(d.tickRevertIfExpired());
  EXPECT_TRUE(eventually([&] { return standIns_.calls() == "/delete /tn KeltoWdRollback /f\n"; })) << standIns_.calls();
}

}  // namespace
}  // namespace kelto::wdupdate
