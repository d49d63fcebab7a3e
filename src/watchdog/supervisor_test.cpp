// The supervisor's decisions over a real state file. Processes and downloads are recorded rather
// than carried out: what matters here is which slot is started or stopped, and when.
#include "watchdog/supervisor.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace kelto::watchdog {
namespace {

using namespace std::chrono_literals;

using selfupdate::State;

class RecordingProcs : public ProcessManager {
 public:
  bool running(const Slot&) override { return false; }
  base::Result<void> start(const Slot& slot, const Role& role) override {
    calls.push_back("start " + slot + " " + role);
    return {};
  }
  base::Result<void> stop(const Slot& slot) override {
    calls.push_back("stop " + slot);
    return {};
  }
  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
};

class ScriptedStager : public Stager {
 public:
  base::Result<void> stage(const std::string& slot, const std::string& version, const std::string&,
                           const std::string&, const std::string&) override {
    staged.push_back(slot + " " + version);
    if (failure) return base::fail(*failure);
    return {};
  }
  std::vector<std::string> staged;
  std::optional<std::string> failure;
};

class ManualClock : public Clock {
 public:
  std::int64_t now() override { return seconds; }
  std::chrono::steady_clock::time_point steadyNow() override { return steady; }
  std::int64_t seconds = 1000;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
};

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto-supervisor-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = std::make_shared<selfupdate::FileStore>(dir_ + "/state/slots.json");
    sup_ = Supervisor{store_, procs_, stager_, clock_, 90, 3};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  State state() { return *store_->load(); }
  void offer() { ASSERT_TRUE(sup_.onUpdateOffer("2.0.0", "https://releases/a", "abc", "sig")); }

  std::string dir_;
  std::shared_ptr<selfupdate::FileStore> store_;
  std::shared_ptr<RecordingProcs> procs_ = std::make_shared<RecordingProcs>();
  std::shared_ptr<ScriptedStager> stager_ = std::make_shared<ScriptedStager>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Supervisor sup_;
};

TEST_F(SupervisorTest, FirstBootCreatesTheStateAndStartsSlotA) {
  ASSERT_TRUE(sup_.boot());
  EXPECT_EQ(state(), selfupdate::initialState());
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"stop A", "stop B", "start A incumbent"}));
}

TEST_F(SupervisorTest, BootInTheMiddleOfAnUpdateRollsItBack) {
  ASSERT_TRUE(sup_.boot());
  offer();
  procs_->take();
  ASSERT_TRUE(sup_.boot());
  State s = state();
  EXPECT_EQ(s.phase, "rolled_back");
  EXPECT_EQ(s.active, "A");
  EXPECT_EQ(s.candidate, "");
  EXPECT_EQ(s.candidateVersion, "2.0.0");
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"stop A", "stop B", "start A incumbent"}));
}

TEST_F(SupervisorTest, OfferStagesTheOtherSlotAndStartsItBesideTheIncumbent) {
  ASSERT_TRUE(sup_.boot());
  procs_->take();
  offer();
  EXPECT_EQ(stager_->staged, (std::vector<std::string>{"B 2.0.0"}));
  State s = state();
  EXPECT_EQ(s.phase, "probation");
  EXPECT_EQ(s.active, "B");
  EXPECT_EQ(s.deadlineUnix, 1090);
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"start B candidate"}));

  auto again = sup_.onUpdateOffer("3.0.0", "u", "d", "s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "cannot stage from phase \"probation\"");
  EXPECT_EQ(state(), s);
  EXPECT_TRUE(procs_->take().empty());
}

TEST_F(SupervisorTest, FailedStagingRollsBackAndStartsNothing) {
  ASSERT_TRUE(sup_.boot());
  procs_->take();
  stager_->failure = "download candidate 2.0.0: download https://releases/a: status 404";
  auto r = sup_.onUpdateOffer("2.0.0", "https://releases/a", "abc", "sig");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stage candidate: download candidate 2.0.0: download https://releases/a: status 404");
  EXPECT_EQ(state().phase, "rolled_back");
  EXPECT_TRUE(procs_->take().empty());
}

TEST_F(SupervisorTest, CandidateCrashLoopRollsBackAtTheThirdExit) {
  ASSERT_TRUE(sup_.boot());
  offer();
  procs_->take();
  ASSERT_TRUE(sup_.onChildExit("B"));
  ASSERT_TRUE(sup_.onChildExit("B"));
  EXPECT_EQ(state().restartCount, 2);
  ASSERT_TRUE(sup_.onChildExit("A"));  // the incumbent restarts without counting
  EXPECT_EQ(state().restartCount, 2);
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"start B candidate", "start B candidate", "start A incumbent"}));

  ASSERT_TRUE(sup_.onChildExit("B"));
  EXPECT_EQ(state().phase, "rolled_back");
  EXPECT_EQ(state().restartCount, 0);
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"stop B"}));
}

TEST_F(SupervisorTest, CommitMakesTheCandidateGoodAndStopsTheOldIncumbent) {
  ASSERT_TRUE(sup_.boot());
  offer();
  ASSERT_TRUE(sup_.onChildExit("B"));
  procs_->take();
  ASSERT_TRUE(sup_.onCommit());
  State s = state();
  EXPECT_EQ(s.good, "B");
  EXPECT_EQ(s.active, "B");
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.restartCount, 1);
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"stop A"}));

  ASSERT_TRUE(sup_.onChildExit("A")) << "the old incumbent's exit starts nothing";
  EXPECT_TRUE(procs_->take().empty());
  auto late = sup_.onCommit();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "cannot commit from phase \"idle\"");
}

TEST_F(SupervisorTest, TickRollsBackOnlyAfterTheDeadline) {
  ASSERT_TRUE(sup_.boot());
  offer();
  procs_->take();
  clock_->seconds = 1090;
  ASSERT_TRUE(sup_.onTick());
  EXPECT_EQ(state().phase, "probation");
  clock_->seconds = 1091;
  ASSERT_TRUE(sup_.onTick());
  EXPECT_EQ(state().phase, "rolled_back");
  EXPECT_EQ(procs_->take(), (std::vector<std::string>{"stop B"}));
}

TEST_F(SupervisorTest, AnIncumbentThatKeepsEndingIsStartedAgainAfterAGrowingWait) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  ASSERT_TRUE(sup_.boot());
  procs_->take();
  // Every end right after its start: at once, then after waits that double up to 30 s.
  for (milliseconds wait : {0s, 1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(sup_.onChildExit("A"));
    if (wait == 0s) {
      EXPECT_EQ(procs_->take(), std::vector<std::string>{"start A incumbent"});
      EXPECT_FALSE(sup_.restartDue());
      continue;
    }
    EXPECT_TRUE(procs_->take().empty());
    EXPECT_EQ(sup_.restartDue(), clock_->steady + wait);
    clock_->steady += wait - milliseconds(1);
    ASSERT_TRUE(sup_.onRestartDue());
    EXPECT_TRUE(procs_->take().empty()) << "not before its time";
    clock_->steady += milliseconds(1);
    ASSERT_TRUE(sup_.onRestartDue());
    EXPECT_EQ(procs_->take(), std::vector<std::string>{"start A incumbent"});
    EXPECT_FALSE(sup_.restartDue());
  }

  // A run of a minute forgets the back-off: the next end starts it at once, the one after waits 1 s.
  clock_->steady += seconds(60);
  ASSERT_TRUE(sup_.onChildExit("A"));
  EXPECT_EQ(procs_->take(), std::vector<std::string>{"start A incumbent"});
  ASSERT_TRUE(sup_.onChildExit("A"));
  EXPECT_EQ(sup_.restartDue(), clock_->steady + seconds(1));
}

TEST_F(SupervisorTest, AWaitingRestartOfASlotThatIsNoLongerGoodStartsNothing) {
  ASSERT_TRUE(sup_.boot());
  offer();
  ASSERT_TRUE(sup_.onChildExit("A"));
  ASSERT_TRUE(sup_.onChildExit("A"));
  ASSERT_TRUE(sup_.restartDue());
  ASSERT_TRUE(sup_.onCommit());
  procs_->take();
  clock_->steady += std::chrono::seconds(1);
  ASSERT_TRUE(sup_.onRestartDue());
  EXPECT_TRUE(procs_->take().empty());
  EXPECT_FALSE(sup_.restartDue());

  // The committed candidate is the incumbent now, with its own back-off from its start as candidate.
  ASSERT_TRUE(sup_.onChildExit("B"));
  EXPECT_EQ(procs_->take(), std::vector<std::string>{"start B incumbent"});
}

TEST_F(SupervisorTest, UnreadableStateFailsEveryOperation) {
  std::filesystem::create_directories(dir_ + "/state");
  std::FILE* f = std::fopen((dir_ + "/state/slots.json").c_str(), "w");
  std::fputs("{broken", f);
  std::fclose(f);
  auto booted = sup_.boot();
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error().message().rfind("selfupdate: decode state: ", 0), 0u);
  EXPECT_FALSE(sup_.onTick());
  EXPECT_TRUE(procs_->take().empty());
}

}  // namespace
}  // namespace kelto::watchdog
