#include "inventory/cpu.h"

namespace kelto::inventory::detail {

double cpuPercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0;
  std::uint64_t total = after.total - before.total;
  // Linux's iowait counter may step backwards; a negative idle delta counts as none.
  std::uint64_t idle = after.idle > before.idle ? after.idle - before.idle : 0;
  if (idle >= total) return 0;
  return static_cast<double>(total - idle) / static_cast<double>(total) * 100.0;
}

}  // namespace kelto::inventory::detail
