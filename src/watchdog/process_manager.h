// What the supervisor needs of the agent processes: at most one per slot, started with a role and
// stopped on demand. The watchdog program provides the implementation.
#pragma once

#include <string>

#include "base/error.h"

namespace kelto::watchdog {

// "A" or "B".
using Slot = std::string;
// "incumbent" or "candidate"; handed to the agent, never interpreted here.
using Role = std::string;

class ProcessManager {
 public:
  virtual ~ProcessManager() = default;

  // Whether the slot's agent runs and has not been asked to stop.
  virtual bool running(const Slot& slot) = 0;
  // Starts the slot's agent with role, unless the slot already has a process (even one that is
  // stopping): then it does nothing and succeeds.
  virtual base::Result<void> start(const Slot& slot, const Role& role) = 0;
  // Kills the slot's agent without waiting for its end, which is then not reported; always succeeds.
  virtual base::Result<void> stop(const Slot& slot) = 0;
};

}  // namespace kelto::watchdog
