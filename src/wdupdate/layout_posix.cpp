#include "wdupdate/layout.h"

#include <cstdlib>

namespace kelto::wdupdate {

std::string Layout::stateFile() const { return base + "/state/watchdog.json"; }

std::string Layout::restoreScript() const { return base + "/state/wd-restore.sh"; }

std::string Layout::watchdogSlotsDir() const { return base + "/bin/watchdog"; }

std::string Layout::slotProgram(const Slot& slot) const { return slotProgramIn(watchdogSlotsDir(), slot); }

std::string slotProgramIn(const std::string& slotsDir, const Slot& slot) {
  return slotsDir + "/" + slot + "/kelto-watchdog";
}

std::string defaultBaseDir() {
  const char* env = std::getenv("KELTO_BASE_DIR");
  return env != nullptr && *env != '\0' ? env : "/var/lib/kelto";
}

}  // namespace kelto::wdupdate
