#include "wdupdate/state.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace kelto::wdupdate {
namespace {

// A record as the transitions leave it in each phase, good slot A.
State inPhase(const std::string& phase) {
  State s = State::initial(kSlotA);
  s.phase = phase;
  if (phase == kPhaseStaging || phase == kPhaseSwapping) {
    s.candidate = kSlotB;
    s.candidateVersion = "1.3.0";
    s.candidateSha256 = "ab12";
  }
  if (phase == kPhaseSwapping) {
    s.active = kSlotB;
    s.deadlineUnix = 1000;
  }
  return s;
}

TEST(Slots, OtherOfASlot) {
  EXPECT_EQ(other(kSlotA), kSlotB);
  EXPECT_EQ(other(kSlotB), kSlotA);
  EXPECT_EQ(other(""), kSlotA);
  EXPECT_EQ(other("C"), kSlotA);
}

TEST(Transitions, WalkAnUpdateThroughToCommitAndThroughToRollback) {
  State idle = State::initial(kSlotB);
  EXPECT_EQ(idle, (State{kSlotB, kSlotB, "", kPhaseIdle, "", "", 0}));

  auto staging = idle.beginStaging("2.0.0", "ff00");
  ASSERT_TRUE(staging.has_value()) << staging.error().message();
  EXPECT_EQ(*staging, (State{kSlotB, kSlotB, kSlotA, kPhaseStaging, "2.0.0", "ff00", 0}));

  auto swapping = staging->beginSwap(1700000000);
  ASSERT_TRUE(swapping.has_value()) << swapping.error().message();
  EXPECT_EQ(*swapping, (State{kSlotB, kSlotA, kSlotA, kPhaseSwapping, "2.0.0", "ff00", 1700000000}));

  auto committed = swapping->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message();
  EXPECT_EQ(*committed, State::initial(kSlotA));

  for (const State& from : {*staging, *swapping}) {
    SCOPED_TRACE(from.phase);
    auto rolled = from.rollback();
    ASSERT_TRUE(rolled.has_value()) << rolled.error().message();
    EXPECT_EQ(*rolled, (State{kSlotB, kSlotB, "", kPhaseRolledBack, "", "", 0}));
    // A failed attempt can be followed by another.
    auto again = rolled->beginStaging("2.0.1", "ee");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->candidate, kSlotA);
  }
}

TEST(Transitions, StagingTakesTheSlotOtherThanGood) {
  for (auto [good, candidate] : std::vector<std::pair<std::string, std::string>>{{"A", "B"}, {"B", "A"}, {"", "A"}}) {
    State s = State::initial(good);
    auto staged = s.beginStaging("1", "2");
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(staged->candidate, candidate) << "good " << good;
    EXPECT_EQ(staged->active, good);
  }
}

TEST(Transitions, RefuseEveryOtherPhaseAndLeaveTheRecordAlone) {
  using Apply = std::function<base::Result<State>(const State&)>;
  struct Case {
    const char* name;
    Apply apply;
    std::vector<std::string> allowedFrom;
    std::string refusal;  // followed by the quoted phase
  };
  const std::vector<Case> cases = {
      {"beginStaging", [](const State& s) { return s.beginStaging("2.0.0", "ff"); }, {kPhaseIdle, kPhaseRolledBack},
       "wdupdate: cannot stage from phase "},
      {"beginSwap", [](const State& s) { return s.beginSwap(99); }, {kPhaseStaging},
       "wdupdate: cannot begin swap from phase "},
      {"commit", [](const State& s) { return s.commit(); }, {kPhaseSwapping}, "wdupdate: cannot commit from phase "},
      {"rollback", [](const State& s) { return s.rollback(); }, {kPhaseStaging, kPhaseSwapping},
       "wdupdate: cannot roll back from phase "},
  };
  const std::vector<std::pair<std::string, std::string>> phases = {
      {kPhaseIdle, "\"idle\""},          {kPhaseStaging, "\"staging\""}, {kPhaseSwapping, "\"swapping\""},
      {kPhaseRolledBack, "\"rolled_back\""}, {"", "\"\""},                {"odd\"phase\n", "\"odd\\\"phase\\n\""}};
  for (const auto& c : cases) {
    for (const auto& [phase, quoted] : phases) {
      SCOPED_TRACE(std::string(c.name) + " from " + quoted);
      const State input = inPhase(phase);
      const State copy = input;
      auto result = c.apply(input);
      EXPECT_EQ(input, copy);
      bool allowed = std::find(c.allowedFrom.begin(), c.allowedFrom.end(), phase) != c.allowedFrom.end();
      if (allowed) {
        EXPECT_TRUE(result.has_value()) << result.error().message();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), c.refusal + quoted);
      }
    }
  }
}

TEST(Deadline, EqualIsNotExceeded) {
  State s = inPhase(kPhaseSwapping);  // deadline 1000
  EXPECT_FALSE(s.deadlineExceeded(999));
  EXPECT_FALSE(s.deadlineExceeded(1000));
  EXPECT_TRUE(s.deadlineExceeded(1001));
}

TEST(RecoverForBoot, DecidesByPhaseRunningSlotAndDeadline) {
  const State rolledBackFromSwap{kSlotA, kSlotA, "", kPhaseRolledBack, "", "", 0};
  struct Case {
    const char* name;
    State input;
    Slot running;
    std::int64_t now;
    State want;
    const char* decision;
  };
  State stagingWithDeadline = inPhase(kPhaseStaging);
  stagingWithDeadline.deadlineUnix = 77;  // not a state the transitions make; boot keeps it as it finds it
  const std::vector<Case> cases = {
      {"interrupted staging is abandoned", inPhase(kPhaseStaging), kSlotA, 5000,
       {kSlotA, kSlotA, "", kPhaseRolledBack, "", "", 0}, kDecisionProceed},
      {"staging keeps good, active and the deadline", stagingWithDeadline, kSlotB, 5000,
       {kSlotA, kSlotA, "", kPhaseRolledBack, "", "", 77}, kDecisionProceed},
      {"candidate running, deadline equal to now", inPhase(kPhaseSwapping), kSlotB, 1000, inPhase(kPhaseSwapping),
       kDecisionAwaitCommit},
      {"candidate running, deadline ahead", inPhase(kPhaseSwapping), kSlotB, 10, inPhase(kPhaseSwapping),
       kDecisionAwaitCommit},
      {"candidate running one second past the deadline", inPhase(kPhaseSwapping), kSlotB, 1001, rolledBackFromSwap,
       kDecisionRevert},
      {"good slot running during a swap", inPhase(kPhaseSwapping), kSlotA, 10, rolledBackFromSwap, kDecisionProceed},
      {"no running slot known during a swap", inPhase(kPhaseSwapping), "", 10, rolledBackFromSwap, kDecisionProceed},
      {"idle", inPhase(kPhaseIdle), kSlotB, 5000, inPhase(kPhaseIdle), kDecisionProceed},
      {"rolled back", inPhase(kPhaseRolledBack), kSlotA, 5000, inPhase(kPhaseRolledBack), kDecisionProceed},
      {"unknown phase", inPhase("paused"), kSlotA, 5000, inPhase("paused"), kDecisionProceed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, decision] = c.input.recoverForBoot(c.running, c.now);
    EXPECT_EQ(state, c.want);
    EXPECT_EQ(decision, c.decision);
  }
}

}  // namespace
}  // namespace kelto::wdupdate
