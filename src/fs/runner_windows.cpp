#include <windows.h>

#include <algorithm>
#include <memory>

#include "base/win32.h"
#include "fs/runner.h"

namespace kelto::fs {
namespace {

// Downloads and uploads never keep another program from reading, replacing or deleting the file.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochFiletime = 116444736000000000;
constexpr std::int64_t kFiletimePerSecond = 10000000;

// The wide form of path for the system's calls, or the error code that refuses it. A NUL byte would
// end the wide string early and name another file (the part before it), so it is refused as invalid.
std::optional<std::wstring> widePath(const std::string& path, DWORD& code) {
  if (path.find('\0') != std::string::npos) {
    code = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  auto wide = base::widen(path);
  if (!wide) code = base::kErrorNoUnicodeTranslation;
  return wide;
}

std::int64_t unixSeconds(const FILETIME& ft) {
  auto ticks = static_cast<std::int64_t>((std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
  ticks -= kUnixEpochFiletime;
  // Whole seconds toward the past, so a time before 1970 does not round up to a later second.
  std::int64_t seconds = ticks / kFiletimePerSecond;
  if (ticks % kFiletimePerSecond < 0) --seconds;
  return seconds;
}

// Junctions and symbolic links both point elsewhere; either is shown as a link, never as a directory.
bool isLink(const WIN32_FIND_DATAW& data) {
  if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// Windows keeps no permission bits: everyone may read and write, or only read when the file is
// read-only; directories may be searched as well.
std::uint32_t fileMode(const WIN32_FIND_DATAW& data) {
  std::uint32_t mode = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  if (isLink(data)) return mode | kModeSymlink;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) mode |= kModeDir | 0111;
  return mode;
}

// dir + "\*", the pattern that matches every entry of dir; a bare drive ("C:", the drive's current
// directory) takes the "*" as it is.
std::wstring everythingIn(std::wstring dir) {
  bool bareDrive = dir.size() == 2 && dir[1] == L':';
  if (!bareDrive && dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
  dir.push_back(L'*');
  return dir;
}

// Fails as open does when path is missing, out of reach or no directory.
std::optional<base::Error> checkDirectory(const std::string& path, const std::wstring& wide) {
  // Backup semantics are what lets CreateFileW open a directory at all.
  base::UniqueHandle dir(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return base::windowsPathError("open", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir.get(), &info)) return base::windowsPathError("open", path, ::GetLastError());
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::windowsPathError("open", path, ERROR_DIRECTORY);
  return std::nullopt;
}

struct FindCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

base::Result<std::vector<Entry>> list(const std::string& path) {
  if (path.empty()) return base::fail("empty path");
  DWORD code = 0;
  auto wide = widePath(path, code);
  if (!wide) return base::fail(base::windowsPathError("open", path, code));
  if (auto err = checkDirectory(path, *wide)) return base::fail(*err);

  std::vector<Entry> entries;
  WIN32_FIND_DATAW data{};
  HANDLE raw = ::FindFirstFileExW(everythingIn(*wide).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (raw == INVALID_HANDLE_VALUE) {
    // The root of an empty drive has not even "." and "..", and so matches nothing.
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return entries;
    return base::fail(base::windowsPathError("readdir", path, err));
  }
  std::unique_ptr<void, FindCloser> find(raw);
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      entries.push_back(Entry{
          .name = base::narrow(name),
          .size = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                      ? 0
                      : static_cast<std::int64_t>((std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow),
          .modUnix = unixSeconds(data.ftLastWriteTime),
          .dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !isLink(data),
          .mode = modeText(fileMode(data)),
      });
    }
    if (!::FindNextFileW(find.get(), &data)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return base::fail(base::windowsPathError("readdir", path, err));
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

std::vector<std::string> roots() {
  DWORD mask = ::GetLogicalDrives();
  if (mask == 0) return {"C:\\"};
  std::vector<std::string> out;
  for (int bit = 0; bit < 26; ++bit) {
    if (mask & (DWORD{1} << bit)) out.push_back(std::string{static_cast<char>('A' + bit), ':', '\\'});
  }
  return out;
}

base::Result<std::unique_ptr<Runner::File>> Runner::File::openRead(const std::string& path) {
  DWORD code = 0;
  auto wide = widePath(path, code);
  if (!wide) return base::fail(base::windowsPathError("open", path, code));
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(base::windowsPathError("open", path, ::GetLastError()));
  return std::unique_ptr<File>(new File(reinterpret_cast<std::intptr_t>(h), path));
}

base::Result<std::unique_ptr<Runner::File>> Runner::File::create(const std::string& path) {
  DWORD code = 0;
  auto wide = widePath(path, code);
  if (!wide) return base::fail(base::windowsPathError("open", path, code));
  // Opened, then emptied: CREATE_ALWAYS would refuse an existing hidden or system file whose
  // attributes the new ones do not repeat.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::fail(base::windowsPathError("open", path, ::GetLastError()));
  bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  std::unique_ptr<File> file(new File(reinterpret_cast<std::intptr_t>(h), path));
  // Only a file on a disk has a length to cut; a pipe or a device is written as it is.
  if (existed && ::GetFileType(h) == FILE_TYPE_DISK && !::SetEndOfFile(h)) {
    return base::fail(base::windowsPathError("truncate", path, ::GetLastError()));
  }
  return file;
}

Runner::File::~File() {
  if (handleOf(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(handleOf(handle_));
}

base::Result<std::size_t> Runner::File::read(char* buf, std::size_t size) {
  DWORD n = 0;
  if (::ReadFile(handleOf(handle_), buf, static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)), &n, nullptr)) {
    return n;
  }
  DWORD err = ::GetLastError();
  // A pipe whose writer has gone reports its end as an error.
  if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return 0;
  return base::fail(base::windowsPathError("read", path_, err));
}

std::optional<base::Error> Runner::File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handleOf(handle_), bytes.data(), chunk, &written, nullptr)) {
      return base::windowsPathError("write", path_, ::GetLastError());
    }
    if (written == 0) return base::windowsPathError("write", path_, ERROR_WRITE_FAULT);
    bytes.remove_prefix(written);
  }
  return std::nullopt;
}

std::optional<base::Error> Runner::File::close() {
  HANDLE h = handleOf(std::exchange(handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)));
  // The handle is gone after CloseHandle whatever it reports, so it is never retried.
  if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return base::windowsPathError("close", path_, ::GetLastError());
  return std::nullopt;
}

}  // namespace kelto::fs
