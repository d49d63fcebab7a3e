// The persisted record of the watchdog's own A/B update and the pure transitions between its phases.
// The agent stages a candidate and points the service at it; the watchdog recovers it at boot, lets
// it run until a deadline and commits it, or points the service back at the known-good slot.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelto::wdupdate {

// "A" or "B"; empty where no slot applies.
using Slot = std::string;
using Phase = std::string;

inline constexpr const char* kSlotA = "A";
inline constexpr const char* kSlotB = "B";

// "B" for "A", "A" for anything else (so an empty good slot stages into A).
Slot other(const Slot& slot);

inline constexpr const char* kPhaseIdle = "idle";
inline constexpr const char* kPhaseStaging = "staging";
inline constexpr const char* kPhaseSwapping = "swapping";
inline constexpr const char* kPhaseRolledBack = "rolled_back";

// What the watchdog does after recoverForBoot.
inline constexpr const char* kDecisionProceed = "proceed";
inline constexpr const char* kDecisionRevert = "revert";
inline constexpr const char* kDecisionAwaitCommit = "await_commit";

struct BootRecovery;

// Kept true by the transitions: idle and rolled_back have active == good and no candidate fields;
// staging has candidate == other(good) and no deadline; swapping has active == candidate and a deadline.
struct State {
  Slot good;
  Slot active;
  Slot candidate;
  Phase phase;
  std::string candidateVersion;
  std::string candidateSha256;  // hexadecimal
  std::int64_t deadlineUnix = 0;  // seconds since 1970 UTC by which the candidate must be committed

  bool operator==(const State&) const = default;

  // The record before any update: slot good and active, phase idle.
  static State initial(const Slot& slot);

  // Each transition leaves *this alone and returns the next record, or an error naming the phase that
  // refuses it: "wdupdate: cannot stage from phase \"swapping\"".
  base::Result<State> beginStaging(const std::string& version, const std::string& sha256) const;
  base::Result<State> beginSwap(std::int64_t deadline) const;
  base::Result<State> commit() const;
  base::Result<State> rollback() const;

  // now (Unix seconds) is strictly later than the deadline.
  bool deadlineExceeded(std::int64_t now) const;

  // The record a watchdog started from runningSlot should continue with, and what it should do:
  // an interrupted staging is abandoned ("proceed"); a swapping candidate that is running waits for its
  // commit ("await_commit") until the deadline has passed ("revert"); a swap whose candidate is not
  // the one running is abandoned ("proceed"). Never fails.
  BootRecovery recoverForBoot(const Slot& runningSlot, std::int64_t now) const;
};

struct BootRecovery {
  State state;
  std::string decision;  // kDecisionProceed, kDecisionRevert or kDecisionAwaitCommit
};

}  // namespace kelto::wdupdate
