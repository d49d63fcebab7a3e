#include "base/file.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

// The fsync and rename calls of this binary, recorded as "fsync <path>" and "rename <from> <to>" while
// a test listens; the real calls are made either way. Durability cannot be seen after the fact
// without cutting the power, but the calls that give it can.
namespace {

std::mutex syscallsMu;
bool recordSyscalls = false;
std::vector<std::string> syscalls;

void recordSyscall(std::string call) {
  std::lock_guard lock(syscallsMu);
  if (recordSyscalls) syscalls.push_back(std::move(call));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  std::error_code ec;
  recordSyscall("fsync " + std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  recordSyscall(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace kelto::base {
namespace {

class SyscallRecorder {
 public:
  SyscallRecorder() {
    std::lock_guard lock(syscallsMu);
    syscalls.clear();
    recordSyscalls = true;
  }
  ~SyscallRecorder() {
    std::lock_guard lock(syscallsMu);
    recordSyscalls = false;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(syscallsMu);
    return syscalls;
  }
};

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelto-file-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesWholeWithMode) {
  std::string path = dir_ + "/slots.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0644, ".state-"));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600, ".state-"));
  EXPECT_EQ(*readFile(path), "new");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"slots.json"});
}

TEST_F(AtomicWrite, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  std::string path = dir_ + "/slots.json";
  ASSERT_TRUE(writeFileAtomic(path, "old", 0600, ".state-"));

  // A file-size limit makes the write itself fail, as a full disk would.
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  tiny.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto result = writeFileAtomic(path, std::string(1024, 'x'), 0600, ".state-");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("write " + dir_ + "/.state-"), std::string::npos)
      << result.error().message();
  EXPECT_EQ(*readFile(path), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"slots.json"});
}

TEST_F(AtomicWrite, FailedRenameLeavesNoTemporary) {
  std::string path = dir_ + "/target";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((path + "/inside").c_str(), 0700), 0);
  auto result = writeFileAtomic(path, "x", 0600, ".agent-");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("rename ", 0), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});
}

TEST_F(AtomicWrite, NewNamesAreFlushedWithTheirDirectory) {
  std::string path = dir_ + "/state/slots.json";
  SyscallRecorder recorder;
  ASSERT_TRUE(makeDirs(dir_ + "/state", 0755));
  ASSERT_TRUE(writeFileAtomic(path, "new", 0600, ".state-"));
  std::vector<std::string> calls = recorder.calls();

  // The new directory's entry in its parent, then the file's bytes, the rename, and the rename's
  // directory after it: a flush of the directory before the rename would not keep the new name.
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "fsync " + dir_);
  EXPECT_EQ(calls[1].rfind("fsync " + dir_ + "/state/.state-", 0), 0u) << calls[1];
  EXPECT_EQ(calls[2], "rename " + calls[1].substr(6) + " " + path);
  EXPECT_EQ(calls[3], "fsync " + dir_ + "/state");
}

TEST_F(AtomicWrite, ReadAndMakeDirsErrorsNameTheOperation) {
  auto missing = readFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");

  ASSERT_TRUE(makeDirs(dir_ + "/a/b/c", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(writeFile(dir_ + "/f", "x", 0600));
  EXPECT_FALSE(makeDirs(dir_ + "/f/sub", 0700));
}

}  // namespace
}  // namespace kelto::base
