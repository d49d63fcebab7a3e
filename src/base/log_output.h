// The logger's platform part: where lines go and how the time of day is broken down.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace kelto::base::log::detail {

// A descriptor on POSIX, a handle on Windows.
using Output = std::intptr_t;

// Standard error, looked up at each write where the platform lets it change.
Output standardError();
// path opened for appending, created (owner-only where the platform has permission bits) when missing;
// errors read "open <path>: <reason>".
Result<Output> openForAppend(const std::string& path);
void close(Output out);
// Writes all of data; errors are dropped (a logger has nowhere to report them).
void writeAll(Output out, std::string_view data);

std::tm brokenDown(std::time_t time, Clock clock);

}  // namespace kelto::base::log::detail
