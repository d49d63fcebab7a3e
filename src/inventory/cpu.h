// The busy share of the CPUs between two readings of their cumulative times, on every platform.
#pragma once

#include <cstdint>

namespace kelto::inventory::detail {

// Cumulative CPU time in the system's own unit; idle is the part of total in which nothing ran.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

// Busy share of the interval between two readings, 0 to 100. Counters that did not move or went
// back give 0, and so does idle time that grew more than the total: no reading ever shows as a
// busy machine by wrapping around.
double cpuPercent(const CpuTimes& before, const CpuTimes& after);

}  // namespace kelto::inventory::detail
