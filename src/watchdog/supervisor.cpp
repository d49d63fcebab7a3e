#include "watchdog/supervisor.h"

#include <ctime>

#include "base/fault_point.h"
#include "base/log.h"
#include "base/quote.h"

namespace kelto::watchdog {

using selfupdate::State;

std::int64_t RealClock::now() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::chrono::steady_clock::time_point RealClock::steadyNow() { return std::chrono::steady_clock::now(); }

base::Result<void> Supervisor::startIncumbent(const std::string& slot) {
  if (auto started = procs->start(slot, kRoleIncumbent); !started) return started;
  incumbentRestarts.started(slot, clock->steadyNow());
  return {};
}

base::Result<void> Supervisor::boot() {
  // A crash between writing a file and renaming it into place leaves the whole temporary file behind
  // (a candidate's program, a record); nothing else would ever remove it. Nothing writes them yet.
  discardPartialWrites();
  auto loaded = store->load();
  State state;
  if (loaded) {
    state = *loaded;
  } else if (base::is(loaded.error(), selfupdate::ErrNoPersistedState)) {
    state = selfupdate::initialState();
  } else {
    return base::fail(loaded.error());
  }
  if (state.phase == selfupdate::kPhaseStaging || state.phase == selfupdate::kPhaseProbation) {
    // Restarted in the middle of an update: whatever was under test is abandoned.
    state = *selfupdate::rollback(state);
  }
  if (auto saved = store->save(state); !saved) return saved;
  base::faultPoint("agent-update:boot-saved");
  (void)procs->stop(selfupdate::kSlotA);
  (void)procs->stop(selfupdate::kSlotB);
  return startIncumbent(state.good);
}

void Supervisor::discardPartialWrites() {
  for (auto removed : {store->discardPartialWrites(), stager->discardPartialWrites()}) {
    if (!removed) {
      base::log::print("watchdog: discard partial writes: " + removed.error().message());
      continue;
    }
    for (const auto& path : *removed) base::log::print("watchdog: removed " + path + ", left by a write cut short");
  }
}

base::Result<void> Supervisor::onUpdateOffer(const std::string& version, const std::string& url,
                                             const std::string& sha256, const std::string& sig) {
  auto loaded = store->load();
  if (!loaded) return base::fail(loaded.error());
  auto staging = selfupdate::beginStaging(*loaded, version, sha256);
  if (!staging) return base::fail(staging.error());
  base::faultPoint("agent-update:accepted");
  if (auto saved = store->save(*staging); !saved) return saved;
  base::faultPoint("agent-update:staging-saved");

  if (auto staged = stager->stage(staging->candidate, version, url, sha256, sig); !staged) {
    if (auto rolledBack = selfupdate::rollback(*staging)) (void)store->save(*rolledBack);
    base::faultPoint("agent-update:staging-failed");
    return base::fail(base::Error::wrap("stage candidate: ", staged.error()));
  }
  auto probation = selfupdate::beginProbation(*staging, clock->now() + probationSecs);
  if (!probation) return base::fail(probation.error());
  if (auto saved = store->save(*probation); !saved) return saved;
  base::faultPoint("agent-update:probation-saved");
  if (auto started = procs->start(probation->candidate, kRoleCandidate); !started) return started;
  base::faultPoint("agent-update:candidate-started");
  // A committed candidate becomes the incumbent; its back-off counts from this start.
  incumbentRestarts.started(probation->candidate, clock->steadyNow());
  return {};
}

base::Result<void> Supervisor::onCommit() {
  auto loaded = store->load();
  if (!loaded) return base::fail(loaded.error());
  std::string oldGood = loaded->good;
  auto committed = selfupdate::commit(*loaded);
  if (!committed) return base::fail(committed.error());
  base::faultPoint("agent-update:commit-accepted");
  if (auto saved = store->save(*committed); !saved) return saved;
  base::faultPoint("agent-update:committed");
  if (committed->good == oldGood) return {};
  auto stopped = procs->stop(oldGood);
  base::faultPoint("agent-update:old-stopped");
  return stopped;
}

base::Result<void> Supervisor::onTick() {
  auto loaded = store->load();
  if (!loaded) return base::fail(loaded.error());
  if (selfupdate::deadlineExceeded(*loaded, clock->now())) return rollbackAndStop(*loaded);
  if (loaded->phase == selfupdate::kPhaseProbation) base::faultPoint("agent-update:probation-tick");
  return {};
}

base::Result<void> Supervisor::onChildExit(const std::string& slot) {
  auto loaded = store->load();
  if (!loaded) return base::fail(loaded.error());
  State state = *loaded;
  if (state.phase == selfupdate::kPhaseProbation && slot == state.candidate) {
    ++state.restartCount;
    if (auto saved = store->save(state); !saved) return saved;
    base::faultPoint("agent-update:exit-counted");
    if (selfupdate::crashLooping(state, crashThreshold)) return rollbackAndStop(state);
    return procs->start(slot, kRoleCandidate);
  }
  if (slot != state.good) return {};
  // Restarting at once without end would spin as fast as the machine can start a process when the
  // agent cannot run at all (no settings yet, a broken build).
  auto wait = incumbentRestarts.ended(slot, clock->steadyNow());
  if (wait == RestartBackoff::Duration{0}) return startIncumbent(slot);
  base::log::print("watchdog: agent slot " + slot + " ended again soon after its start; starting it again in " +
                   base::durationText(wait));
  return {};
}

std::optional<std::chrono::steady_clock::time_point> Supervisor::restartDue() const {
  if (const auto& pending = incumbentRestarts.due()) return pending->at;
  return std::nullopt;
}

base::Result<void> Supervisor::onRestartDue() {
  const auto& pending = incumbentRestarts.due();
  if (!pending || clock->steadyNow() < pending->at) return {};
  std::string slot = pending->slot;
  incumbentRestarts.cancel();
  auto loaded = store->load();
  if (!loaded) return base::fail(loaded.error());
  if (slot != loaded->good) return {};  // a commit made another slot good in the meantime
  return startIncumbent(slot);
}

base::Result<void> Supervisor::rollbackAndStop(const State& state) {
  auto rolledBack = selfupdate::rollback(state);
  if (!rolledBack) return base::fail(rolledBack.error());
  if (auto saved = store->save(*rolledBack); !saved) return saved;
  base::faultPoint("agent-update:rollback-saved");
  if (state.candidate.empty()) return {};
  auto stopped = procs->stop(state.candidate);
  base::faultPoint("agent-update:rolled-back");
  return stopped;
}

}  // namespace kelto::watchdog
