#include "inventory/inventory_windows.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/win32.h"
#include "inventory/inventory.h"

namespace kelto::inventory {

std::string thisHostname() {
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    ADD_FAILURE() << "WSAStartup failed";
    return {};
  }
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) ADD_FAILURE() << "gethostname: error " << ::WSAGetLastError();
  ::WSACleanup();
  return name;
}

namespace {

using detail::CpuTimes;
using detail::cpuPercent;
using detail::systemTimes;

TEST(InventoryWindowsCpu, BusyShareFromSystemTimes) {
  struct Case {
    const char* name;
    CpuTimes before, after;  // from (idle, kernel, user)
    double want;
  } cases[] = {
      // The kernel time holds the idle time: 200 of 400 units idle is half busy, not a third.
      {"half busy", systemTimes(100, 300, 100), systemTimes(300, 600, 200), 50},
      {"fully busy", systemTimes(100, 300, 100), systemTimes(100, 500, 300), 100},
      {"all idle", systemTimes(100, 300, 100), systemTimes(500, 700, 100), 0},
      {"no time passed", systemTimes(100, 300, 100), systemTimes(100, 300, 100), 0},
      // Readings of several processors that are not taken at one instant must never wrap to "busy".
      {"idle grew past the total", systemTimes(100, 300, 100), systemTimes(260, 400, 150), 0},
      {"total went back", systemTimes(100, 300, 100), systemTimes(100, 250, 100), 0},
      {"past 2^32", systemTimes(0, 0x1'0000'0000, 0), systemTimes(0x8000'0000, 0x2'0000'0000, 0), 50},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(cpuPercent(c.before, c.after), c.want) << c.name;
}

TEST(InventoryWindowsDrives, SplitsTheDriveStrings) {
  using namespace std::string_view_literals;
  struct Case {
    std::wstring_view buffer;
    std::vector<std::string> roots;
  } cases[] = {
      {L"C:\\\0D:\\\0"sv, {"C:\\", "D:\\"}},
      {L"C:\\\0D:\\\0\0"sv, {"C:\\", "D:\\"}},
      {L"C:\\\0\0\0Z:\\\0"sv, {"C:\\", "Z:\\"}},
      {L"C:\\"sv, {"C:\\"}},
      {L"\\\\?\\Volume{\u00e9}\\\0"sv, {"\\\\?\\Volume{\xc3\xa9}\\"}},
      {L""sv, {}},
      {L"\0\0"sv, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::splitDriveStrings(c.buffer), c.roots) << c.roots.size();
}

// What collect() says against what other calls of the system say about the same things.
TEST(InventoryWindowsCollect, AgreesWithTheSystem) {
  Metrics m = collect();

  std::vector<std::string> mounts;
  for (const Disk& d : m.disks) {
    SCOPED_TRACE(d.mount);
    mounts.push_back(d.mount);
    ASSERT_EQ(d.mount.size(), 3u);
    EXPECT_TRUE(d.mount[0] >= 'A' && d.mount[0] <= 'Z');
    EXPECT_EQ(d.mount.substr(1), ":\\");
    EXPECT_GT(d.totalBytes, 0u);
    EXPECT_LE(d.freeBytes, d.totalBytes);
    EXPECT_EQ(::GetDriveTypeW(base::widen(d.mount)->c_str()), static_cast<UINT>(DRIVE_FIXED));
  }
  EXPECT_TRUE(std::is_sorted(mounts.begin(), mounts.end()));
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "C:\\"), mounts.end());

  PERFORMANCE_INFORMATION perf{};
  ASSERT_TRUE(::GetPerformanceInfo(&perf, sizeof perf));
  EXPECT_EQ(m.memTotalBytes, std::uint64_t{perf.PhysicalTotal} * perf.PageSize);
  EXPECT_GT(m.memUsedBytes, 0u);

  // Whoever runs the test at the console is the console's user.
  DWORD ownSession = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &ownSession));
  if (ownSession == ::WTSGetActiveConsoleSessionId()) {
    wchar_t name[257];
    DWORD size = static_cast<DWORD>(std::size(name));
    ASSERT_TRUE(::GetUserNameW(name, &size));
    EXPECT_EQ(m.lastUser, base::narrow(name));
  } else {
    std::printf("console user not checked: the test runs outside the console session\n");
  }
}

}  // namespace
}  // namespace kelto::inventory
