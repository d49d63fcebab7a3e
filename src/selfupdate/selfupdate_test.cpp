#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "selfupdate/state.h"
#include "selfupdate/store.h"

namespace kelto::selfupdate {
namespace {

State inPhase(const char* phase) {
  State s = initialState();
  s.phase = phase;
  s.candidate = phase == std::string(kPhaseStaging) || phase == std::string(kPhaseProbation) ? kSlotB : "";
  s.active = phase == std::string(kPhaseProbation) ? kSlotB : kSlotA;
  s.candidateVersion = "1.3.0";
  s.candidateSHA256 = "ab12";
  s.deadlineUnix = phase == std::string(kPhaseProbation) ? 500 : 0;
  s.restartCount = 2;
  return s;
}

using Transition = std::function<base::Result<State>(const State&)>;

struct TransitionCase {
  const char* name;
  Transition apply;
  std::vector<const char*> allowedFrom;
  const char* refusal;  // with %q standing for the phase
};

TEST(Transitions, RefuseEveryOtherPhaseAndLeaveTheRecordAlone) {
  const std::vector<TransitionCase> cases = {
      {"beginStaging", [](const State& s) { return beginStaging(s, "2.0.0", "ff"); },
       {kPhaseIdle, kPhaseRolledBack}, "cannot stage from phase %q"},
      {"beginProbation", [](const State& s) { return beginProbation(s, 1000); }, {kPhaseStaging},
       "cannot begin probation from phase %q"},
      {"commit", [](const State& s) { return commit(s); }, {kPhaseProbation}, "cannot commit from phase %q"},
      {"rollback", [](const State& s) { return rollback(s); }, {kPhaseStaging, kPhaseProbation},
       "cannot roll back from phase %q"},
  };
  const std::vector<const char*> phases = {kPhaseIdle, kPhaseStaging, kPhaseProbation, kPhaseRolledBack, "",
                                           "odd\"phase"};
  for (const auto& c : cases) {
    for (const char* phase : phases) {
      SCOPED_TRACE(std::string(c.name) + " from " + phase);
      const State before = inPhase(phase);
      const State input = before;
      auto result = c.apply(input);
      EXPECT_EQ(input, before);
      bool allowed = std::find_if(c.allowedFrom.begin(), c.allowedFrom.end(), [&](const char* p) {
                       return std::string(p) == phase;
                     }) != c.allowedFrom.end();
      if (allowed) {
        EXPECT_TRUE(result.has_value()) << result.error().message();
        continue;
      }
      ASSERT_FALSE(result.has_value());
      std::string want = c.refusal;
      std::string quoted = std::string(phase) == "odd\"phase" ? "\"odd\\\"phase\"" : "\"" + std::string(phase) + "\"";
      want.replace(want.find("%q"), 2, quoted);
      EXPECT_EQ(result.error().message(), want);
    }
  }
}

TEST(Transitions, FullUpdateCycleSetsEachField) {
  State s = initialState();
  s.phase = kPhaseRolledBack;  // behaves like idle for the next offer
  s.restartCount = 4;
  s.deadlineUnix = 0;

  auto staging = beginStaging(s, "2.0.0", "AbCd");
  ASSERT_TRUE(staging);
  State want = s;
  want.candidate = kSlotB;
  want.phase = kPhaseStaging;
  want.candidateVersion = "2.0.0";
  want.candidateSHA256 = "AbCd";
  want.restartCount = 0;
  EXPECT_EQ(*staging, want);

  auto probation = beginProbation(*staging, 777);
  ASSERT_TRUE(probation);
  want.active = kSlotB;
  want.phase = kPhaseProbation;
  want.deadlineUnix = 777;
  EXPECT_EQ(*probation, want);

  State restarted = *probation;
  restarted.restartCount = 2;
  auto committed = commit(restarted);
  ASSERT_TRUE(committed);
  State wantCommitted{.good = kSlotB, .active = kSlotB, .candidate = "", .phase = kPhaseIdle,
                      .candidateVersion = "", .candidateSHA256 = "", .deadlineUnix = 0, .restartCount = 2};
  EXPECT_EQ(*committed, wantCommitted);

  auto rolledBack = rollback(restarted);
  ASSERT_TRUE(rolledBack);
  State wantRolledBack{.good = kSlotA, .active = kSlotA, .candidate = "", .phase = kPhaseRolledBack,
                       .candidateVersion = "2.0.0", .candidateSHA256 = "AbCd", .deadlineUnix = 0,
                       .restartCount = 0};
  EXPECT_EQ(*rolledBack, wantRolledBack);
}

TEST(Transitions, CandidateIsBOnlyWhenGoodIsExactlyA) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A", "B"}, {"B", "A"}, {"", "A"}, {"a", "A"}};
  for (const auto& [good, candidate] : cases) {
    State s = initialState();
    s.good = good;
    auto next = beginStaging(s, "v", "d");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->candidate, candidate) << "good " << good;
    EXPECT_EQ(next->good, good);
    EXPECT_EQ(next->active, kSlotA);
  }
}

TEST(Queries, BoundariesAndOnlyInProbation) {
  State p = inPhase(kPhaseProbation);  // deadline 500, two restarts
  EXPECT_FALSE(deadlineExceeded(p, 499));
  EXPECT_FALSE(deadlineExceeded(p, 500));
  EXPECT_TRUE(deadlineExceeded(p, 501));
  EXPECT_FALSE(crashLooping(p, 3));
  p.restartCount = 3;
  EXPECT_TRUE(crashLooping(p, 3));

  for (const char* phase : {kPhaseIdle, kPhaseStaging, kPhaseRolledBack}) {
    State s = inPhase(phase);
    s.restartCount = 9;
    s.deadlineUnix = 1;
    EXPECT_FALSE(crashLooping(s, 3)) << phase;
    EXPECT_FALSE(deadlineExceeded(s, 1000)) << phase;
  }
}

class StoreDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto-selfupdate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  void writeText(const std::string& text) { ASSERT_TRUE(base::writeFile(path(), text, 0600)); }
  std::string path() const { return dir_ + "/state/slots.json"; }

  std::string dir_;
};

TEST_F(StoreDir, FreshRecordFileTextIntoMissingDirectory) {
  FileStore store(path());
  ASSERT_TRUE(store.save(initialState()));
  EXPECT_EQ(*base::readFile(path()),
            "{\n  \"good\": \"A\",\n  \"active\": \"A\",\n  \"candidate\": \"\",\n  \"phase\": \"idle\",\n"
            "  \"restartCount\": 0\n}");
  EXPECT_EQ(names(dir_ + "/state"), std::vector<std::string>{"slots.json"});
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, initialState());
}

TEST_F(StoreDir, RollbackKeepsCandidateKeysAndCommitDropsThem) {
  FileStore store(path());
  State probation = *beginProbation(*beginStaging(initialState(), "2.0.0", "ABCD"), 1700000000);
  probation.restartCount = 2;

  ASSERT_TRUE(store.save(probation));
  EXPECT_EQ(*base::readFile(path()),
            "{\n  \"good\": \"A\",\n  \"active\": \"B\",\n  \"candidate\": \"B\",\n  \"phase\": \"probation\",\n"
            "  \"candidateVersion\": \"2.0.0\",\n  \"sha256\": \"ABCD\",\n  \"deadlineUnix\": 1700000000,\n"
            "  \"restartCount\": 2\n}");
  EXPECT_EQ(*store.load(), probation);

  ASSERT_TRUE(store.save(*rollback(probation)));
  EXPECT_EQ(*base::readFile(path()),
            "{\n  \"good\": \"A\",\n  \"active\": \"A\",\n  \"candidate\": \"\",\n  \"phase\": \"rolled_back\",\n"
            "  \"candidateVersion\": \"2.0.0\",\n  \"sha256\": \"ABCD\",\n  \"restartCount\": 0\n}");

  ASSERT_TRUE(store.save(*commit(probation)));
  EXPECT_EQ(*base::readFile(path()),
            "{\n  \"good\": \"B\",\n  \"active\": \"B\",\n  \"candidate\": \"\",\n  \"phase\": \"idle\",\n"
            "  \"restartCount\": 2\n}");
}

TEST_F(StoreDir, ReadsKeysInAnyCaseAndIgnoresUnknownOnes) {
  ASSERT_TRUE(base::makeDirs(dir_ + "/state", 0700));
  writeText(R"({"GOOD":"B","Active":"A","candidate":"A","PHASE":"staging","candidateversion":"9",)"
            R"("SHA256":"ee","DeadlineUnix":-5,"RESTARTCOUNT":7,"extra":{"x":[1]}})");
  auto loaded = FileStore(path()).load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  State want{.good = "B", .active = "A", .candidate = "A", .phase = "staging", .candidateVersion = "9",
             .candidateSHA256 = "ee", .deadlineUnix = -5, .restartCount = 7};
  EXPECT_EQ(*loaded, want);
}

TEST_F(StoreDir, LoadOutcomes) {
  FileStore store(path());
  auto missing = store.load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNoPersistedState));
  EXPECT_EQ(missing.error().message(), "selfupdate: no persisted state");

  ASSERT_TRUE(base::makeDirs(dir_ + "/state", 0700));
  writeText("null");
  auto null = store.load();
  ASSERT_TRUE(null) << null.error().message();
  EXPECT_EQ(*null, State{});

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& bad : {Bad{"", "selfupdate: decode state: unexpected end of JSON input"},
                         Bad{"{\"good\":", "selfupdate: decode state: invalid JSON"},
                         Bad{"[]", "selfupdate: decode state: not a JSON object"},
                         Bad{"{\"restartCount\":\"2\"}",
                             "selfupdate: decode state: json: field restartCount is not an integer in range"}}) {
    writeText(bad.text);
    auto r = store.load();
    ASSERT_FALSE(r) << bad.text;
    EXPECT_EQ(r.error().message(), bad.error);
    EXPECT_FALSE(base::is(r.error(), ErrNoPersistedState));
    EXPECT_EQ(*base::readFile(path()), bad.text);
  }

  // A state path that is a directory: a read failure, not an absent file.
  FileStore dirStore(dir_ + "/state");
  auto unreadable = dirStore.load();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "selfupdate: read state: read " + dir_ + "/state: is a directory");
}

TEST_F(StoreDir, FailedSaveKeepsPreviousFileAndLeavesNoTemporary) {
  FileStore store(path());
  State good = initialState();
  ASSERT_TRUE(store.save(good));
  const std::string before = *base::readFile(path());

  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto result = store.save(*beginStaging(good, "2.0.0", std::string(64, 'a')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("write " + dir_ + "/state/.state-", 0), 0u) << result.error().message();
  EXPECT_NE(result.error().message().find(".tmp: file too large"), std::string::npos) << result.error().message();
  EXPECT_EQ(*base::readFile(path()), before);
  EXPECT_EQ(names(dir_ + "/state"), std::vector<std::string>{"slots.json"});

  // A target that is a directory fails at the rename, again leaving nothing behind.
  ASSERT_EQ(::mkdir((dir_ + "/state/blocked").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ + "/state/blocked/inside").c_str(), 0700), 0);
  auto renamed = FileStore(dir_ + "/state/blocked").save(good);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message().rfind("rename ", 0), 0u) << renamed.error().message();
  EXPECT_EQ(names(dir_ + "/state"), (std::vector<std::string>{"blocked", "slots.json"}));
}

TEST_F(StoreDir, DiscardPartialWritesRemovesOnlyTheRecordsOwnTemporaries) {
  FileStore store(path());
  auto none = store.discardPartialWrites();
  ASSERT_TRUE(none) << "a store whose directory does not exist yet: " << none.error().message();
  EXPECT_TRUE(none->empty());

  // What a save stopped before its rename leaves, beside what others keep in the same directory: the
  // watchdog's own record and its temporaries, written by the agent while the watchdog boots.
  ASSERT_TRUE(store.save(initialState()));
  for (const char* name : {".state-a1B2c3.tmp", ".state-x.tmp", ".watchdog-q9.tmp", "watchdog.json", ".state-.tmp",
                           ".state-old", "state-a1.tmp"}) {
    ASSERT_TRUE(base::writeFile(dir_ + "/state/" + name, "{", 0600)) << name;
  }
  ASSERT_EQ(::mkdir((dir_ + "/state/.state-dir.tmp").c_str(), 0700), 0);

  auto removed = store.discardPartialWrites();
  ASSERT_TRUE(removed) << removed.error().message();
  std::sort(removed->begin(), removed->end());
  EXPECT_EQ(*removed, (std::vector<std::string>{dir_ + "/state/.state-.tmp", dir_ + "/state/.state-a1B2c3.tmp",
                                                dir_ + "/state/.state-x.tmp"}));
  EXPECT_EQ(names(dir_ + "/state"), (std::vector<std::string>{".state-dir.tmp", ".state-old", ".watchdog-q9.tmp",
                                                              "slots.json", "state-a1.tmp", "watchdog.json"}));
  EXPECT_EQ(*store.load(), initialState());
}

}  // namespace
}  // namespace kelto::selfupdate
