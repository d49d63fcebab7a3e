// Host metrics for the heartbeat: one snapshot of CPU load, memory, fixed disks, the console user and
// the host name, taken fresh on every call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelto::inventory {

struct Disk {
  std::string mount;
  std::uint64_t freeBytes = 0;
  std::uint64_t totalBytes = 0;
};

struct Metrics {
  double cpuPercent = 0;
  std::uint64_t memUsedBytes = 0;
  std::uint64_t memTotalBytes = 0;
  std::vector<Disk> disks;
  std::string lastUser;
  std::string hostname;
};

// The heartbeat's "metrics" object: every key always present, "disks" an array even when empty.
base::Json toJson(const Metrics& metrics);

// The machine's host name (Windows: its physical DNS host name); empty when it cannot be read.
std::string hostName();

// Blocks for the 200 ms CPU sample. Never fails: a part that cannot be read keeps its zero value.
Metrics collect();

}  // namespace kelto::inventory
