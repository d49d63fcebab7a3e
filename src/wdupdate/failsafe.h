// The failsafe of the watchdog's own update: a restore script that points the watchdog's unit back at
// the known-good program and restarts it, and a oneshot unit that runs that script at the next boot
// unless the candidate is committed first. The agent writes and arms it before a swap; the watchdog
// disarms it on commit or runs the script at once to revert.
//
// Nothing is held between calls beyond the two files; run one operation at a time.
#pragma once

#include <string>

#include "base/error.h"
#include "wdupdate/layout.h"

namespace kelto::wdupdate {

// The script's text: sets KELTO_UNIT_DIR and KELTO_SYSTEMCTL to unitDir and systemctl, rewrites the
// drop-in to start goodProgram, reloads, stops and starts the watchdog's unit, then disables and
// removes the rollback unit and reloads again. Every value is single-quoted for the shell. Fails when
// systemd could not start goodProgram (see execStartProgram).
base::Result<std::string> restoreScriptText(const std::string& goodProgram, const std::string& unitDir,
                                            const std::string& systemctl);

class Failsafe {
 public:
  explicit Failsafe(Layout layout) : layout_(std::move(layout)) {}

  // Writes layout.restoreScript() (0755, its directory 0755) for goodProgram, with the unit directory
  // and systemctl in effect now; errors are the file operations' own.
  base::Result<void> write(const std::string& goodProgram);
  // Writes the rollback unit, reloads systemd and enables the unit; an error reads
  // "arm failsafe task: <error>: <output of systemctl>".
  base::Result<void> arm();
  // Disables and removes the rollback unit and reloads; a missing unit is fine, failures are ignored.
  void disarm();
  // Starts the restore script so that it outlives this process and the watchdog's unit (which it
  // stops): in a session of its own, stdio on /dev/null, not waited for; under systemd as a transient
  // unit of its own. Returns the start error only; the script's outcome is not observed.
  base::Result<void> launchRestore();

 private:
  Layout layout_;
};

}  // namespace kelto::wdupdate
