// The update's drivers over the real state file, failsafe and service control, with the unit directory
// and systemctl of the test's own: a stand-in systemctl that records every call and plays the watchdog
// unit's states from files, builds served over HTTP on 127.0.0.1, and detached processes for real.
#include "wdupdate/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "wdupdate/systemd.h"

namespace kelto::wdupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling files that detached processes write
  }
  return true;
}

std::string read(const std::string& path) { return base::readFile(path).value_or(""); }

// Every call goes to <dir>/calls. The unit's state (is-active) is <dir>/state: a start makes it
// <dir>/started-state (default active) unless <dir>/refuse-start exists, a stop makes it inactive,
// and with <dir>/flap each look flips it. <dir>/refuse-enable makes enabling fail.
constexpr const char* kSystemctl = R"sh(#!/bin/sh
d="$(dirname "$0")"
echo "$*" >> "$d/calls"
case "$1" in
  is-active)
    s=$(cat "$d/state" 2>/dev/null || echo inactive)
    if [ -e "$d/flap" ]; then
      if [ "$s" = active ]; then echo inactive > "$d/state"; else echo active > "$d/state"; fi
    fi
    echo "$s"
    [ "$s" = active ]
    exit $? ;;
  start)
    if [ -e "$d/refuse-start" ]; then echo "Job for kelto-watchdog.service failed." >&2; exit 1; fi
    if [ -e "$d/started-state" ]; then cp "$d/started-state" "$d/state"; else echo active > "$d/state"; fi ;;
  stop) echo inactive > "$d/state" ;;
  enable)
    if [ -e "$d/refuse-enable" ]; then echo "Failed to enable unit: access denied" >&2; exit 1; fi ;;
esac
exit 0
)sh";

// Stands in for the agent's own program: records how it was started as the swap helper.
std::string helperScript(const std::string& record) {
  return "#!/bin/sh\nargs=\"$*\"\nset -- $(cat /proc/$$/stat)\n"
         "echo \"$args|$6|$(readlink /proc/$$/fd/0)\" > '" + record + ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n";
}

class UpdateDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::makeDirs(fake_, 0755));
    ASSERT_TRUE(base::writeFile(fake_ + "/systemctl", kSystemctl, 0755));
    ASSERT_TRUE(base::writeFile(fake_ + "/kelto-agent", helperScript(fake_ + "/helper"), 0755));
    ::setenv("KELTO_UNIT_DIR", unitDir_.c_str(), 1);
    ::setenv("KELTO_SYSTEMCTL", (fake_ + "/systemctl").c_str(), 1);
    ::unsetenv("INVOCATION_ID");
    ASSERT_TRUE(base::log::toFile(dir_.path("log")));
  }
  void TearDown() override {
    base::log::toStderr();
    ::unsetenv("KELTO_UNIT_DIR");
    ::unsetenv("KELTO_SYSTEMCTL");
  }

  Driver driver(const std::string& agentExe = "") {
    auto parts = driverParts(base_, key_.publicKey(), agentExe.empty() ? fake_ + "/kelto-agent" : agentExe);
    parts.clock = [this] { return now_; };
    parts.stableFor = 300ms;
    parts.startTimeout = 3s;  // room for a loaded machine; the failing cases wait all of it
    parts.svc = newServiceControl(kWatchdogService, ServiceTimings{2s, 20ms});
    return Driver(std::move(parts));
  }

  base::Result<State> state() { return FileStore(layout_.stateFile()).load(); }
  void setState(const State& s) { ASSERT_TRUE(FileStore(layout_.stateFile()).save(s)); }
  std::string calls() { return read(fake_ + "/calls"); }
  std::string logSince(size_t at) { return read(dir_.path("log")).substr(at); }
  size_t logSize() { return read(dir_.path("log")).size(); }
  std::string rollbackUnit() { return rollbackUnitPath(unitDir_); }
  std::string dropIn() { return read(dropInPath(unitDir_)); }
  // The restore script, launched detached, ends with these two calls.
  bool restoreRan() {
    return eventually([&] { return calls().ends_with("disable kelto-wd-rollback.service\ndaemon-reload\n"); });
  }
  // An offer of build, served at path.
  struct Offer {
    std::string version, url, sha256, sig;
  };
  Offer offer(const std::string& path, const std::string& build) {
    http_.set(path, testing::Reply{200, build, ""});
    return Offer{"2.0.0", http_.url(path), releasesign::sha256Hex(build), key_.signBase64(build)};
  }

  testing::TempDir dir_;
  std::string base_ = dir_.path("base");
  std::string fake_ = dir_.path("fake");
  std::string unitDir_ = dir_.path("units");
  Layout layout_{base_};
  std::int64_t now_ = 1'700'000'000;
  releasesign::TestKey key_;
  testing::HttpServer http_;
  const std::string build_ = "#!/bin/sh\n# kelto-watchdog 2.0.0\n" + std::string(50000, 'w');
};

TEST_F(UpdateDriver, AnUpdateIsStagedArmedAndHandedToADetachedSwapHelper) {
  Offer o = offer("/wd-2", build_);
  size_t logAt = logSize();
  driver().onWatchdogUpdate(o.version, o.url, o.sha256, o.sig);

  // No state file yet: the installed watchdog counts as slot A, so the candidate goes to B.
  auto s = state();
  ASSERT_TRUE(s) << s.error().message() << logSince(logAt);
  EXPECT_EQ(*s, (State{"A", "B", "B", "swapping", "2.0.0", o.sha256, now_ + 120}));
  EXPECT_EQ(read(layout_.slotProgram("B")), build_);
  struct stat st{};
  ASSERT_EQ(::stat(layout_.slotProgram("B").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(read(layout_.restoreScript()), *restoreScriptText(layout_.slotProgram("A"), unitDir_, fake_ + "/systemctl"))
      << "the restore points at the good slot";
  EXPECT_EQ(read(rollbackUnit()), rollbackUnitText(layout_.restoreScript()));
  EXPECT_EQ(calls(), "daemon-reload\nenable kelto-wd-rollback.service\n");

  ASSERT_TRUE(eventually([&] { return fs::exists(fake_ + "/helper"); })) << logSince(logAt);
  std::string helper = read(fake_ + "/helper");
  std::istringstream fields(helper);
  std::string args, sid, stdinPath;
  std::getline(fields, args, '|');
  std::getline(fields, sid, '|');
  std::getline(fields, stdinPath);
  EXPECT_EQ(args, "wd-swap B " + base_);
  EXPECT_NE(std::stoi(sid), ::getsid(0)) << "the helper runs in a session of its own";
  EXPECT_EQ(stdinPath, "/dev/null");
  EXPECT_NE(logSince(logAt).find("kelto-agent: watchdog swap to 2.0.0 launched (candidate slot B)\n"),
            std::string::npos)
      << logSince(logAt);

  // A second update while this one is swapping changes nothing.
  std::string before = read(layout_.stateFile());
  auto again = driver().stageAndSwap(o.version, o.url, o.sha256, o.sig);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "reject watchdog update: wdupdate: cannot stage from phase \"swapping\"");
  EXPECT_EQ(read(layout_.stateFile()), before);
  EXPECT_EQ(calls(), "daemon-reload\nenable kelto-wd-rollback.service\n");
}

TEST_F(UpdateDriver, AFailedUpdateIsRolledBackAndDisarmedAndTheNextIsAccepted) {
  releasesign::TestKey stranger;
  Offer good = offer("/wd-2", build_);
  Offer missing = good, badDigest = good, badSig = good;
  missing.url = http_.url("/missing");
  badDigest.sha256 = releasesign::sha256Hex("another build");
  badSig.sig = stranger.signBase64(build_);
  struct Case {
    const char* name;
    Offer offer;
    std::string error;  // the whole error, or its start when it ends with "..."
    bool placed;        // the candidate reached its slot before the failure
    std::function<void()> arrange;
    std::string agentExe;
  } cases[] = {
      {"404", missing,
       "stage watchdog candidate: download watchdog candidate 2.0.0: download " + missing.url + ": status 404", false},
      {"wrong digest", badDigest, "stage watchdog candidate: watchdog candidate 2.0.0: sha256 mismatch", false},
      {"wrong key", badSig, "stage watchdog candidate: watchdog candidate 2.0.0: releasesign: signature does not verify",
       false},
      {"restore script cannot be written", good, "write restore script: ...", true,
       [&] { ASSERT_TRUE(base::makeDirs(layout_.restoreScript(), 0755)); }},
      {"rollback unit cannot be enabled", good,
       "arm failsafe: arm failsafe task: " + fake_ + "/systemctl enable kelto-wd-rollback.service: exit status 1: "
       "Failed to enable unit: access denied",
       true,
       [&] {
         fs::remove(layout_.restoreScript());
         ASSERT_TRUE(base::writeFile(fake_ + "/refuse-enable", "", 0644));
       }},
      {"swap helper cannot be started", good,
       "spawn swap helper: fork/exec " + dir_.path("no-such-agent") + ": no such file or directory", true,
       [&] { fs::remove(fake_ + "/refuse-enable"); }, dir_.path("no-such-agent")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(layout_.watchdogSlotsDir());
    if (c.arrange) c.arrange();
    size_t logAt = logSize();
    driver(c.agentExe).onWatchdogUpdate(c.offer.version, c.offer.url, c.offer.sha256, c.offer.sig);

    std::string logged = logSince(logAt);
    std::string line = "kelto-agent: watchdog update: " + c.error;
    if (line.ends_with("...")) {
      line.resize(line.size() - 3);
      EXPECT_NE(logged.find(line), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(line + "\n"), std::string::npos) << logged;
    }
    auto s = state();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, (State{"A", "A", "", "rolled_back"}));
    EXPECT_FALSE(fs::exists(rollbackUnit()));
    // A rollback unit that was enabled is disabled again; one never written needs no word to systemd.
    std::istringstream lines(calls());
    int enabled = 0, disabled = 0;
    for (std::string l; std::getline(lines, l);) {
      enabled += l == "enable kelto-wd-rollback.service" ? 1 : 0;
      disabled += l == "disable kelto-wd-rollback.service" ? 1 : 0;
    }
    EXPECT_EQ(enabled, disabled) << calls();
    EXPECT_EQ(fs::exists(layout_.slotProgram("B")), c.placed) << "a rejected build is never written";
    EXPECT_FALSE(fs::exists(fake_ + "/helper"));
  }

  fs::remove_all(layout_.restoreScript());
  auto next = driver().stageAndSwap(good.version, good.url, good.sha256, good.sig);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(state()->phase, "swapping");
  EXPECT_TRUE(eventually([&] { return fs::exists(fake_ + "/helper"); }));
}

TEST_F(UpdateDriver, AnUnreadableStateFileStopsTheUpdateBeforeAnythingChanges) {
  ASSERT_TRUE(base::makeDirs(base_ + "/state", 0700));
  ASSERT_TRUE(base::writeFile(layout_.stateFile(), "{\"phase\": 7}", 0600));
  Offer o = offer("/wd-2", build_);
  auto r = driver().stageAndSwap(o.version, o.url, o.sha256, o.sig);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("wdupdate: decode state: ")) << r.error().message();
  EXPECT_EQ(read(layout_.stateFile()), "{\"phase\": 7}");
  EXPECT_FALSE(fs::exists(layout_.watchdogSlotsDir()));
  EXPECT_EQ(calls(), "");
}

TEST_F(UpdateDriver, TheSwapHelperRepointsRestartsAndSeesTheNewWatchdogStayUp) {
  ASSERT_TRUE(base::writeFile(fake_ + "/state", "active\n", 0644));
  size_t logAt = logSize();
  auto began = std::chrono::steady_clock::now();
  auto r = driver().runSwap("B");
  ASSERT_TRUE(r) << r.error().message() << logSince(logAt);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms) << "it waited for the unit to stay up";

  EXPECT_EQ(dropIn(), *dropInText(layout_.slotProgram("B")));
  std::string c = calls();
  size_t reload = c.find("daemon-reload\n"), stop = c.find("stop --no-block kelto-watchdog.service\n"),
         start = c.find("start --no-block kelto-watchdog.service\n");
  ASSERT_NE(start, std::string::npos) << c;
  EXPECT_LT(reload, stop) << c;
  EXPECT_LT(stop, start) << c;
  EXPECT_TRUE(c.ends_with("is-active kelto-watchdog.service\n")) << c;
  EXPECT_EQ(c.find("disable"), std::string::npos) << "no restore: " << c;
  EXPECT_FALSE(fs::exists(layout_.stateFile())) << "the helper never writes the state";

  std::string logged = logSince(logAt);
  size_t repointing = logged.find("wd-swap: repointing service to " + layout_.slotProgram("B") + "\n");
  size_t handing = logged.find("wd-swap: new watchdog is running; handing off to its probation window\n");
  EXPECT_NE(repointing, std::string::npos) << logged;
  EXPECT_NE(handing, std::string::npos) << logged;
  EXPECT_LT(repointing, handing);
}

TEST_F(UpdateDriver, ASwapThatFailsLaunchesTheRestore) {
  struct Case {
    const char* name;
    const char* flag;  // the stand-in's file that makes the unit misbehave
    const char* contents;
    std::string line;  // the start of the revert line
  } cases[] = {
      {"refuses to start", "refuse-start", "", "wd-swap: start failed: start kelto-watchdog: "},
      {"fails after its start", "started-state", "failed\n",
       "wd-swap: candidate watchdog did not stabilize: service kelto-watchdog did not stay Running for 300ms within "
       "3s; reverting to good\n"},
      {"flaps", "flap", "",
       "wd-swap: candidate watchdog did not stabilize: service kelto-watchdog did not stay Running for 300ms within "
       "3s; reverting to good\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"calls", "state", "refuse-start", "started-state", "flap"}) fs::remove(fake_ + "/" + f);
    ASSERT_TRUE(Failsafe(layout_).write(layout_.slotProgram("A")));
    ASSERT_TRUE(base::writeFile(fake_ + "/" + c.flag, c.contents, 0644));
    size_t logAt = logSize();
    auto r = driver().runSwap("B");
    ASSERT_TRUE(r) << "the restore now owns the outcome: " << r.error().message();
    std::string logged = logSince(logAt);
    size_t at = logged.find(c.line);
    ASSERT_NE(at, std::string::npos) << logged;
    EXPECT_TRUE(logged.substr(at).starts_with(c.line)) << logged;
    EXPECT_NE(logged.find("; reverting to good\n", at), std::string::npos) << logged;
    EXPECT_EQ(logged.find("handing off"), std::string::npos) << logged;

    ASSERT_TRUE(restoreRan()) << calls();
    EXPECT_EQ(dropIn(), *dropInText(layout_.slotProgram("A"))) << "the restore pointed the unit back at the good slot";
    EXPECT_NE(calls().find("stop kelto-watchdog.service\nstart kelto-watchdog.service\n"), std::string::npos) << calls();
  }
}

TEST_F(UpdateDriver, ASwapHelperThatCannotRevertFails) {
  ASSERT_TRUE(base::writeFile(fake_ + "/refuse-start", "", 0644));
  // Under systemd the restore is started as a unit of its own, through a systemd-run that is missing here.
  ::setenv("INVOCATION_ID", "test", 1);
  ::setenv("KELTO_SYSTEMD_RUN", dir_.path("no-systemd-run").c_str(), 1);
  auto r = driver().runSwap("B");
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("KELTO_SYSTEMD_RUN");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("revert failed: " + dir_.path("no-systemd-run")))
      << r.error().message();

  // And a slot that is neither A nor B is refused before anything is touched.
  fs::remove(fake_ + "/calls");
  auto bad = driver().runSwap("../A");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid slot \"../A\" (want A or B)");
  EXPECT_EQ(calls(), "");
}

// The watchdog's side: the candidate of a swap that began at now_ (deadline now_ + 120) boots in B.
class WatchdogRecovery : public UpdateDriver {
 protected:
  void swapToB() {
    setState(State{"A", "B", "B", "swapping", "2.0.0", releasesign::sha256Hex(build_), now_ + 120});
    ASSERT_TRUE(base::makeDirs(layout_.watchdogSlotsDir() + "/A", 0755));
    ASSERT_TRUE(base::writeFile(layout_.slotProgram("A"), "old watchdog", 0755));
    ASSERT_TRUE(Failsafe(layout_).write(layout_.slotProgram("A")));
    ASSERT_TRUE(Failsafe(layout_).arm());
    fs::remove(fake_ + "/calls");
  }
};

TEST_F(WatchdogRecovery, FirstStartWritesTheRecordAndProceeds) {
  auto decision = driver().recover("A");
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(*decision, "proceed");
  EXPECT_EQ(read(layout_.stateFile()), encodeState(State::initial("A")));
}

TEST_F(WatchdogRecovery, AnUnreadableRecordIsAnErrorAndStaysAsItIs) {
  ASSERT_TRUE(base::makeDirs(base_ + "/state", 0700));
  ASSERT_TRUE(base::writeFile(layout_.stateFile(), "not json", 0600));
  auto decision = driver().recover("B");
  ASSERT_FALSE(decision);
  EXPECT_TRUE(decision.error().message().starts_with("wdupdate: decode state: ")) << decision.error().message();
  EXPECT_EQ(read(layout_.stateFile()), "not json");
}

TEST_F(WatchdogRecovery, ACommittedCandidateBecomesGoodAndTheOldProgramGoes) {
  swapToB();
  now_ += 30;
  auto decision = driver().recover("B");
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(*decision, "await_commit");
  EXPECT_EQ(state()->phase, "swapping");

  now_ += 40;
  size_t logAt = logSize();
  Driver d = driver();
  EXPECT_FALSE(d.tickRevertIfExpired());
  auto committed = d.commit();
  ASSERT_TRUE(committed) << committed.error().message();
  EXPECT_EQ(*state(), State::initial("B"));
  EXPECT_FALSE(fs::exists(layout_.slotProgram("A")));
  EXPECT_FALSE(fs::exists(rollbackUnit()));
  EXPECT_EQ(calls(), "disable kelto-wd-rollback.service\ndaemon-reload\n");
  EXPECT_NE(logSince(logAt).find("kelto-watchdog: watchdog update committed; good slot is now B\n"), std::string::npos);

  // A second commit finds nothing to commit and changes nothing.
  std::string before = read(layout_.stateFile());
  auto again = d.commit();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "wdupdate: cannot commit from phase \"idle\"");
  EXPECT_EQ(read(layout_.stateFile()), before);
}

TEST_F(WatchdogRecovery, WithoutACommitTheFirstTickPastTheDeadlineRevertsOnce) {
  swapToB();
  Driver d = driver();
  now_ += 120;
  EXPECT_FALSE(d.tickRevertIfExpired()) << "the deadline's own second is not past it";
  EXPECT_EQ(state()->phase, "swapping");
  EXPECT_EQ(calls(), "");

  size_t logAt = logSize();
  now_ += 1;
  EXPECT_TRUE(d.tickRevertIfExpired());
  EXPECT_EQ(*state(), (State{"A", "A", "", "rolled_back"}));
  EXPECT_NE(logSince(logAt).find("kelto-watchdog: probation expired without commit; reverting to good\n"),
            std::string::npos);
  ASSERT_TRUE(restoreRan()) << calls();
  EXPECT_EQ(dropIn(), *dropInText(layout_.slotProgram("A")));

  now_ += 10;
  std::string after = calls();
  EXPECT_FALSE(d.tickRevertIfExpired());
  EXPECT_EQ(calls(), after) << "the restore is launched once";
}

TEST_F(WatchdogRecovery, ACandidateStartedPastItsDeadlineReverts) {
  swapToB();
  now_ += 121;
  auto decision = driver().recover("B");
  ASSERT_TRUE(decision) << decision.error().message();
  EXPECT_EQ(*decision, "revert");
  EXPECT_EQ(*state(), (State{"A", "A", "", "rolled_back"}));
}

TEST_F(WatchdogRecovery, CommitWithoutASwapFails) {
  auto none = driver().commit();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), ErrNoPersistedState)) << none.error().message();

  setState(State::initial("A"));
  auto idle = driver().commit();
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().message(), "wdupdate: cannot commit from phase \"idle\"");
  EXPECT_EQ(*state(), State::initial("A"));
}

}  // namespace
}  // namespace kelto::wdupdate
