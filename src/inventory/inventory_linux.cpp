#include "inventory/inventory.h"

#include <limits.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "base/file.h"
#include "inventory/inventory_linux.h"

namespace kelto::inventory {
namespace detail {
namespace {

constexpr std::string_view kBlanks = " \t";

// Splits at runs of blanks, dropping empty pieces.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(kBlanks, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

template <class F>
void forEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The kernel writes blanks, tabs, line feeds and backslashes in mount paths as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The kernel's name for the device behind a /dev path, following links such as /dev/mapper/* or
// /dev/disk/by-uuid/*.
std::string deviceName(const std::string& source) {
  std::string path = source;
  if (char* resolved = ::realpath(source.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  return path.substr(path.rfind('/') + 1);
}

// Disk images, memory and network block devices are never fixed drives, whatever sysfs says.
bool neverFixed(std::string_view name) {
  for (std::string_view prefix : {"loop", "ram", "zram", "nbd"}) {
    if (name.starts_with(prefix)) return true;
  }
  return name.empty() || name == "." || name == "..";
}

// Partitions carry no removable flag of their own; their sysfs directory sits inside the disk's.
bool isRemovable(const std::string& sysBlockDir, const std::string& name) {
  std::string dir = sysBlockDir + "/" + name;
  bool partition = base::readFile(dir + "/partition").has_value();
  auto flag = base::readFile(partition ? dir + "/../removable" : dir + "/removable");
  if (!flag) return true;
  return flag->substr(0, flag->find_last_not_of(" \n") + 1) != "0";
}

}  // namespace

std::optional<CpuTimes> parseProcStat(std::string_view text) {
  std::optional<CpuTimes> result;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (result || f.size() < 5 || f[0] != "cpu") return;
    // user nice system idle iowait irq softirq steal; guest time is already inside user and nice.
    CpuTimes t;
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      auto v = number(f[i]);
      if (!v) return;
      t.total += *v;
      if (i == 4 || i == 5) t.idle += *v;
    }
    result = t;
  });
  return result;
}

Memory parseMeminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 2) return;
    auto v = number(f[1]);
    if (!v) return;
    std::uint64_t bytes = f.size() > 2 && f[2] == "kB" ? *v * 1024 : *v;
    if (f[0] == "MemTotal:") total = bytes;
    if (f[0] == "MemAvailable:") available = bytes;
  });
  if (!total) return {};
  Memory m{.usedBytes = 0, .totalBytes = *total};
  if (available) m.usedBytes = *total - std::min(*total, *available);
  return m;
}

std::vector<MountEntry> parseMounts(std::string_view text) {
  std::vector<MountEntry> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 3) return;
    out.push_back({unescapeMountField(f[0]), unescapeMountField(f[1]), std::string(f[2])});
  });
  return out;
}

std::vector<MountEntry> fixedMounts(const std::vector<MountEntry>& mounts, const std::string& sysBlockDir) {
  std::vector<MountEntry> out;
  std::set<std::string> seen;
  for (const MountEntry& m : mounts) {
    if (!m.source.starts_with("/dev/")) continue;
    std::string name = deviceName(m.source);
    if (neverFixed(name) || seen.contains(name)) continue;
    if (isRemovable(sysBlockDir, name)) continue;
    seen.insert(name);
    out.push_back(m);
  }
  return out;
}

}  // namespace detail

std::string hostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return buf.data();
}

namespace {

std::vector<Disk> readDisks() {
  auto text = base::readFile("/proc/self/mounts");
  if (!text) return {};
  std::vector<Disk> disks;
  for (const auto& m : detail::fixedMounts(detail::parseMounts(*text), "/sys/class/block")) {
    struct statvfs st{};
    if (::statvfs(m.mountPoint.c_str(), &st) != 0) continue;
    disks.push_back({.mount = m.mountPoint,
                     .freeBytes = std::uint64_t{st.f_bavail} * st.f_frsize,
                     .totalBytes = std::uint64_t{st.f_blocks} * st.f_frsize});
  }
  return disks;
}

std::optional<detail::CpuTimes> readCpuTimes() {
  auto text = base::readFile("/proc/stat");
  if (!text) return std::nullopt;
  return detail::parseProcStat(*text);
}

double sampleCpuPercent() {
  auto before = readCpuTimes();
  if (!before) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto after = readCpuTimes();
  if (!after) return 0;
  return detail::cpuPercent(*before, *after);
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::optional<std::string> userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(pw.pw_name);
}

// Nullopt when sd-login has no active session on seat0 (no logind, or a headless machine).
std::optional<std::string> seatUser() {
  char* raw = nullptr;
  if (sd_seat_get_active("seat0", &raw, nullptr) < 0 || raw == nullptr) return std::nullopt;
  CString session(raw);
  // A login screen is a session of its own, but nobody is signed in at the console.
  char* cls = nullptr;
  if (sd_session_get_class(session.get(), &cls) >= 0) {
    CString owned(cls);
    if (std::strcmp(cls, "greeter") == 0) return std::string();
  }
  // libsystemd before 254 has no sd_session_get_username; the account database gives the same name.
  uid_t uid = 0;
  if (sd_session_get_uid(session.get(), &uid) < 0) return std::nullopt;
  return userName(uid);
}

// utmp's cursor is process-wide state; collect() is only ever called one at a time.
std::string utmpConsoleUser() {
  std::string user;
  ::setutxent();
  while (const utmpx* e = ::getutxent()) {
    if (e->ut_type != USER_PROCESS) continue;
    std::string_view line(e->ut_line, ::strnlen(e->ut_line, sizeof e->ut_line));
    if (line == "tty1" || line == ":0" || line == "console") {
      user.assign(e->ut_user, ::strnlen(e->ut_user, sizeof e->ut_user));
      break;
    }
  }
  ::endutxent();
  return user;
}

std::string consoleUser() {
  if (auto user = seatUser()) return *user;
  return utmpConsoleUser();
}

}  // namespace

Metrics collect() {
  Metrics m;
  m.hostname = hostName();
  m.disks = readDisks();
  auto mem = base::readFile("/proc/meminfo");
  if (mem) {
    auto parsed = detail::parseMeminfo(*mem);
    m.memUsedBytes = parsed.usedBytes;
    m.memTotalBytes = parsed.totalBytes;
  }
  m.cpuPercent = sampleCpuPercent();
  m.lastUser = consoleUser();
  return m;
}

}  // namespace kelto::inventory
