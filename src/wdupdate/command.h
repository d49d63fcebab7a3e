// Running helper programs (systemctl, systemd-run, sh; on Windows schtasks and cmd) from either
// program, including from the watchdog.
//
// On Linux the watchdog is a child subreaper whose reaper thread reaps every child that is not an
// agent. A plain fork and waitpid there could lose the exit status to that reaper. So runCommand forks
// an intermediate process that forks the command, waits for it itself (it is that process's own child,
// out of the reaper's reach) and writes the status into a pipe before it exits; the caller learns the
// status from the pipe alone. The intermediate is reaped through a pidfd taken before it may exit, so
// whichever of the caller and a reaper gets it first, neither ever waits on a reused pid. On Windows a
// command is a process handle of the caller's own, and nothing else can take its exit code.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace kelto::wdupdate {

struct CommandResult {
  int exitCode = 0;    // a death by signal N reads 128+N
  std::string output;  // standard output and standard error together, as they came
};

// Runs argv[0] (looked up on PATH, on Windows with the extensions of PATHEXT) with stdin on /dev/null
// (NUL) and waits at most timeout. Fails only when the command cannot be started ("exec: \"<program>\":
// executable file not found in $PATH", or in %PATH% on Windows; "fork/exec <file>: <reason>") or runs
// past the time-out (it is killed with its process group, on Windows the process itself: "<program>:
// timed out after 30s"); a non-zero exit is a result, see exitError. Output past 64 KiB is dropped.
// Safe to call from several threads at once. On Windows the words are joined into one command line
// quoted as CommandLineToArgvW splits it, and no console window is made.
base::Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                       std::chrono::nanoseconds timeout = std::chrono::seconds(30));

// "exit status <n>" for a failed result.
base::Error exitError(const CommandResult& result);

// Runs argv; a non-zero exit becomes "exit status <n>: <output>" (output trimmed), for callers
// that only need success.
base::Result<std::string> runChecked(const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeout = std::chrono::seconds(30));

// Starts argv so that it outlives this process and its systemd unit: double-forked (no zombie is left
// to anyone who does not reap), in a new session, stdio on /dev/null, no death signal; when this
// process runs under systemd (INVOCATION_ID set) through `systemd-run --collect --unit=<unitPrefix>-<time>`
// (KELTO_SYSTEMD_RUN), so that stopping this process's unit does not kill it. On Windows (unitPrefix
// unused) hidden, stdio on NUL, with CREATE_BREAKAWAY_FROM_JOB, CREATE_NEW_PROCESS_GROUP and
// DETACHED_PROCESS, so that the end of the caller's job object does not end it. Returns the start error.
base::Result<void> launchDetached(const std::vector<std::string>& argv, const std::string& unitPrefix);

}  // namespace kelto::wdupdate
