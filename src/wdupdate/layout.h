// The paths of the watchdog's own update, below the data directory both programs agree on.
#pragma once

#include <string>

#include "wdupdate/state.h"

namespace kelto::wdupdate {

inline constexpr const char* kWatchdogProgramName = "kelto-watchdog";

struct Layout {
  std::string base;  // the data directory

  std::string stateFile() const;         // <base>/state/watchdog.json
  std::string restoreScript() const;     // <base>/state/wd-restore.sh
  std::string watchdogSlotsDir() const;  // <base>/bin/watchdog
  std::string slotProgram(const Slot& slot) const;  // <base>/bin/watchdog/<slot>/kelto-watchdog
};

// KELTO_BASE_DIR when it is set and not empty, else /var/lib/kelto. Every program of the endpoint
// takes its data directory from here.
std::string defaultBaseDir();

}  // namespace kelto::wdupdate
