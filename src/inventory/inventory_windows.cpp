#include "inventory/inventory_windows.h"

#include <windows.h>
#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/win32.h"
#include "inventory/inventory.h"

namespace kelto::inventory {
namespace detail {

CpuTimes systemTimes(std::uint64_t idle, std::uint64_t kernel, std::uint64_t user) {
  return {.idle = idle, .total = kernel + user};
}

std::vector<std::string> splitDriveStrings(std::wstring_view buffer) {
  std::vector<std::string> out;
  while (!buffer.empty()) {
    std::size_t end = std::min(buffer.find(L'\0'), buffer.size());
    if (end > 0) out.push_back(base::narrow(buffer.substr(0, end)));
    buffer.remove_prefix(std::min(end + 1, buffer.size()));
  }
  return out;
}

}  // namespace detail

namespace {

// GetLogicalDriveStringsW's buffer: 26 roots of four units each, and the final NUL, fit many times.
constexpr DWORD kDriveStringsUnits = 256;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;

std::uint64_t u64(const FILETIME& ft) { return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

}  // namespace

std::string hostName() {
  wchar_t buf[256];
  DWORD size = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size)) return {};
  return base::narrow(std::wstring_view(buf, size));
}

namespace {


std::vector<Disk> readDisks() {
  wchar_t buf[kDriveStringsUnits];
  DWORD n = ::GetLogicalDriveStringsW(kDriveStringsUnits, buf);
  if (n == 0 || n > kDriveStringsUnits) return {};
  std::vector<Disk> disks;
  for (std::string& root : detail::splitDriveStrings(std::wstring_view(buf, n))) {
    auto wide = base::widen(root);
    if (!wide || ::GetDriveTypeW(wide->c_str()) != DRIVE_FIXED) continue;
    ULARGE_INTEGER freeToCaller{}, total{};
    if (!::GetDiskFreeSpaceExW(wide->c_str(), &freeToCaller, &total, nullptr)) continue;
    disks.push_back({.mount = std::move(root), .freeBytes = freeToCaller.QuadPart, .totalBytes = total.QuadPart});
  }
  return disks;
}

void readMemory(Metrics& m) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return;
  m.memTotalBytes = status.ullTotalPhys;
  m.memUsedBytes = status.ullTotalPhys - std::min(status.ullTotalPhys, status.ullAvailPhys);
}

std::optional<detail::CpuTimes> readSystemTimes() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return detail::systemTimes(u64(idle), u64(kernel), u64(user));
}

double sampleCpuPercent() {
  auto before = readSystemTimes();
  if (!before) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = readSystemTimes();
  if (!after) return 0;
  return detail::cpuPercent(*before, *after);
}

struct WtsFree {
  void operator()(wchar_t* p) const { ::WTSFreeMemory(p); }
};

// The user signed in at the console, without domain; empty when nobody is.
std::string currentUser() {
  DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == kNoConsoleSession) return {};
  wchar_t* raw = nullptr;
  DWORD bytes = 0;
  if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSUserName, &raw, &bytes) ||
      raw == nullptr) {
    return {};
  }
  std::unique_ptr<wchar_t, WtsFree> name(raw);
  return base::narrow(name.get());
}

}  // namespace

Metrics collect() {
  Metrics m;
  m.hostname = hostName();
  m.disks = readDisks();
  readMemory(m);
  m.cpuPercent = sampleCpuPercent();
  m.lastUser = currentUser();
  return m;
}

}  // namespace kelto::inventory
