// Decides which agent runs from which slot, and carries an agent update from offer to commit or
// rollback. It keeps nothing in memory: every operation loads the slot state, changes it, saves it,
// and only then starts or stops processes.
//
// THREAD-SAFETY: none; the watchdog's event loop calls one operation at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "selfupdate/store.h"
#include "watchdog/process_manager.h"
#include "watchdog/stager.h"

namespace kelto::watchdog {

inline constexpr const char* kRoleIncumbent = "incumbent";
inline constexpr const char* kRoleCandidate = "candidate";

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970-01-01 UTC.
  virtual std::int64_t now() = 0;
};

class RealClock : public Clock {
 public:
  std::int64_t now() override;
};

struct Supervisor {
  std::shared_ptr<selfupdate::StateStore> store;
  std::shared_ptr<ProcessManager> procs;
  std::shared_ptr<Stager> stager;
  std::shared_ptr<Clock> clock;
  std::int64_t probationSecs = 90;
  std::int64_t crashThreshold = 3;

  base::Result<void> boot();
  base::Result<void> onUpdateOffer(const std::string& version, const std::string& url, const std::string& sha256,
                                   const std::string& sig);
  base::Result<void> onCommit();
  base::Result<void> onTick();
  base::Result<void> onChildExit(const std::string& slot);

 private:
  base::Result<void> rollbackAndStop(const selfupdate::State& state);
};

}  // namespace kelto::watchdog
