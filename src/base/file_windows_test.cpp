#include "base/file.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/win32.h"

namespace kelto::base {
namespace {

namespace fs = std::filesystem;

// The child's part of FaultPointBetweenWriteAndRename: replace the file named here, then stop.
constexpr char kChildTargetVariable[] = "KELTO_BASE_TEST_ATOMIC_TARGET";
constexpr wchar_t kChildTargetVariableW[] = L"KELTO_BASE_TEST_ATOMIC_TARGET";

// A new directory under the temporary folder, removed with everything in it.
class ScopedDir {
 public:
  ScopedDir() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kelto-file-test-" + std::to_string(rd()));
    fs::create_directory(dir);
    path_ = narrow(dir.wstring());
  }
  ~ScopedDir() {
    std::error_code ec;
    fs::remove_all(*widen(path_), ec);
  }
  const std::string& path() const { return path_; }
  // The names in the directory as UTF-8.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(*widen(path_))) out.push_back(narrow(e.path().filename().wstring()));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

class TempDir : public ::testing::Test {
 protected:
  std::vector<std::string> names() const { return scoped_.names(); }
  ScopedDir scoped_;
  const std::string& dir_ = scoped_.path();
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesWholeUnderItsUnicodeName) {
  const std::string name = "\xC3\xA9tat-\xE2\x82\xAC.json";  // "état-€.json"
  std::string path = dir_ + "\\" + name;
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644, ".state-", ".tmp"));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600, ".state-", ".tmp"));
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(names(), std::vector<std::string>{name});
}

TEST_F(AtomicWrite, ModeWithoutOwnerWriteMakesTheFileReadOnly) {
  struct Case {
    mode_t mode;
    bool readOnly;
  };
  for (Case c : {Case{0444, true}, Case{0755, false}, Case{0600, false}}) {
    std::string path = dir_ + "\\mode-" + std::to_string(c.mode);
    ASSERT_TRUE(writeFileAtomic(path, "x", c.mode, ".agent-"));
    DWORD attrs = ::GetFileAttributesW(widen(path)->c_str());
    ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ((attrs & FILE_ATTRIBUTE_READONLY) != 0, c.readOnly) << std::oct << c.mode;
  }
}

TEST_F(AtomicWrite, FailedRenameLeavesNoTemporary) {
  std::string path = dir_ + "\\target";
  ASSERT_TRUE(makeDirs(path + "\\inside", 0700));
  // A read-only temporary file has to be made writable again before it can be deleted.
  for (mode_t mode : {0600, 0444}) {
    auto result = writeFileAtomic(path, "x", mode, ".agent-");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("rename " + dir_ + "\\.agent-", 0), 0u) << result.error().message();
    EXPECT_EQ(names(), std::vector<std::string>{"target"}) << std::oct << mode;
  }
}

TEST_F(AtomicWrite, ErrorsNameTheOperationAndThePath) {
  std::string missing = dir_ + "\\none";
  std::string badUtf8 = dir_ + "\\bad-\xFF";
  ASSERT_TRUE(writeFile(dir_ + "\\f", "x", 0600));
  auto errorOf = [](const auto& result) { return result ? std::string() : result.error().message(); };
  struct Case {
    const char* what;
    std::string error;
    std::string prefix;
    std::string reason;  // the system's text when empty
  };
  Case cases[] = {
      {"read missing", errorOf(readFile(missing)), "open " + missing + ": "},
      {"read bad name", errorOf(readFile(badUtf8)), "open " + badUtf8 + ": "},
      {"write into missing dir", errorOf(writeFileAtomic(missing + "\\x", "x", 0600, ".s-")),
       "create temporary file for " + missing + "\\x: "},
      {"mkdir under a file", errorOf(makeDirs(dir_ + "\\f\\sub", 0700)), "mkdir " + dir_ + "\\f: ",
       "not a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.rfind(c.prefix, 0), 0u) << c.what << ": " << c.error;
    std::string reason = c.error.substr(std::min(c.prefix.size(), c.error.size()));
    if (!c.reason.empty()) {
      EXPECT_EQ(reason, c.reason) << c.what;
    } else {
      EXPECT_FALSE(reason.empty()) << c.what << ": no reason in " << c.error;
      EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << c.what << ": " << c.error;
    }
  }
}

TEST_F(AtomicWrite, MakeDirsCreatesParentsAndAcceptsExisting) {
  ASSERT_TRUE(makeDirs(dir_ + "\\a\\b/c", 0700));
  EXPECT_TRUE(fs::is_directory(*widen(dir_ + "\\a\\b\\c")));
  EXPECT_TRUE(makeDirs(dir_ + "\\a\\b", 0700));
}

TEST(DirOf, SplitsAtEitherSeparatorAndKeepsRoots) {
  struct Case {
    const char* path;
    const char* dir;
  };
  for (Case c : {Case{"C:\\a\\b", "C:\\a"}, Case{"C:\\a", "C:\\"}, Case{"C:a", "C:"}, Case{"C:/a/b", "C:/a"},
                 Case{"\\a", "\\"}, Case{"a\\b", "a"}, Case{"a", "."}}) {
    EXPECT_EQ(dirOf(c.path), c.dir) << c.path;
  }
}

// The test binary runs itself as the child, which replaces the file and is stopped at the fault point
// between the write and the rename: the child dies there with 137, the old content stays and the
// temporary file is left for its owner to clear up.
TEST(AtomicWriteCrash, FaultPointBetweenWriteAndRename) {
  if (const char* target = std::getenv(kChildTargetVariable)) {
    auto r = writeFileAtomic(target, "new", 0600, ".state-", ".tmp");
    std::fprintf(stderr, "child: fault point not reached: %s\n", r ? "written" : r.error().message().c_str());
    std::_Exit(3);
  }
  ScopedDir dir;
  std::string path = dir.path() + "\\slots.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600, ".state-", ".tmp"));

  wchar_t self[MAX_PATH * 4];
  DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  ASSERT_GT(n, 0u);
  std::wstring command = L"\"" + std::wstring(self, n) + L"\" --gtest_filter=AtomicWriteCrash.FaultPointBetweenWriteAndRename";
  // The child inherits the environment as it is when it starts.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"KELTO_FAULT_POINT", L"written:slots.json"));
  ASSERT_TRUE(::SetEnvironmentVariableW(kChildTargetVariableW, widen(path)->c_str()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  DWORD startError = ::GetLastError();
  ::SetEnvironmentVariableW(L"KELTO_FAULT_POINT", nullptr);
  ::SetEnvironmentVariableW(kChildTargetVariableW, nullptr);
  ASSERT_TRUE(started) << windowsErrorText(startError);
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60'000), WAIT_OBJECT_0) << "child still running after 60 s";
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 137u);

  EXPECT_EQ(*readFile(path), "old");
  std::vector<std::string> left = dir.names();
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  EXPECT_EQ(left[0].rfind(".state-", 0), 0u) << left[0];
  EXPECT_EQ(*readFile(dir.path() + "\\" + left[0]), "new");
  EXPECT_EQ(left[1], "slots.json");
}

}  // namespace
}  // namespace kelto::base
