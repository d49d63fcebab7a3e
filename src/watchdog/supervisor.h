// Decides which agent runs from which slot, and carries an agent update from offer to commit or
// rollback. Every operation loads the slot state, changes it, saves it, and only then starts or stops
// processes; the only thing kept in memory is the restart back-off of an incumbent that keeps ending.
//
// THREAD-SAFETY: none; the watchdog's event loop calls one operation at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "selfupdate/store.h"
#include "watchdog/process_manager.h"
#include "watchdog/restart_backoff.h"
#include "watchdog/stager.h"

namespace kelto::watchdog {

inline constexpr const char* kRoleIncumbent = "incumbent";
inline constexpr const char* kRoleCandidate = "candidate";

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC.
  virtual std::int64_t now() = 0;
  // A clock that never jumps, for waits.
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
};

class RealClock : public Clock {
 public:
  std::int64_t now() override;
  std::chrono::steady_clock::time_point steadyNow() override;
};

struct Supervisor {
  std::shared_ptr<selfupdate::StateStore> store;
  std::shared_ptr<ProcessManager> procs;
  std::shared_ptr<Stager> stager;
  std::shared_ptr<Clock> clock;
  std::int64_t probationSecs = 90;
  std::int64_t crashThreshold = 3;
  // An incumbent that ends by itself is started again at once the first time and after a growing wait
  // when it keeps ending; in memory only, so a new watchdog starts afresh.
  RestartBackoff incumbentRestarts{};

  base::Result<void> boot();
  base::Result<void> onUpdateOffer(const std::string& version, const std::string& url, const std::string& sha256,
                                   const std::string& sig);
  base::Result<void> onCommit();
  base::Result<void> onTick();
  base::Result<void> onChildExit(const std::string& slot);
  // When an incumbent that waits out its back-off is due to start (on the clock's steadyNow).
  std::optional<std::chrono::steady_clock::time_point> restartDue() const;
  // Starts that incumbent once it is due, if its slot is still the good one.
  base::Result<void> onRestartDue();

 private:
  base::Result<void> startIncumbent(const std::string& slot);
  // Logs what it removes and what it cannot; a leftover must not keep the agent from starting.
  void discardPartialWrites();
  base::Result<void> rollbackAndStop(const selfupdate::State& state);
};

}  // namespace kelto::watchdog
