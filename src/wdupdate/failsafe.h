// The failsafe of the watchdog's own update: a restore script that points the watchdog's service back
// at the known-good program and restarts it, and what runs that script at the next boot unless the
// candidate is committed first (a oneshot unit; on Windows the scheduled task KeltoWdRollback). The
// agent writes and arms it before a swap; the watchdog disarms it on commit or runs the script at once
// to revert.
//
// Nothing is held between calls beyond the two files; run one operation at a time.
#pragma once

#include <string>

#include "base/error.h"
#include "wdupdate/layout.h"

namespace kelto::wdupdate {

class Failsafe {
 public:
  explicit Failsafe(Layout layout) : layout_(std::move(layout)) {}

  // Writes layout.restoreScript() (0755, its directory 0755) for goodProgram (on POSIX with the unit
  // directory and systemctl in effect now); errors are the file operations' own.
  base::Result<void> write(const std::string& goodProgram);
  // Writes the rollback unit, reloads systemd and enables the unit (on Windows creates or replaces the
  // task through schtasks); an error reads "arm failsafe task: <error>: <output of the command>".
  base::Result<void> arm();
  // Disables and removes the rollback unit and reloads (on Windows deletes the task through schtasks);
  // a missing unit or task is fine, failures are ignored.
  void disarm();
  // Starts the restore script so that it outlives this process and the watchdog's service (which it
  // stops): in a session of its own, stdio on /dev/null, not waited for; under systemd as a transient
  // unit of its own; on Windows through cmd.exe, detached and out of the caller's job object. Returns
  // the start error only; the script's outcome is not observed.
  base::Result<void> launchRestore();

 private:
  Layout layout_;
};

}  // namespace kelto::wdupdate
