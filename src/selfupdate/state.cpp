#include "selfupdate/state.h"

#include "base/quote.h"

namespace kelto::selfupdate {
namespace {

base::Unexpected refuse(const char* what, const State& state) {
  return base::fail(std::string("cannot ") + what + " from phase " + base::quote(state.phase));
}

}  // namespace

State initialState() {
  State s;
  s.good = kSlotA;
  s.active = kSlotA;
  s.phase = kPhaseIdle;
  return s;
}

base::Result<State> beginStaging(const State& state, const std::string& version, const std::string& sha256) {
  if (state.phase != kPhaseIdle && state.phase != kPhaseRolledBack) return refuse("stage", state);
  State next = state;
  next.candidate = state.good == kSlotA ? kSlotB : kSlotA;
  next.phase = kPhaseStaging;
  next.candidateVersion = version;
  next.candidateSHA256 = sha256;
  next.restartCount = 0;
  return next;
}

base::Result<State> beginProbation(const State& state, std::int64_t deadlineUnix) {
  if (state.phase != kPhaseStaging) return refuse("begin probation", state);
  State next = state;
  next.active = state.candidate;
  next.phase = kPhaseProbation;
  next.deadlineUnix = deadlineUnix;
  next.restartCount = 0;
  return next;
}

base::Result<State> commit(const State& state) {
  if (state.phase != kPhaseProbation) return refuse("commit", state);
  State next = state;
  next.good = state.candidate;
  next.active = state.candidate;
  next.candidate.clear();
  next.phase = kPhaseIdle;
  next.candidateVersion.clear();
  next.candidateSHA256.clear();
  next.deadlineUnix = 0;
  return next;
}

base::Result<State> rollback(const State& state) {
  if (state.phase != kPhaseStaging && state.phase != kPhaseProbation) return refuse("roll back", state);
  State next = state;
  next.active = state.good;
  next.candidate.clear();
  next.phase = kPhaseRolledBack;
  next.deadlineUnix = 0;
  next.restartCount = 0;
  return next;
}

bool crashLooping(const State& state, std::int64_t threshold) {
  return state.phase == kPhaseProbation && state.restartCount >= threshold;
}

bool deadlineExceeded(const State& state, std::int64_t now) {
  return state.phase == kPhaseProbation && state.deadlineUnix < now;
}

}  // namespace kelto::selfupdate
