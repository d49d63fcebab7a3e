// The process-wide logger: one whole line per message, "YYYY/MM/DD HH:MM:SS message", to standard
// error or an append-only file.
//
// THREAD-SAFETY: all functions may be called from any thread; each line is written with one write.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelto::base::log {

enum class Clock { Utc, Local };

void setClock(Clock clock);

// Appends every later line to path (created owner-only when missing) instead of standard error.
Result<void> toFile(const std::string& path);
// Back to standard error (closing a file opened by toFile).
void toStderr();

// Writes one line; a trailing line feed in message is not doubled.
void print(std::string_view message);

// The prefix of a line written now: "YYYY/MM/DD HH:MM:SS ".
std::string timestamp();

}  // namespace kelto::base::log

namespace kelto::base {

// Concatenates anything that streams: str("slot ", slot, " exited with ", code).
template <class... Args>
std::string str(const Args&... args) {
  std::ostringstream out;
  (out << ... << args);
  return out.str();
}

}  // namespace kelto::base
