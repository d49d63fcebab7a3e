// The paths of the watchdog's own update, below the data directory both programs agree on.
#pragma once

#include <string>

#include "wdupdate/state.h"

namespace kelto::wdupdate {

// The paths join their parts with the platform's separator ('/' on POSIX, '\' on Windows); the slot
// program is kelto-watchdog, kelto-watchdog.exe on Windows, and the restore script wd-restore.sh,
// wd-restore.cmd on Windows.
struct Layout {
  std::string base;  // the data directory

  std::string stateFile() const;         // <base>/state/watchdog.json
  std::string restoreScript() const;     // <base>/state/wd-restore.sh
  std::string watchdogSlotsDir() const;  // <base>/bin/watchdog
  std::string slotProgram(const Slot& slot) const;  // <base>/bin/watchdog/<slot>/kelto-watchdog
};

// The program of slot below slotsDir: <slotsDir>/<slot>/kelto-watchdog.
std::string slotProgramIn(const std::string& slotsDir, const Slot& slot);

// KELTO_BASE_DIR when it is set and not empty, else /var/lib/kelto (C:\ProgramData\Kelto on
// Windows). Every program of the endpoint takes its data directory from here.
std::string defaultBaseDir();

}  // namespace kelto::wdupdate
