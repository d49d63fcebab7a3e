#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "fs/runner.h"
#include "fs/runner_test_support.h"

namespace kelto::fs {
namespace {

using namespace test;

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator("/proc/self/fd"), {}));
}

TEST(List, DescribesEntriesSortedByName) {
  TempDir dir;
  auto make = [&](const std::string& name, mode_t mode, auto create) {
    create(dir / name);
    ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0) << name;
  };
  auto file = [](const std::string& p) { writeText(p, "hello"); };
  auto directory = [](const std::string& p) { stdfs::create_directory(p); };
  make("b.txt", 0644, file);
  make("a-dir", 0755, directory);
  make("Z", 0600, file);
  make("\xc3\xa9t\xc3\xa9", 0644, file);
  make("setuid", 04755, file);
  make("setgid", 02755, file);
  make("sticky", 01777, directory);
  make("fifo", 0644, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); });
  make("sock", 0755, [](const std::string& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::copy(p.begin(), p.end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  });
  stdfs::create_directory_symlink(dir / "a-dir", dir / "link");
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.txt").c_str(), times, 0), 0);

  struct Want {
    std::string name;
    std::string mode;
    bool dir;
  };
  std::vector<Want> want = {
      {"Z", "-rw-------", false},       {"a-dir", "drwxr-xr-x", true},   {"b.txt", "-rw-r--r--", false},
      {"fifo", "prw-r--r--", false},    {"link", "Lrwxrwxrwx", false},   {"setgid", "grwxr-xr-x", false},
      {"setuid", "urwxr-xr-x", false},  {"sock", "Srwxr-xr-x", false},   {"sticky", "dtrwxrwxrwx", true},
      {"\xc3\xa9t\xc3\xa9", "-rw-r--r--", false},
  };
  // Device nodes need the right to make them; where it is missing those rows are not checked.
  if (::mknod((dir / "chr").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
      ::mknod((dir / "blk").c_str(), S_IFBLK | 0660, makedev(7, 0)) == 0) {
    ASSERT_EQ(::chmod((dir / "chr").c_str(), 0666), 0);
    ASSERT_EQ(::chmod((dir / "blk").c_str(), 0660), 0);
    want.insert(want.begin() + 3, {"blk", "Drw-rw----", false});
    want.insert(want.begin() + 4, {"chr", "Dcrw-rw-rw-", false});
  }

  Runner runner;
  auto entries = runner.list(dir.path().string());
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ((*entries)[i].name, want[i].name);
    EXPECT_EQ((*entries)[i].mode, want[i].mode);
    EXPECT_EQ((*entries)[i].dir, want[i].dir);
  }
  const Entry& b = (*entries)[2];
  ASSERT_EQ(b.name, "b.txt");
  EXPECT_EQ(b.size, 5);
  EXPECT_EQ(b.modUnix, 1700000000);
}

TEST(List, EmptyAndFailing) {
  TempDir dir;
  stdfs::create_directory(dir / "empty");
  writeText(dir / "file", "x");
  Runner runner;

  auto empty = runner.list(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty path"},
      {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
      {dir / "file", "open " + (dir / "file") + ": not a directory"},
      // The part before a NUL byte is a directory that could be listed; the path as given is not.
      {dir / std::string("empty\0/etc", 10), "open " + (dir / std::string("empty\0/etc", 10)) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    auto entries = runner.list(c.path);
    ASSERT_FALSE(entries) << c.path;
    EXPECT_EQ(entries.error().message(), c.error);
  }
}

// A directory that may be read but not searched: its names are known, their details are not.
TEST(List, LeavesOutEntriesWithoutDetails) {
  TempDir dir;
  stdfs::create_directory(dir / "locked");
  writeText(dir / "locked/a", "x");
  writeText(dir / "locked/b", "y");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0444), 0);

  // 0: listed without error and without entries; 1: failed; 2: entries came back.
  auto check = [&] {
    auto entries = list(dir / "locked");
    if (!entries) return 1;
    return entries->empty() ? 0 : 2;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  // Root reads every entry's details, so the listing runs as an unprivileged child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Roots, SlashOnly) {
  Runner runner;
  EXPECT_EQ(runner.roots(), std::vector<std::string>{"/"});
}

TEST(Read, Failures) {
  TempDir dir;
  writeText(dir / "big", pattern(200000));
  Runner runner;

  Chunks missing;
  EXPECT_EQ(errText(runner.read("op", dir / "missing", missing.sink())),
            "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(missing.seqs.empty());

  Chunks directory;
  EXPECT_EQ(errText(runner.read("op", dir.path().string(), directory.sink())),
            "read " + dir.path().string() + ": is a directory");
  EXPECT_TRUE(directory.seqs.empty());

  Chunks truncated;
  const std::string nul = dir / std::string("big\0.txt", 8);
  EXPECT_EQ(errText(runner.read("op", nul, truncated.sink())), "open " + nul + ": invalid argument");
  EXPECT_TRUE(truncated.seqs.empty());

  Chunks refused;
  auto refuse = [](std::int64_t) -> std::optional<base::Error> { return base::Error("consumer gone"); };
  EXPECT_EQ(errText(runner.read("op", dir / "big", refused.sink(refuse))), "consumer gone");
  EXPECT_EQ(refused.seqs, std::vector<std::int64_t>{0});
}

TEST(Write, NewFileIsNotReadOnly) {
  TempDir dir;
  const mode_t old = ::umask(0);
  Runner runner;
  auto err = runner.openWrite("up", dir / "new");
  ::umask(old);
  ASSERT_EQ(errText(err), "");
  EXPECT_EQ(errText(runner.closeWrite("up")), "");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(Write, Failures) {
  TempDir dir;
  Runner runner;

  EXPECT_EQ(errText(runner.closeWrite("x")), R"(no write session "x")");
  EXPECT_EQ(errText(runner.writeChunk("x", "data")), R"(no write session "x")");
  EXPECT_EQ(errText(runner.closeWrite("a\"b\n")), R"(no write session "a\"b\n")");

  const std::string nested = dir / "no/such/file";
  EXPECT_EQ(errText(runner.openWrite("up", nested)), "open " + nested + ": no such file or directory");
  EXPECT_EQ(errText(runner.writeChunk("up", "data")), R"(no write session "up")");
  EXPECT_FALSE(stdfs::exists(dir / "no"));
  const std::string nul = dir / std::string("made\0.evil", 10);
  EXPECT_EQ(errText(runner.openWrite("nul", nul)), "open " + nul + ": invalid argument");
  EXPECT_FALSE(stdfs::exists(dir / "made")) << "the path was not cut short at its NUL byte";

  // A failed write ends the session.
  ASSERT_EQ(errText(runner.openWrite("full", "/dev/full")), "");
  EXPECT_EQ(errText(runner.writeChunk("full", "data")), "write /dev/full: no space left on device");
  EXPECT_EQ(errText(runner.writeChunk("full", "data")), R"(no write session "full")");
  EXPECT_EQ(errText(runner.closeWrite("full")), R"(no write session "full")");

  // A cancel aimed at a write session does not end it.
  ASSERT_EQ(errText(runner.openWrite("up", dir / "kept")), "");
  runner.cancel("up");
  EXPECT_EQ(errText(runner.writeChunk("up", "kept")), "");
  EXPECT_EQ(errText(runner.closeWrite("up")), "");
  EXPECT_EQ(readText(dir / "kept"), "kept");
}

TEST(Write, ReusedIdentifierClosesTheEarlierFile) {
  TempDir dir;
  const std::size_t before = openDescriptors();
  {
    Runner runner;
    ASSERT_EQ(errText(runner.openWrite("up", dir / "first")), "");
    ASSERT_EQ(errText(runner.writeChunk("up", "first")), "");
    const std::size_t oneOpen = openDescriptors();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(errText(runner.openWrite("up", dir / ("f" + std::to_string(i)))), "");
    EXPECT_EQ(openDescriptors(), oneOpen);
    ASSERT_EQ(errText(runner.writeChunk("up", "last")), "");
    EXPECT_EQ(errText(runner.closeWrite("up")), "");
    EXPECT_EQ(readText(dir / "first"), "first");
    EXPECT_EQ(readText(dir / "f49"), "last");

    // Sessions still open when the runner goes are closed with it.
    ASSERT_EQ(errText(runner.openWrite("left-open", dir / "left")), "");
  }
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace kelto::fs
