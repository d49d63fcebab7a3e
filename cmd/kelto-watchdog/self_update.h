// The watchdog's part in its own A/B update: which slot this program runs from, and what its run does
// at start with the boot decision of the update driver (wdupdate::Driver, which also serves the tick's
// deadline check and the watchdog-commit message).
#pragma once

#include <memory>
#include <string>

#include "wdupdate/driver.h"

namespace kelto::watchdog {

// The driver over baseDir as the watchdog uses it: no agent program, so it never starts a swap.
std::unique_ptr<wdupdate::Driver> makeSelfUpdateDriver(const std::string& baseDir);

// "B" when programPath is the program of slot B below baseDir, otherwise "A".
wdupdate::Slot runningSlot(const std::string& baseDir, const std::string& programPath);

// A watchdog run from outside the slots is slot A's program in all but place: a restore to A points
// the unit at slot A's program, so that has to be this program. Copies it there when it is missing or
// differs; a failure is logged and changes nothing else.
void keepSlotACurrent(const std::string& baseDir, const std::string& programPath);

enum class BootAction { Continue, EndRun };

// Recovers for ownSlot and acts on the decision: an error is logged and changes nothing; "revert"
// launches the restore script and asks to end the run before anything is started; "await_commit"
// leaves the failsafe armed; "proceed" disarms it.
BootAction settleSelfUpdate(wdupdate::Driver& driver, const wdupdate::Slot& ownSlot);

}  // namespace kelto::watchdog
