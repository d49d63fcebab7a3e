// The systemd side of the watchdog's own update: which unit directory and systemctl program to use,
// the units' names, and the texts of the repoint drop-in, the rollback unit and the restore script.
#pragma once

#include <string>

#include "base/error.h"

namespace kelto::wdupdate {

inline constexpr const char* kWatchdogUnit = "kelto-watchdog.service";
inline constexpr const char* kRollbackUnit = "kelto-wd-rollback.service";

// KELTO_UNIT_DIR, else /etc/systemd/system.
std::string unitDir();
// KELTO_SYSTEMCTL, else systemctl (found on the search path).
std::string systemctlProgram();
// KELTO_SYSTEMD_RUN, else systemd-run.
std::string systemdRunProgram();

// The script's text: sets KELTO_UNIT_DIR and KELTO_SYSTEMCTL to unitDir and systemctl, rewrites the
// drop-in to start goodProgram, reloads, stops and starts the watchdog's unit, then disables and
// removes the rollback unit and reloads again. Every value is single-quoted for the shell. Fails when
// systemd could not start goodProgram (see execStartProgram).
base::Result<std::string> restoreScriptText(const std::string& goodProgram, const std::string& unitDir,
                                            const std::string& systemctl);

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
