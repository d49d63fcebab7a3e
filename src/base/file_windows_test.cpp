#include "base/file.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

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

// The agent and the watchdog read each other's state files, and Windows refuses to replace a file
// that is open. A reader that closes soon delays the replacement; one that holds on fails it cleanly.
TEST_F(AtomicWrite, AReaderHoldingTheFileOpenDelaysOrFailsTheReplacement) {
  const std::string path = dir_ + "\\watchdog.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644, ".state-", ".tmp"));
  auto openForReading = [&] {
    return UniqueHandle(::CreateFileW(widen(path)->c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  };

  UniqueHandle reader = openForReading();
  ASSERT_TRUE(reader);
  {
    // A slow reader: it closes the file a moment after the replacement has begun.
    std::jthread closer([&] {
      ::Sleep(150);
      reader.reset();
    });
    auto replaced = writeFileAtomic(path, "new", 0644, ".state-", ".tmp");
    ASSERT_TRUE(replaced) << replaced.error().message();
  }
  EXPECT_EQ(*readFile(path), "new");

  UniqueHandle stuck = openForReading();
  ASSERT_TRUE(stuck);
  auto refused = writeFileAtomic(path, "newer", 0644, ".state-", ".tmp");
  stuck.reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("rename " + dir_ + "\\.state-", 0), 0u) << refused.error().message();
  EXPECT_EQ(*readFile(path), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"watchdog.json"}) << "no temporary file is left";
}

TEST_F(AtomicWrite, MakeDirsCreatesParentsAndAcceptsExisting) {
  ASSERT_TRUE(makeDirs(dir_ + "\\a\\b/c", 0700));
  EXPECT_TRUE(fs::is_directory(*widen(dir_ + "\\a\\b\\c")));
  EXPECT_TRUE(makeDirs(dir_ + "\\a\\b", 0700));
}

// The access list of path in its text form ("D:P(A;OICI;FA;;;S-1-5-18)"), or the error.
std::string accessListOf(const std::string& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = ::GetNamedSecurityInfoW(widen(path)->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, nullptr, nullptr, &descriptor);
  if (err != ERROR_SUCCESS) return "GetNamedSecurityInfo: " + windowsErrorText(err);
  wchar_t* text = nullptr;
  BOOL converted = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                          DACL_SECURITY_INFORMATION, &text, nullptr);
  std::string out = converted ? narrow(text) : "convert: " + windowsErrorText(::GetLastError());
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return out;
}

std::string processUser() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  UniqueHandle owned(token);
  unsigned char buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return "?";
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// The accounts that the entries of an access list in its text form let in ("SY", "WD", "S-1-5-...").
std::vector<std::string> allowedIn(const std::string& sddl) {
  std::vector<std::string> out;
  for (size_t open = sddl.find("(A;"); open != std::string::npos; open = sddl.find("(A;", open + 1)) {
    size_t close = sddl.find(')', open);
    size_t sid = sddl.rfind(';', close);
    out.push_back(sddl.substr(sid + 1, close - sid - 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Identity files and their directory are written with 0600 and 0700: only the process's own account
// may open them, whatever the folder above lets others do. Windows shows the protected list as it was
// set; Wine keeps only what Unix permissions can hold and shows it as entries for the owner and for
// LocalSystem, so the check is on whom the list lets in.
TEST_F(AtomicWrite, OwnerOnlyModesLetInOnlyTheOwner) {
  const std::string owner = processUser();
  auto onlyOwner = [&](const std::string& path) {
    std::vector<std::string> in = allowedIn(accessListOf(path));
    std::vector<std::string> wine = {owner, "SY"};
    std::sort(wine.begin(), wine.end());
    return in == std::vector<std::string>{owner} || in == wine;
  };
  const std::string dir = dir_ + "\\state\\inner";
  auto made = makeDirs(dir, 0700);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(onlyOwner(dir_ + "\\state")) << accessListOf(dir_ + "\\state");
  EXPECT_TRUE(onlyOwner(dir)) << accessListOf(dir);

  auto written = writeFileAtomic(dir + "\\agent.key", "key", 0600, ".identity-");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(onlyOwner(dir + "\\agent.key")) << accessListOf(dir + "\\agent.key");
  EXPECT_EQ(*readFile(dir + "\\agent.key"), "key");

  // Other modes keep what the folder passes down, which lets others in.
  ASSERT_TRUE(writeFile(dir_ + "\\open.txt", "shared", 0644));
  EXPECT_FALSE(onlyOwner(dir_ + "\\open.txt")) << accessListOf(dir_ + "\\open.txt");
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
