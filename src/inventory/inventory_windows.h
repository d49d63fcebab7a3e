// The pieces of collect() on Windows that work on plain values, so they can be checked against fixed
// ones: the drive list's format and the CPU times as the system reports them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/cpu.h"

namespace kelto::inventory::detail {

// GetSystemTimes' three times, in 100-ns units: the kernel time already holds the idle time, so
// the total is kernel plus user.
CpuTimes systemTimes(std::uint64_t idle, std::uint64_t kernel, std::uint64_t user);

// The roots in GetLogicalDriveStringsW's buffer, "C:\<NUL>D:\<NUL><NUL>", in their order, as UTF-8;
// empty pieces are skipped.
std::vector<std::string> splitDriveStrings(std::wstring_view buffer);

}  // namespace kelto::inventory::detail
