// A test hook, inert in normal runs: faultPoint(name) kills the calling process with SIGKILL when the
// environment variable KELTO_FAULT_POINT equals name, and does nothing otherwise (the variable unset,
// empty or naming another point). The steps of both updates, the watchdog's own and the agent's, call
// it between one another so that a test can stop an update dead at any step, as a crash or a power
// cut would, and check what is left. writeFileAtomic has one of its own, "written:<file name>",
// between writing the temporary file and renaming it into place.
//
// On Windows the process is terminated the same way, at once and without any clean-up of its own,
// with exit code 137 (what a shell reports for a death by SIGKILL).
#pragma once

#include <cstdlib>
#include <cstring>

namespace kelto::base {

namespace detail {
// Ends the calling process at once, as SIGKILL would.
[[noreturn]] void killSelf();
}  // namespace detail

inline void faultPoint(const char* name) {
  const char* wanted = std::getenv("KELTO_FAULT_POINT");
  if (wanted != nullptr && std::strcmp(wanted, name) == 0) detail::killSelf();
}

}  // namespace kelto::base
