#include "base/log_output.h"

#include <windows.h>

#include <algorithm>

#include "base/win32.h"

namespace kelto::base::log::detail {
namespace {

// Never a real handle's value: standard error is looked up at each write instead, since a service
// gets its standard handles only once the process is set up (or never).
constexpr Output kStandardError = -1;

}  // namespace

Output standardError() { return kStandardError; }

Result<Output> openForAppend(const std::string& path) {
  auto wide = widen(path);
  if (!wide) return fail(windowsPathError("open", path, kErrorNoUnicodeTranslation));
  // FILE_APPEND_DATA alone: every write lands at the end of the file, whoever else appends to it.
  // The file's access list comes from its directory.
  HANDLE h = ::CreateFileW(wide->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(windowsPathError("open", path, ::GetLastError()));
  return reinterpret_cast<Output>(h);
}

void close(Output out) { ::CloseHandle(reinterpret_cast<HANDLE>(out)); }

void writeAll(Output out, std::string_view data) {
  HANDLE h = out == kStandardError ? ::GetStdHandle(STD_ERROR_HANDLE) : reinterpret_cast<HANDLE>(out);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!data.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr) || written == 0) return;
    data.remove_prefix(written);
  }
}

std::tm brokenDown(std::time_t time, Clock clock) {
  std::tm tm{};
  if (clock == Clock::Local) {
    ::localtime_s(&tm, &time);
  } else {
    ::gmtime_s(&tm, &time);
  }
  return tm;
}

}  // namespace kelto::base::log::detail
