// The systemd side of the watchdog's own update: which unit directory and systemctl program to use,
// the units' names, and the texts of the repoint drop-in and the rollback unit.
#pragma once

#include <string>

#include "base/error.h"

namespace kelto::wdupdate {

inline constexpr const char* kWatchdogService = "kelto-watchdog";
inline constexpr const char* kWatchdogUnit = "kelto-watchdog.service";
inline constexpr const char* kRollbackUnit = "kelto-wd-rollback.service";

// KELTO_UNIT_DIR, else /etc/systemd/system.
std::string unitDir();
// KELTO_SYSTEMCTL, else systemctl (found on the search path).
std::string systemctlProgram();
// KELTO_SYSTEMD_RUN, else systemd-run.
std::string systemdRunProgram();

// <unitDir>/kelto-watchdog.service.d/slot.conf: overrides the unit's ExecStart with the slot's program.
std::string dropInPath(const std::string& unitDir);
// <unitDir>/kelto-wd-rollback.service
std::string rollbackUnitPath(const std::string& unitDir);

// path as the program word of ExecStart=: '%' doubled, in double quotes when it holds blanks, with
// the ':' prefix when it holds '$'. systemd refuses to start a program whose path holds a backslash,
// a quote or a control character however it is escaped, so such a path is an error.
base::Result<std::string> execStartProgram(const std::string& path);
// arg as a later word of ExecStart=: '%' and '$' doubled, C-escaped inside double quotes when needed.
std::string execStartArgument(const std::string& arg);

// "[Service]\nExecStart=\nExecStart=<program>\n"
base::Result<std::string> dropInText(const std::string& program);
// The oneshot unit that runs the restore script at the next boot.
std::string rollbackUnitText(const std::string& scriptPath);

}  // namespace kelto::wdupdate
