// The state file on Windows, below a folder whose name is not plain ASCII, as a user's temporary
// folder or a data directory may be.
#include "wdupdate/store.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "wdupdate/layout.h"
#include "wdupdate/service_fixture_windows.h"

namespace kelto::wdupdate {
namespace {

using namespace testing;

TEST(FileStoreOnWindows, TellsAMissingRecordFromAnUnreadableOne) {
  ScopedDir dir;
  const Layout layout{dir.path("donn\xC3\xA9" "es-\xE2\x82\xAC")};  // "données-€"
  FileStore store(layout.stateFile());

  auto missing = store.load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::is(missing.error(), ErrNoPersistedState)) << missing.error().message();

  ASSERT_TRUE(store.save(State::initial(kSlotB)));
  EXPECT_EQ(store.load(), State::initial(kSlotB));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(*base::widen(base::dirOf(layout.stateFile())))) {
    names.push_back(base::narrow(e.path().filename().wstring()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"watchdog.json"}) << "no temporary file is left";

  // A folder where the file should be: it exists, so this is a failed read, not a missing record.
  FileStore taken(layout.base + "\\state\\taken");
  ASSERT_TRUE(base::makeDirs(taken.path(), 0700));
  auto unreadable = taken.load();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("wdupdate: read state: ")) << unreadable.error().message();
  EXPECT_FALSE(base::is(unreadable.error(), ErrNoPersistedState));
}

}  // namespace
}  // namespace kelto::wdupdate
