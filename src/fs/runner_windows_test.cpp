#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>

#include "base/win32.h"
#include "fs/runner.h"
#include "fs/runner_test_support.h"

namespace kelto::fs {
namespace {

using namespace test;

std::wstring wide(const std::string& path) { return *base::widen(path); }

// The text an operation's failure carries: the operation, the path and the system's message for code.
std::string osError(const std::string& op, const std::string& path, DWORD code) {
  return op + " " + path + ": " + base::windowsErrorText(code);
}

bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

void setAttributes(const std::string& path, DWORD attrs) {
  ASSERT_TRUE(::SetFileAttributesW(wide(path).c_str(), attrs)) << path << ": " << base::windowsErrorText(::GetLastError());
}

void setWriteTime(const std::string& path, std::int64_t unixSeconds, std::int64_t extraTicks = 0) {
  base::UniqueHandle h(::CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(h) << path << ": " << base::windowsErrorText(::GetLastError());
  auto ticks = static_cast<std::uint64_t>(unixSeconds * 10000000 + 116444736000000000 + extraTicks);
  FILETIME ft{.dwLowDateTime = static_cast<DWORD>(ticks), .dwHighDateTime = static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(::SetFileTime(h.get(), nullptr, nullptr, &ft)) << path;
}

const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
  for (const Entry& e : entries) {
    if (std::equal(e.name.begin(), e.name.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &e;
    }
  }
  return nullptr;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

TEST(WindowsRoots, EveryDriveLetterInOrder) {
  std::vector<std::string> want;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root{letter, ':', '\\'};
    if (::GetDriveTypeW(wide(root).c_str()) != DRIVE_NO_ROOT_DIR) want.push_back(root);
  }
  Runner runner;
  EXPECT_EQ(runner.roots(), want);
  EXPECT_NE(std::find(want.begin(), want.end(), "C:\\"), want.end());
  if (underWine()) {
    EXPECT_NE(std::find(want.begin(), want.end(), "Z:\\"), want.end()) << "Wine shows / as Z:";
  }
}

TEST(WindowsList, DriveRoots) {
  Runner runner;
  // The temporary folder's first component lies in its drive's root, as a directory.
  const std::string temp = utf8(stdfs::temp_directory_path());
  ASSERT_GT(temp.size(), 3u);
  const std::string root = temp.substr(0, 3);
  const std::string first = temp.substr(3, temp.find('\\', 3) - 3);
  std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {root, {first}},
      {"C:\\", {"windows"}},
  };
  // Wine's Z: is the host's /.
  if (underWine()) cases.push_back({"Z:\\", {"tmp", "etc"}});

  for (const auto& [path, dirs] : cases) {
    SCOPED_TRACE(path);
    auto entries = runner.list(path);
    ASSERT_TRUE(entries) << entries.error().message();
    auto sorted = names(*entries);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    EXPECT_EQ(find(*entries, "."), nullptr);
    EXPECT_EQ(find(*entries, ".."), nullptr);
    for (const auto& dir : dirs) {
      const Entry* e = find(*entries, dir);
      ASSERT_NE(e, nullptr) << dir;
      EXPECT_TRUE(e->dir) << dir;
      EXPECT_EQ(e->mode.substr(0, 1), "d") << dir;
      EXPECT_EQ(e->size, 0) << dir;
    }
  }
}

TEST(WindowsList, AttributesAndTimes) {
  TempDir dir;
  writeText(dir / "b.txt", "hello");
  writeText(dir / "Z", "");
  writeText(dir / "read-only", "x");
  writeText(dir / "hidden", "xy");
  writeText(dir / "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac");
  stdfs::create_directory(fromUtf8(dir / "a-dir"));
  setAttributes(dir / "read-only", FILE_ATTRIBUTE_READONLY);
  setAttributes(dir / "hidden", FILE_ATTRIBUTE_HIDDEN);
  setWriteTime(dir / "b.txt", 1700000000, 9999999);
  // Half a second before 1970 belongs to the second before it.
  setWriteTime(dir / "Z", -1, 5000000);
  setWriteTime(dir / "a-dir", 1600000000);

  struct Want {
    std::string name;
    std::string mode;
    bool dir;
    std::int64_t size;
    std::optional<std::int64_t> modUnix;
  };
  // Byte order: capitals before small letters, and UTF-8 after both.
  std::vector<Want> want = {
      {"Z", "-rw-rw-rw-", false, 0, -1},
      {"a-dir", "drwxrwxrwx", true, 0, 1600000000},
      {"b.txt", "-rw-rw-rw-", false, 5, 1700000000},
      {"hidden", "-rw-rw-rw-", false, 2, std::nullopt},
      {"read-only", "-r--r--r--", false, 1, std::nullopt},
      {"\xc3\xa9t\xc3\xa9", "-rw-rw-rw-", false, 3, std::nullopt},
  };
  // A link to a directory is a link, not a directory. Making one may need a right the account lacks,
  // and Wine reports success without making any.
  if (::CreateSymbolicLinkW(wide(dir / "link").c_str(), wide(dir / "a-dir").c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetFileAttributesW(wide(dir / "link").c_str()) != INVALID_FILE_ATTRIBUTES) {
    want.insert(want.begin() + 4, {"link", "Lrw-rw-rw-", false, 0, std::nullopt});
  } else {
    std::printf("symbolic link not checked: none could be made\n");
  }

  Runner runner;
  auto entries = runner.list(utf8(dir.path()));
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> wantNames;
  for (const Want& w : want) wantNames.push_back(w.name);
  ASSERT_EQ(names(*entries), wantNames);
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Entry& e = (*entries)[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.mode, want[i].mode);
    EXPECT_EQ(e.dir, want[i].dir);
    EXPECT_EQ(e.size, want[i].size);
    if (want[i].modUnix) {
      EXPECT_EQ(e.modUnix, *want[i].modUnix);
    }
  }

  // A trailing separator and forward slashes name the same directory.
  for (const std::string& same : {utf8(dir.path()) + "\\", dir / "a-dir/.."}) {
    auto again = runner.list(same);
    ASSERT_TRUE(again) << same << ": " << again.error().message();
    EXPECT_EQ(names(*again), wantNames) << same;
  }
}

TEST(WindowsList, EmptyAndFailing) {
  TempDir dir;
  stdfs::create_directory(fromUtf8(dir / "empty"));
  writeText(dir / "file", "x");
  Runner runner;

  auto empty = runner.list(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  const std::string nul = dir / std::string("empty\0\\..\\file", 14);
  const std::string notUtf8 = utf8(dir.path()) + "\\bad\xff";
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"", "empty path"},
      {dir / "missing", osError("open", dir / "missing", ERROR_FILE_NOT_FOUND)},
      {dir / "missing\\below", osError("open", dir / "missing\\below", ERROR_PATH_NOT_FOUND)},
      {dir / "file", osError("open", dir / "file", ERROR_DIRECTORY)},
      // The part before the NUL byte is a directory that could be listed; the path as given is not.
      {nul, osError("open", nul, ERROR_INVALID_NAME)},
      {notUtf8, osError("open", notUtf8, base::kErrorNoUnicodeTranslation)},
  };
  for (const auto& c : cases) {
    auto entries = runner.list(c.path);
    ASSERT_FALSE(entries) << c.path;
    EXPECT_EQ(entries.error().message(), c.error);
  }
}

TEST(WindowsRead, RoundTripUnderAUnicodeName) {
  TempDir dir;
  const std::string path = dir / "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5.bin";  // "данные.bin"
  const std::string content = pattern(150000);
  Runner runner;

  ASSERT_EQ(errText(runner.openWrite("up", path)), "");
  for (std::size_t at = 0; at < content.size(); at += 40000) {
    ASSERT_EQ(errText(runner.writeChunk("up", std::string_view(content).substr(at, 40000))), "");
  }
  ASSERT_EQ(errText(runner.closeWrite("up")), "");

  Chunks got;
  EXPECT_EQ(errText(runner.read("dl", path, got.sink())), "");
  EXPECT_EQ(got.sizes, (std::vector<std::size_t>{65536, 65536, 18928}));
  EXPECT_TRUE(got.bytes == content);
  EXPECT_EQ(::GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "a new file is not read-only";
}

TEST(WindowsRead, SharingWithOtherPrograms) {
  TempDir dir;
  const std::string path = dir / "log.txt";
  writeText(path, "line\n");
  Runner runner;

  // A file that another program is writing can be downloaded; one it holds exclusively cannot.
  {
    base::UniqueHandle writer(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    Chunks got;
    EXPECT_EQ(errText(runner.read("dl", path, got.sink())), "");
    EXPECT_EQ(got.bytes, "line\n");
  }
  {
    base::UniqueHandle exclusive(::CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(exclusive);
    Chunks got;
    EXPECT_EQ(errText(runner.read("dl", path, got.sink())), osError("open", path, ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(got.seqs.empty());
    EXPECT_EQ(errText(runner.openWrite("up", path)), osError("open", path, ERROR_SHARING_VIOLATION));
  }
  // A download does not keep the file from being renamed away meanwhile (a log being rotated).
  Chunks got;
  auto rotate = [&](std::int64_t) -> std::optional<base::Error> {
    if (!::MoveFileW(wide(path).c_str(), wide(dir / "log.1").c_str())) {
      return base::Error("rename during the read: " + base::windowsErrorText(::GetLastError()));
    }
    return std::nullopt;
  };
  EXPECT_EQ(errText(runner.read("dl", path, got.sink(rotate))), "");
  EXPECT_EQ(readText(dir / "log.1"), "line\n");
}

TEST(WindowsRead, Failures) {
  TempDir dir;
  stdfs::create_directory(fromUtf8(dir / "sub"));
  writeText(dir / "big", pattern(100));
  const std::string nul = dir / std::string("big\0.txt", 8);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing", osError("open", dir / "missing", ERROR_FILE_NOT_FOUND)},
      {dir / "sub", osError("open", dir / "sub", ERROR_ACCESS_DENIED)},
      {nul, osError("open", nul, ERROR_INVALID_NAME)},
  };
  Runner runner;
  for (const auto& c : cases) {
    Chunks got;
    EXPECT_EQ(errText(runner.read("op", c.path, got.sink())), c.error);
    EXPECT_TRUE(got.seqs.empty()) << c.path;
  }
}

TEST(WindowsWrite, OpeningEmptiesTheFileAndKeepsItsAttributes) {
  TempDir dir;
  writeText(dir / "plain", "old content that must go");
  writeText(dir / "hidden", "old hidden content");
  setAttributes(dir / "hidden", FILE_ATTRIBUTE_HIDDEN);
  Runner runner;

  for (const std::string name : {"plain", "hidden"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    DWORD before = ::GetFileAttributesW(wide(path).c_str());
    ASSERT_EQ(errText(runner.openWrite(name, path)), "");
    EXPECT_EQ(stdfs::file_size(fromUtf8(path)), 0u) << "emptied before any chunk";
    EXPECT_EQ(errText(runner.writeChunk(name, "new")), "");
    EXPECT_EQ(errText(runner.closeWrite(name)), "");
    EXPECT_EQ(readText(path), "new");
    EXPECT_EQ(::GetFileAttributesW(wide(path).c_str()) & FILE_ATTRIBUTE_HIDDEN, before & FILE_ATTRIBUTE_HIDDEN);
  }
}

TEST(WindowsWrite, Failures) {
  TempDir dir;
  writeText(dir / "read-only", "kept");
  setAttributes(dir / "read-only", FILE_ATTRIBUTE_READONLY);
  const std::string nul = dir / std::string("made\0.evil", 10);
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {dir / "no\\such\\file", osError("open", dir / "no\\such\\file", ERROR_PATH_NOT_FOUND)},
      {utf8(dir.path()), osError("open", utf8(dir.path()), ERROR_ACCESS_DENIED)},
      {nul, osError("open", nul, ERROR_INVALID_NAME)},
  };
  // Wine running as root writes read-only files as the host lets root do.
  const bool readOnlyHolds = !base::UniqueHandle(::CreateFileW(wide(dir / "read-only").c_str(), GENERIC_WRITE, 0,
                                                                nullptr, OPEN_EXISTING, 0, nullptr));
  if (readOnlyHolds) {
    cases.push_back({dir / "read-only", osError("open", dir / "read-only", ERROR_ACCESS_DENIED)});
  } else {
    std::printf("read-only file not checked: this system lets the account write it\n");
  }
  Runner runner;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string opId = "up" + std::to_string(i);
    EXPECT_EQ(errText(runner.openWrite(opId, cases[i].path)), cases[i].error);
    EXPECT_EQ(errText(runner.writeChunk(opId, "data")), "no write session \"" + opId + "\"") << cases[i].path;
  }
  EXPECT_EQ(readText(dir / "read-only"), "kept");
  EXPECT_FALSE(stdfs::exists(fromUtf8(dir / "no")));
  EXPECT_FALSE(stdfs::exists(fromUtf8(dir / "made"))) << "the path was not cut short at its NUL byte";
}

// A pipe whose reader has gone takes no more bytes: the write fails and ends the session.
TEST(WindowsWrite, FailedWriteEndsTheSession) {
  const std::string name = "\\\\.\\pipe\\kelto-fs-test-" + std::to_string(::GetCurrentProcessId());
  base::UniqueHandle server(::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                               0, 65536, 0, nullptr));
  ASSERT_TRUE(server) << base::windowsErrorText(::GetLastError());
  Runner runner;
  ASSERT_EQ(errText(runner.openWrite("pipe", name)), "");
  ASSERT_TRUE(::ConnectNamedPipe(server.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED);
  ASSERT_EQ(errText(runner.writeChunk("pipe", "first")), "");
  char buf[16];
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(server.get(), buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "first");
  server.reset();

  auto err = runner.writeChunk("pipe", "second");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("write " + name + ": ")) << err->message();
  EXPECT_EQ(errText(runner.writeChunk("pipe", "third")), R"(no write session "pipe")");
  EXPECT_EQ(errText(runner.closeWrite("pipe")), R"(no write session "pipe")");
}

// An earlier upload under a reused identifier is closed: nothing holds its file open any more.
TEST(WindowsWrite, ReusedIdentifierClosesTheEarlierFile) {
  TempDir dir;
  Runner runner;
  ASSERT_EQ(errText(runner.openWrite("up", dir / "first")), "");
  ASSERT_EQ(errText(runner.writeChunk("up", "first")), "");
  auto openExclusively = [&](const std::string& path) {
    return base::UniqueHandle(
        ::CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  };
  EXPECT_FALSE(openExclusively(dir / "first")) << "the upload holds its file";

  ASSERT_EQ(errText(runner.openWrite("up", dir / "second")), "");
  EXPECT_TRUE(openExclusively(dir / "first"));
  EXPECT_EQ(readText(dir / "first"), "first");
  ASSERT_EQ(errText(runner.writeChunk("up", "second")), "");
  EXPECT_EQ(errText(runner.closeWrite("up")), "");
  EXPECT_EQ(readText(dir / "second"), "second");
}

}  // namespace
}  // namespace kelto::fs
