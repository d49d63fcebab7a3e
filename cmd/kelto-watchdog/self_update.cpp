#include "self_update.h"

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"
#include "wdupdate/stager.h"
#include "watchdog/release_key.h"

namespace kelto::watchdog {

std::unique_ptr<wdupdate::Driver> makeSelfUpdateDriver(const std::string& baseDir) {
  return std::make_unique<wdupdate::Driver>(wdupdate::driverParts(baseDir, releasePublicKey(), ""));
}

wdupdate::Slot runningSlot(const std::string& baseDir, const std::string& programPath) {
  // Only a program in the slots can be a candidate; every update and restore addresses the watchdog
  // by its slot program. A watchdog run from anywhere else (installed outside the slots, or a
  // developer's build) is the one known to work, and "A" names it: the first update then stages into
  // B, and a restore to A points the unit at slot A's program.
  std::error_code ec;
  auto program = std::filesystem::weakly_canonical(programPath, ec);
  if (ec || programPath.empty()) return wdupdate::kSlotA;
  auto slotB = std::filesystem::weakly_canonical(wdupdate::Layout{baseDir}.slotProgram(wdupdate::kSlotB), ec);
  return !ec && program == slotB ? wdupdate::kSlotB : wdupdate::kSlotA;
}

void keepSlotACurrent(const std::string& baseDir, const std::string& programPath) {
  const wdupdate::Layout layout{baseDir};
  const std::string slotA = layout.slotProgram(wdupdate::kSlotA);
  std::error_code ec;
  auto program = std::filesystem::weakly_canonical(programPath, ec);
  if (ec || programPath.empty()) return;
  for (const auto& slot : {wdupdate::kSlotA, wdupdate::kSlotB}) {
    if (program == std::filesystem::weakly_canonical(layout.slotProgram(slot), ec)) return;  // in the slots
  }
  auto own = base::readFile(programPath);
  if (!own) {
    base::log::print("watchdog: copy own program into slot A: " + own.error().message());
    return;
  }
  if (auto copy = base::readFile(slotA); copy && *copy == *own) return;
  if (auto placed = wdupdate::atomicPlace(layout.watchdogSlotsDir(), wdupdate::kSlotA, *own); !placed) {
    base::log::print("watchdog: copy own program into slot A: " + placed.error().message());
    return;
  }
  base::log::print("watchdog: copied " + base::quote(programPath) + " to " + base::quote(slotA) +
                   ", the program a restore to slot A starts");
}

BootAction settleSelfUpdate(wdupdate::Driver& driver, const wdupdate::Slot& ownSlot) {
  auto decision = driver.recover(ownSlot);
  if (!decision) {
    base::log::print("watchdog: self-update recover: " + decision.error().message());
    return BootAction::Continue;
  }
  if (*decision == wdupdate::kDecisionRevert) {
    base::log::print("watchdog: booted an unproven candidate past its deadline; reverting to good");
    // Nothing more can be done from here if it fails: the armed failsafe restores at the next boot.
    if (auto r = driver.launchRestore(); !r) base::log::print("watchdog: launch restore: " + r.error().message());
    return BootAction::EndRun;
  }
  if (*decision == wdupdate::kDecisionAwaitCommit) {
    base::log::print("watchdog: self-update candidate on probation; awaiting commit");
  } else if (*decision == wdupdate::kDecisionProceed) {
    driver.clearFailsafe();
  }
  return BootAction::Continue;
}

}  // namespace kelto::watchdog
