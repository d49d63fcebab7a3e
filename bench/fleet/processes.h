// The soak's processes: each program in a process group of its own that dies with the soak, ended by
// its group id only; short commands whose output is wanted; and what /proc tells about a process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelto::fleet {

struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing) the soak's own
  std::string logPath;                                    // standard output and error, appended
};

// Starts the program as the leader of a new process group, with standard input on /dev/null, the
// soak's blocked signals unblocked and SIGKILL as its death signal should the soak die first.
base::Result<pid_t> launch(const Launch& what);

// Runs a short command to its end and returns its standard output; fails when it does not exit with
// status 0 within the timeout (it is killed then).
base::Result<std::string> capture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

// Signals the process group that pid leads; false when there is none any more.
bool signalGroup(pid_t pid, int signal);

// Footprint of one process; -1 for what could not be read.
struct ProcessStats {
  long rssKiB = -1;
  long pssKiB = -1;
  long fds = -1;
  long threads = -1;
  double cpuSeconds = -1;  // user + system, of the process itself
};
ProcessStats readStats(pid_t pid);
// User + system CPU seconds of pid (readable while it is a zombie too); nothing when it is gone.
std::optional<double> cpuSeconds(pid_t pid);

// Children of this process that it did not start itself: descendants whose parent died reparent to
// the soak, a child subreaper.
std::vector<pid_t> childrenOf(pid_t parent);

}  // namespace kelto::fleet
