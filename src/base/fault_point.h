// A test hook, inert in normal runs: faultPoint(name) kills the calling process with SIGKILL when the
// environment variable KELTO_FAULT_POINT equals name, and does nothing otherwise (the variable unset,
// empty or naming another point). The steps of both updates, the watchdog's own and the agent's, call
// it between one another so that a test can stop an update dead at any step, as a crash or a power
// cut would, and check what is left. writeFileAtomic has one of its own, "written:<file name>",
// between writing the temporary file and renaming it into place.
#pragma once

#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace kelto::base {

inline void faultPoint(const char* name) {
  const char* wanted = std::getenv("KELTO_FAULT_POINT");
  if (wanted != nullptr && std::strcmp(wanted, name) == 0) ::raise(SIGKILL);
}

}  // namespace kelto::base
