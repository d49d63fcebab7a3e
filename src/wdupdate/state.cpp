#include "wdupdate/state.h"

#include "base/quote.h"

namespace kelto::wdupdate {
namespace {

base::Unexpected refuse(const char* what, const State& state) {
  return base::fail(std::string("wdupdate: cannot ") + what + " from phase " + base::quote(state.phase));
}

// active back on good with every trace of the candidate gone, as after any abandoned attempt.
State rolledBack(const State& state) {
  State next = state;
  next.active = state.good;
  next.candidate.clear();
  next.phase = kPhaseRolledBack;
  next.candidateVersion.clear();
  next.candidateSha256.clear();
  next.deadlineUnix = 0;
  return next;
}

}  // namespace

Slot other(const Slot& slot) { return slot == kSlotA ? kSlotB : kSlotA; }

State State::initial(const Slot& slot) {
  State s;
  s.good = slot;
  s.active = slot;
  s.phase = kPhaseIdle;
  return s;
}

base::Result<State> State::beginStaging(const std::string& version, const std::string& sha256) const {
  if (phase != kPhaseIdle && phase != kPhaseRolledBack) return refuse("stage", *this);
  State next = *this;
  next.candidate = other(good);
  next.phase = kPhaseStaging;
  next.candidateVersion = version;
  next.candidateSha256 = sha256;
  next.deadlineUnix = 0;
  return next;
}

base::Result<State> State::beginSwap(std::int64_t deadline) const {
  if (phase != kPhaseStaging) return refuse("begin swap", *this);
  State next = *this;
  next.active = candidate;
  next.phase = kPhaseSwapping;
  next.deadlineUnix = deadline;
  return next;
}

base::Result<State> State::commit() const {
  if (phase != kPhaseSwapping) return refuse("commit", *this);
  State next = *this;
  next.good = candidate;
  next.active = candidate;
  next.candidate.clear();
  next.phase = kPhaseIdle;
  next.candidateVersion.clear();
  next.candidateSha256.clear();
  next.deadlineUnix = 0;
  return next;
}

base::Result<State> State::rollback() const {
  if (phase != kPhaseStaging && phase != kPhaseSwapping) return refuse("roll back", *this);
  return rolledBack(*this);
}

bool State::deadlineExceeded(std::int64_t now) const { return now > deadlineUnix; }

BootRecovery State::recoverForBoot(const Slot& runningSlot, std::int64_t now) const {
  if (phase == kPhaseStaging) {
    // The staging program died before the swap: the service never left good, and the deadline was
    // never set, so it is kept as it is.
    State next = *this;
    next.candidate.clear();
    next.candidateVersion.clear();
    next.candidateSha256.clear();
    next.phase = kPhaseRolledBack;
    return {next, kDecisionProceed};
  }
  if (phase == kPhaseSwapping) {
    if (runningSlot != candidate) return {rolledBack(*this), kDecisionProceed};
    if (deadlineExceeded(now)) return {rolledBack(*this), kDecisionRevert};
    return {*this, kDecisionAwaitCommit};
  }
  return {*this, kDecisionProceed};
}

}  // namespace kelto::wdupdate
