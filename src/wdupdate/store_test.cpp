#include "wdupdate/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/temp_dir.h"
#include "wdupdate/layout.h"

namespace kelto::wdupdate {
namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileStore, WritesTheExactTextAndReadsItBack) {
  testing::TempDir tmp;
  Layout layout{tmp.path("base")};
  FileStore store(layout.stateFile());

  struct Case {
    State state;
    const char* text;
  };
  const std::vector<Case> cases = {
      {State::initial(kSlotA),
       "{\n  \"good\": \"A\",\n  \"active\": \"A\",\n  \"candidate\": \"\",\n  \"phase\": \"idle\"\n}"},
      {State{kSlotA, kSlotB, kSlotB, kPhaseSwapping, "1.3.0", "00ff", 1700000123},
       "{\n  \"good\": \"A\",\n  \"active\": \"B\",\n  \"candidate\": \"B\",\n  \"phase\": \"swapping\",\n"
       "  \"candidateVersion\": \"1.3.0\",\n  \"sha256\": \"00ff\",\n  \"deadlineUnix\": 1700000123\n}"},
      {State{kSlotB, kSlotB, "", kPhaseRolledBack, "", "", -5},
       "{\n  \"good\": \"B\",\n  \"active\": \"B\",\n  \"candidate\": \"\",\n  \"phase\": \"rolled_back\",\n"
       "  \"deadlineUnix\": -5\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.phase);
    auto saved = store.save(c.state);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    auto text = base::readFile(layout.stateFile());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, c.state);
  }
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path("base") + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(namesIn(tmp.path("base") + "/state"), std::vector<std::string>{"watchdog.json"});
}

TEST(FileStore, ReadsWhatAnotherWriterLeft) {
  testing::TempDir tmp;
  FileStore store(tmp.path("watchdog.json"));
  struct Case {
    const char* name;
    const char* text;
    State want;
  };
  const std::vector<Case> cases = {
      {"extra keys are ignored",
       R"({"good":"B","active":"A","candidate":"A","phase":"swapping","deadlineUnix":42,"note":{"x":[1,2]},"v":2})",
       State{kSlotB, kSlotA, kSlotA, kPhaseSwapping, "", "", 42}},
      {"missing keys stay empty", R"({"phase":"idle"})", State{"", "", "", kPhaseIdle, "", "", 0}},
      {"null leaves a field empty", R"({"good":null,"phase":"idle","sha256":"ab"})",
       State{"", "", "", kPhaseIdle, "", "ab", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::writeFile(store.path(), c.text, 0600).has_value());
    auto loaded = store.load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, c.want);
  }
}

TEST(FileStore, RefusesWhatItCannotDecode) {
  testing::TempDir tmp;
  FileStore store(tmp.path("watchdog.json"));
  for (const char* text : {"", "{\"good\":", "[1]", "{\"good\":1}", "{\"deadlineUnix\":\"soon\"}",
                           "{\"deadlineUnix\":1e30}", "{\"deadlineUnix\":18446744073709551615}"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(base::writeFile(store.path(), text, 0600).has_value());
    auto loaded = store.load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with("wdupdate: decode state: ")) << loaded.error().message();
    EXPECT_FALSE(base::is(loaded.error(), ErrNoPersistedState));
  }
  // Nesting is bounded: a deep document is refused, not recursed into.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  ASSERT_TRUE(base::writeFile(store.path(), deep, 0600).has_value());
  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("wdupdate: decode state: "));
}

TEST(FileStore, AMissingFileIsTheSentinelAndLoadOrStartsFromTheSlot) {
  testing::TempDir tmp;
  FileStore store(tmp.path("state/watchdog.json"));
  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "wdupdate: no persisted state");
  EXPECT_TRUE(base::is(base::Error::wrap("watchdog: self-update recover: ", loaded.error()), ErrNoPersistedState));
  // Identity decides, not text.
  EXPECT_FALSE(base::is(base::Error("wdupdate: no persisted state"), ErrNoPersistedState));

  auto initial = loadOr(store, kSlotB);
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(*initial, State::initial(kSlotB));

  ASSERT_TRUE(store.save(State{kSlotA, kSlotA, kSlotB, kPhaseStaging, "9", "", 0}).has_value());
  EXPECT_EQ(loadOr(store, kSlotB)->phase, kPhaseStaging);

  ASSERT_TRUE(base::writeFile(store.path(), "nonsense", 0600).has_value());
  auto corrupt = loadOr(store, kSlotB);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().message().starts_with("wdupdate: decode state: "));
}

TEST(FileStore, AFailedReadIsWrapped) {
  testing::TempDir tmp;
  // A directory where the file should be: it exists, so this is not "no persisted state".
  ASSERT_EQ(::mkdir(tmp.path("watchdog.json").c_str(), 0700), 0);
  FileStore store(tmp.path("watchdog.json"));
  auto loaded = store.load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("wdupdate: read state: ")) << loaded.error().message();
  EXPECT_FALSE(base::is(loaded.error(), ErrNoPersistedState));
}

TEST(FileStore, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  testing::TempDir tmp;
  std::string dir = tmp.path("state");
  FileStore store(dir + "/watchdog.json");
  const State old = State::initial(kSlotA);
  ASSERT_TRUE(store.save(old).has_value());
  const std::string oldText = *base::readFile(store.path());

  // The state path taken by a directory: the rename fails after the temporary file was written.
  FileStore blocked(dir + "/taken");
  ASSERT_EQ(::mkdir(blocked.path().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((blocked.path() + "/inside").c_str(), 0700), 0);
  auto saved = blocked.save(State::initial(kSlotB));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().message().starts_with("rename ")) << saved.error().message();
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"taken", "watchdog.json"}));

  if (::geteuid() != 0) {
    // A directory nobody may write to: no temporary file can be made, the old record stays.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
    auto refused = store.save(State::initial(kSlotB));
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(*base::readFile(store.path()), oldText);
    EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"taken", "watchdog.json"}));
  }
}

}  // namespace
}  // namespace kelto::wdupdate
