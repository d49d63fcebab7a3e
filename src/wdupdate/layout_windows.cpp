#include "wdupdate/layout.h"

#include <windows.h>

#include "base/win32.h"

namespace kelto::wdupdate {

// The service's program path and the restore script are handed to the service manager and to
// cmd.exe as they are, so the paths are formed with backslashes only.
std::string Layout::stateFile() const { return base + "\\state\\watchdog.json"; }

std::string Layout::restoreScript() const { return base + "\\state\\wd-restore.cmd"; }

std::string Layout::watchdogSlotsDir() const { return base + "\\bin\\watchdog"; }

std::string Layout::slotProgram(const Slot& slot) const { return slotProgramIn(watchdogSlotsDir(), slot); }

std::string slotProgramIn(const std::string& slotsDir, const Slot& slot) {
  return slotsDir + "\\" + slot + "\\kelto-watchdog.exe";
}

std::string defaultBaseDir() {
  DWORD size = ::GetEnvironmentVariableW(L"KELTO_BASE_DIR", nullptr, 0);
  if (size > 1) {
    std::wstring value(size, L'\0');
    DWORD n = ::GetEnvironmentVariableW(L"KELTO_BASE_DIR", value.data(), size);
    if (n > 0 && n < size) return base::narrow(std::wstring_view(value.data(), n));
  }
  return "C:\\ProgramData\\Kelto";
}

}  // namespace kelto::wdupdate
