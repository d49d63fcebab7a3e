#include "wdupdate/driver.h"

#include <chrono>
#include <filesystem>

#include "base/fault_point.h"
#include "base/log.h"
#include "base/quote.h"
#include "wdupdate/command.h"

namespace kelto::wdupdate {

void Driver::onWatchdogUpdate(const std::string& version, const std::string& url, const std::string& sha256,
                              const std::string& sig) {
  if (auto r = stageAndSwap(version, url, sha256, sig); !r) {
    base::log::print("kelto-agent: watchdog update: " + r.error().message());
  }
}

base::Result<void> Driver::stageAndSwap(const std::string& version, const std::string& url,
                                        const std::string& sha256, const std::string& sig) {
  // Before any watchdog has written the file, the installed watchdog is taken to be slot A's.
  auto current = loadOr(*p_.store, kSlotA);
  if (!current) return base::fail(current.error());
  base::faultPoint("stage.loaded");
  auto staging = current->beginStaging(version, sha256);
  if (!staging) return base::fail(base::Error::wrap("reject watchdog update: ", staging.error()));
  if (auto r = p_.store->save(*staging); !r) return r;
  base::faultPoint("stage.saved-staging");

  if (auto r = p_.stager->stage(staging->candidate, version, url, sha256, sig); !r) {
    abort(*staging);
    return base::fail(base::Error::wrap("stage watchdog candidate: ", r.error()));
  }
  base::faultPoint("stage.placed");
  if (auto r = p_.failsafe.write(p_.layout.slotProgram(staging->good)); !r) {
    abort(*staging);
    return base::fail(base::Error::wrap("write restore script: ", r.error()));
  }
  base::faultPoint("stage.wrote-restore");
  if (auto r = p_.failsafe.arm(); !r) {
    abort(*staging);
    return base::fail(base::Error::wrap("arm failsafe: ", r.error()));
  }
  base::faultPoint("stage.armed");

  auto swapping = staging->beginSwap(p_.clock() + p_.probation.count());
  if (!swapping) return base::fail(swapping.error());
  // A failed save leaves the failsafe armed: the record may still say staging, which the watchdog's
  // next boot abandons, and the armed unit then finds the good program where it was.
  if (auto r = p_.store->save(*swapping); !r) return r;
  base::faultPoint("stage.saved-swapping");
  if (auto r = spawnSwapHelper(swapping->candidate); !r) {
    abort(*swapping);
    return base::fail(base::Error::wrap("spawn swap helper: ", r.error()));
  }
  base::faultPoint("stage.spawned");
  base::log::print("kelto-agent: watchdog swap to " + version + " launched (candidate slot " + swapping->candidate +
                   ")");
  return {};
}

void Driver::abort(const State& state) {
  // The candidate's program stays in its slot: it is overwritten by the next update anyway.
  if (auto rolled = state.rollback()) (void)p_.store->save(*rolled);
  p_.failsafe.disarm();
}

base::Result<void> Driver::spawnSwapHelper(const Slot& slot) {
  if (p_.agentExe.empty()) return base::fail("the agent's own program path is unknown");
  return launchDetached({p_.agentExe, "wd-swap", slot, p_.layout.base}, "kelto-wd-swap");
}

base::Result<void> Driver::runSwap(const Slot& slot) {
  // The slot comes from a command line; anything else would point the unit at a path of its making.
  if (slot != kSlotA && slot != kSlotB) return base::fail("invalid slot " + base::quote(slot) + " (want A or B)");
  const std::string target = p_.layout.slotProgram(slot);
  base::log::print("wd-swap: repointing service to " + target);
  if (auto r = p_.svc->repoint(target); !r) return revert("repoint failed: " + r.error().message());
  base::faultPoint("swap.repointed");
  if (auto r = p_.svc->stop(); !r) return revert("stop failed: " + r.error().message());
  base::faultPoint("swap.stopped");
  if (auto r = p_.svc->start(); !r) return revert("start failed: " + r.error().message());
  base::faultPoint("swap.started");
  if (auto r = p_.svc->waitRunningStable(p_.stableFor, p_.startTimeout); !r) {
    return revert("candidate watchdog did not stabilize: " + r.error().message());
  }
  base::faultPoint("swap.stable");
  base::log::print("wd-swap: new watchdog is running; handing off to its probation window");
  return {};
}

base::Result<void> Driver::revert(const std::string& reason) {
  base::log::print("wd-swap: " + reason + "; reverting to good");
  if (auto r = launchRestore(); !r) return base::fail(base::Error::wrap("revert failed: ", r.error()));
  return {};
}

base::Result<std::string> Driver::recover(const Slot& runningSlot) {
  auto current = loadOr(*p_.store, runningSlot);
  if (!current) return base::fail(current.error());
  base::faultPoint("recover.loaded");
  BootRecovery next = current->recoverForBoot(runningSlot, p_.clock());
  // Saved even when unchanged, so that the first start leaves a record for the agent to read.
  if (auto r = p_.store->save(next.state); !r) return base::fail(r.error());
  base::faultPoint("recover.saved");
  return next.decision;
}

bool Driver::tickRevertIfExpired() {
  auto current = p_.store->load();
  if (!current || current->phase != kPhaseSwapping || !current->deadlineExceeded(p_.clock())) return false;
  // If the save fails, the next tick finds the swap again and launches the restore once more.
  if (auto rolled = current->rollback()) (void)p_.store->save(*rolled);
  base::log::print("kelto-watchdog: probation expired without commit; reverting to good");
  (void)launchRestore();
  return true;
}

base::Result<void> Driver::commit() {
  auto current = p_.store->load();
  if (!current) return base::fail(current.error());
  const Slot oldGood = current->good;
  auto committed = current->commit();
  if (!committed) return base::fail(committed.error());
  if (auto r = p_.store->save(*committed); !r) return r;
  clearFailsafe();
  if (committed->good != oldGood && (oldGood == kSlotA || oldGood == kSlotB)) {
    // Best effort: the old program may be absent (a watchdog installed outside the slots) or in use.
    // The path is UTF-8; a std::string would be read in Windows' ANSI code page.
    const std::string old = p_.layout.slotProgram(oldGood);
    std::error_code ec;
    std::filesystem::remove(std::filesystem::path(std::u8string(old.begin(), old.end())), ec);
  }
  base::log::print("kelto-watchdog: watchdog update committed; good slot is now " + committed->good);
  return {};
}

void Driver::clearFailsafe() { p_.failsafe.disarm(); }

base::Result<void> Driver::launchRestore() { return p_.failsafe.launchRestore(); }

Driver::Parts driverParts(const std::string& dataDir, const std::string& pubKey, const std::string& agentExe,
                          base::ContextPtr ctx) {
  Layout layout{dataDir};
  return Driver::Parts{
      .layout = layout,
      .store = std::make_shared<FileStore>(layout.stateFile()),
      .stager = std::make_shared<Stager>(layout.watchdogSlotsDir(), candidateFetcher(std::move(ctx)), pubKey),
      .svc = newServiceControl(kWatchdogService),
      .failsafe = Failsafe(layout),
      .agentExe = agentExe,
      .clock =
          [] {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
          },
  };
}

}  // namespace kelto::wdupdate
