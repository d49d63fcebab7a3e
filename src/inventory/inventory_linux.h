// The text formats behind collect() on Linux (/proc/stat, /proc/meminfo, the mount table, the block
// device attributes in sysfs), readable on their own so they can be checked against fixed texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/cpu.h"

namespace kelto::inventory::detail {

// The aggregate "cpu" line in jiffies since boot; idle counts iowait too, since a CPU waiting on I/O
// is not busy. Nothing when the line is missing or malformed.
std::optional<CpuTimes> parseProcStat(std::string_view text);

struct Memory {
  std::uint64_t usedBytes = 0;
  std::uint64_t totalBytes = 0;
};

// used = MemTotal - MemAvailable; both 0 without MemTotal, used 0 without MemAvailable.
Memory parseMeminfo(std::string_view text);

struct MountEntry {
  std::string source;
  std::string mountPoint;
  std::string fsType;
};

// The lines of /proc/self/mounts in order, with the octal escapes (\040 for a blank) decoded.
std::vector<MountEntry> parseMounts(std::string_view text);

// The mounts that stand for fixed disks: the source is a block device under /dev that the kernel lists
// in sysBlockDir (normally /sys/class/block) as not removable, neither a loop nor a RAM device; a
// partition takes the removable flag of its disk. A device mounted more than once is kept at its first
// mount point only.
std::vector<MountEntry> fixedMounts(const std::vector<MountEntry>& mounts, const std::string& sysBlockDir);

}  // namespace kelto::inventory::detail
