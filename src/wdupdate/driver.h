// The watchdog's own A/B update as each program drives it. The agent stages a candidate, arms the
// failsafe and starts itself as the swap helper (onWatchdogUpdate); the helper points the watchdog's
// unit at the candidate and restarts it (runSwap); the watchdog settles the record at boot (recover),
// reverts a candidate whose deadline has passed (tickRevertIfExpired) and commits it (commit).
//
// Not shared between threads: the agent calls it from the session's reader, the watchdog from its
// event loop. The state file is shared between processes without a lock (see store.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "wdupdate/failsafe.h"
#include "wdupdate/layout.h"
#include "wdupdate/service_control.h"
#include "wdupdate/stager.h"
#include "wdupdate/store.h"

namespace kelto::wdupdate {

// Seconds since 1970 UTC.
using UnixClock = std::function<std::int64_t()>;

class Driver {
 public:
  // Everything the driver works through; driverParts gives the real ones, which tests replace in part.
  struct Parts {
    Layout layout;
    std::shared_ptr<StateStore> store;
    std::shared_ptr<const Stager> stager;
    std::shared_ptr<ServiceControl> svc;
    Failsafe failsafe;
    std::string agentExe;  // the agent's own program, started as the swap helper; empty in the watchdog
    UnixClock clock;
    std::chrono::seconds probation{120};            // from the swap's start to the commit's deadline
    std::chrono::nanoseconds stableFor{std::chrono::seconds(8)};      // the new watchdog must stay up this long
    std::chrono::nanoseconds startTimeout{std::chrono::seconds(60)};  // within this long after its start
  };

  explicit Driver(Parts parts) : p_(std::move(parts)) {}

  // The gateway's watchdog-update: stages and starts the swap (stageAndSwap), logging a failure as
  // "kelto-agent: watchdog update: <error>".
  void onWatchdogUpdate(const std::string& version, const std::string& url, const std::string& sha256,
                        const std::string& sig);
  // The steps of onWatchdogUpdate. Fails with "reject watchdog update: ..." when an update is already
  // under way (nothing changes), and with "stage watchdog candidate: ...", "write restore script: ...",
  // "arm failsafe: ..." or "spawn swap helper: ..." after abandoning the update (rolled back, failsafe
  // disarmed); a failing load or save comes back as it is.
  base::Result<void> stageAndSwap(const std::string& version, const std::string& url, const std::string& sha256,
                                  const std::string& sig);

  // The swap helper's work: repoint the unit at slot's program, stop it, start it and see it stay up.
  // A failing step launches the restore script and still succeeds, since the script then owns the
  // outcome; only a restore that cannot be started fails ("revert failed: ..."). Never touches the
  // state file.
  base::Result<void> runSwap(const Slot& slot);

  // At the watchdog's start, the boot decision for runningSlot (kDecisionProceed, kDecisionAwaitCommit
  // or kDecisionRevert), with the record it implies saved even when unchanged. A record that cannot
  // be loaded or saved is an error, and then no decision is to be acted on.
  base::Result<std::string> recover(const Slot& runningSlot);
  // On each tick: once a swap's deadline has passed, rolls the record back and launches the restore
  // script; true when it did.
  bool tickRevertIfExpired();
  // The gateway's watchdog-commit: the candidate becomes the good slot, the failsafe is disarmed and the
  // old good slot's program deleted (best effort). Errors are the load's, the transition's
  // ("wdupdate: cannot commit from phase ...") or the save's, and then nothing has changed.
  base::Result<void> commit();
  void clearFailsafe();
  base::Result<void> launchRestore();

 private:
  // Rolls an update back from state as it stood and disarms the failsafe, whatever fails on the way.
  void abort(const State& state);
  base::Result<void> spawnSwapHelper(const Slot& slot);
  base::Result<void> revert(const std::string& reason);

  Parts p_;
};

// The real parts over dataDir: the state file, a stager downloading through candidateFetcher(ctx) and
// checking against pubKey, the kelto-watchdog unit, the failsafe, the system clock and the default
// timings.
Driver::Parts driverParts(const std::string& dataDir, const std::string& pubKey, const std::string& agentExe,
                          base::ContextPtr ctx = base::Context::background());

// The running program's own path (resolved), for starting it again as the swap helper.
base::Result<std::string> ownProgramPath();

}  // namespace kelto::wdupdate
