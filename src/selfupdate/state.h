// The persisted record of the agent's A/B slots and an update's progress, with the pure transitions
// between its phases. The supervisor applies one transition per event and saves the result.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace kelto::selfupdate {

// "A" or "B"; empty where no slot applies.
using Slot = std::string;
using Phase = std::string;

inline constexpr const char* kSlotA = "A";
inline constexpr const char* kSlotB = "B";

inline constexpr const char* kPhaseIdle = "idle";
inline constexpr const char* kPhaseStaging = "staging";
inline constexpr const char* kPhaseProbation = "probation";
inline constexpr const char* kPhaseRolledBack = "rolled_back";

struct State {
  Slot good;
  Slot active;
  Slot candidate;
  Phase phase;
  std::string candidateVersion;
  std::string candidateSHA256;
  std::int64_t deadlineUnix = 0;
  std::int64_t restartCount = 0;

  bool operator==(const State&) const = default;
};

// The record before any update: slot A good and active, phase idle.
State initialState();

// Each transition leaves its input alone and returns the next record, or an error naming the phase
// that refuses it ("cannot stage from phase \"probation\"").
base::Result<State> beginStaging(const State& state, const std::string& version, const std::string& sha256);
base::Result<State> beginProbation(const State& state, std::int64_t deadlineUnix);
base::Result<State> commit(const State& state);
base::Result<State> rollback(const State& state);

// In probation with at least threshold restarts of the candidate.
bool crashLooping(const State& state, std::int64_t threshold);
// In probation with the deadline strictly before now (Unix seconds).
bool deadlineExceeded(const State& state, std::int64_t now);

}  // namespace kelto::selfupdate
