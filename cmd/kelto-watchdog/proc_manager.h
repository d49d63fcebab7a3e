// The watchdog's agent processes: each slot's agent runs as a child that dies with the watchdog and
// appends its output to <logsDir>/agent-<slot>.log. On Linux an agent has a process group of its own
// and a parent-death signal; on Windows all agents share one job object that kills them when it closes.
//
// THREAD-SAFETY: every method may be called from any thread. One mutex guards the table and is held
// only for table access, process creation and signalling, never while calling onExit. On Linux,
// processes are created on one spawner thread that lives as long as the manager, because the
// kernel's parent-death signal follows the thread that forked. Each child has a wait thread, which
// calls onExit.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "watchdog/process_manager.h"

namespace kelto::watchdog {

class ProcManager final : public ProcessManager {
 public:
  // Called on the ended child's wait thread, with no lock held; may block.
  using ExitFn = std::function<void(const Slot&)>;

  // Stops every agent it started (without reporting them), kills whatever they started that is left
  // (on Linux their orphans, which came to this process; on Windows what is left in the job), and
  // joins its threads. The watchdog tears its manager down on a clean stop.
  ~ProcManager() override;
  ProcManager(const ProcManager&) = delete;
  ProcManager& operator=(const ProcManager&) = delete;

  // True while the slot has an agent that has not been stopped; a stopped agent whose end has not
  // been seen yet counts as not running, though start still treats its slot as occupied.
  bool running(const Slot& slot) override;
  // Starts <slotsDir>/<slot>/kelto-agent (kelto-agent.exe on Windows) without arguments in the
  // watchdog's working directory, with standard input on the null device, output and errors appended
  // to the slot's log (on Linux created 0600, logsDir 0755 when missing) and the environment
  // childEnv without any KELTO_ROLE entry, then "KELTO_ROLE=<role>" last. Returns once the program
  // runs; a program that cannot be run fails with "start agent slot <slot>: <reason>" and leaves
  // nothing behind. On Windows the agent inherits the null device and its log and no other handle,
  // and an agent that cannot be put into the job is not left running: the start fails.
  base::Result<void> start(const Slot& slot, const Role& role) override;
  // Kills the slot's agent (on Linux its whole process group) and returns at once; the slot stays
  // occupied until its end has been seen, and that end is not reported.
  base::Result<void> stop(const Slot& slot) override;

 private:
  struct State;
  friend base::Result<std::shared_ptr<ProcManager>> makeProcManager(std::string slotsDir, std::string logsDir,
                                                                    std::vector<std::string> childEnv,
                                                                    ExitFn onExit);
  explicit ProcManager(std::shared_ptr<State> state);

  // The platform's table, handles and threads, shared with those threads.
  std::shared_ptr<State> state_;
};

// On Windows: creates the job object (kill on close, breakaway allowed); errors read "create job
// object: <reason>" or "set job limits: <reason>".
// On Linux: makes the watchdog a child subreaper, so the agents' orphaned children stay with it and
// are reaped here, and starts the spawner and reaper threads; errors read "create job object:
// <reason>". One manager per process. An orphan cannot be told from any other child of the process,
// so from then on every ended child that is not an agent is reaped by the manager: nothing else in
// the process may wait for a child of its own by pid and count on getting its status.
// onExit may be empty.
base::Result<std::shared_ptr<ProcManager>> makeProcManager(std::string slotsDir, std::string logsDir,
                                                           std::vector<std::string> childEnv,
                                                           ProcManager::ExitFn onExit);

}  // namespace kelto::watchdog
