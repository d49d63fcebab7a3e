// The Windows side of the watchdog's failsafe: the scheduled task that runs the restore script at
// system start, and the script's text.
#pragma once

#include <string>

namespace kelto::wdupdate {

inline constexpr const char* kRollbackTask = "KeltoWdRollback";

// The restore script, a batch file with CR LF line ends: points service at goodProgram (in double
// quotes, after the blank that sc wants behind "binPath="), stops it, starts it (again each second
// for up to 30 seconds while it has not stopped yet), and deletes task.
std::string restoreScriptText(const std::string& service, const std::string& goodProgram, const std::string& task);

}  // namespace kelto::wdupdate
