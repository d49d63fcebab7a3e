#include "wdupdate/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/quote.h"
#include "base/unique_fd.h"
#include "wdupdate/systemd.h"

extern char** environ;

namespace kelto::wdupdate {
namespace {

using base::UniqueFd;
using Clock = std::chrono::steady_clock;

// Output beyond this is read and dropped: systemctl says little, and a runaway program must not grow
// the caller's memory.
constexpr std::size_t kMaxOutput = 64 * 1024;
// How long the caller waits beyond the command's own time-out for the intermediate process to report.
constexpr auto kReportGrace = std::chrono::seconds(5);
// How long a detached start may take to tell whether the program could be executed.
constexpr auto kExecReportTimeout = std::chrono::seconds(10);

// What the processes between the caller and the command write into the status pipe, whole records
// of eight bytes (atomic on a pipe).
enum Kind : int { kExited = 1, kExecFailed = 2, kTimedOut = 3, kForkFailed = 4 };
struct Record {
  int kind;
  int value;  // wait status or errno
};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Descriptors 0-2 stay, and those listed; everything else this process inherited is closed, so that a
// long-lived helper holds none of its caller's sockets or pipes (and their ends see EOF in time).
void closeAllExcept(std::initializer_list<int> keep) {
  std::array<int, 8> fds{};
  std::size_t n = 0;
  for (int fd : keep) {
    if (fd > 2 && n < fds.size()) fds[n++] = fd;
  }
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && fds[j - 1] > fds[j]; --j) std::swap(fds[j - 1], fds[j]);
  }
  unsigned first = 3;
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned>(fds[i]) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(fds[i]) - 1, 0);
    first = static_cast<unsigned>(fds[i]) + 1;
  }
  ::syscall(SYS_close_range, first, ~0U, 0);
}

// A program started from a thread of a server inherits its signal mask and ignored signals; the
// command gets the defaults.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
}

void writeRecord(int fd, Kind kind, int value) {
  Record r{kind, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

std::string commandText(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The file that argv[0] names, resolved on PATH the way a shell would, before any fork.
base::Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return base::fail("exec: no command");
  if (program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  std::string path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::fail("exec: " + base::quote(program) + ": executable file not found in $PATH");
}

// The words of a command and the pointers execve wants, which point into the words: made once the
// object has its final place, so no move can leave them dangling.
class Argv {
 public:
  static base::Result<std::unique_ptr<Argv>> make(const std::vector<std::string>& argv) {
    auto file = lookPath(argv.empty() ? std::string() : argv[0]);
    if (!file) return base::fail(file.error());
    auto a = std::unique_ptr<Argv>(new Argv(std::move(*file), argv));
    for (auto& w : a->words_) a->ptrs_.push_back(w.data());
    a->ptrs_.push_back(nullptr);
    return a;
  }

  const std::string& file() const { return file_; }
  char* const* argv() const { return ptrs_.data(); }

 private:
  Argv(std::string file, std::vector<std::string> words) : file_(std::move(file)), words_(std::move(words)) {}

  std::string file_;
  std::vector<std::string> words_;
  std::vector<char*> ptrs_;
};

// Reaps the intermediate process through its pidfd: if a subreaper's reaper took it first there is
// nothing left to wait for (ECHILD), and no other process can stand behind the descriptor.
void reapIntermediate(pid_t pid, const UniqueFd& pidfd) {
  siginfo_t info{};
  if (pidfd) {
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    return;
  }
  // No pidfds on this kernel: the intermediate has just exited, and its pid cannot have been handed out
  // again in the moment since; a reaper that took it first makes this fail with ECHILD.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Runs in the intermediate process: forks the command, waits for it at most timeoutMs (killing its
// process group after that) and reports how it ended. Only async-signal-safe calls from here on.
[[noreturn]] void runIntermediate(const Argv& a, int goRead, int outWrite, int statusWrite, int devNull, int timeoutMs) {
  closeAllExcept({goRead, outWrite, statusWrite, devNull});
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);  // SIG_IGN would reap the command before it could be waited for
  char go;
  while (::read(goRead, &go, 1) < 0 && errno == EINTR) {
  }
  ::close(goRead);

  pid_t child = ::fork();
  if (child < 0) {
    writeRecord(statusWrite, kForkFailed, errno);
    ::_exit(0);
  }
  if (child == 0) {
    ::setpgid(0, 0);
    resetSignals();
    ::dup2(devNull, 0);
    ::dup2(outWrite, 1);
    ::dup2(outWrite, 2);
    ::execve(a.file().c_str(), a.argv(), environ);
    writeRecord(statusWrite, kExecFailed, errno);
    ::_exit(127);
  }
  ::close(outWrite);

  Kind kind = kExited;
  // Without pidfds (kernels before 5.3) there is no time-out here; the caller's own deadline ends the
  // wait, and the command is left to run.
  int pidfd = pidfdOpen(child);
  if (pidfd >= 0) {
    struct pollfd p{pidfd, POLLIN, 0};
    int rc;
    while ((rc = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
      // Still ours to kill: nobody but this process can reap it.
      ::kill(-child, SIGKILL);
      ::kill(child, SIGKILL);
      kind = kTimedOut;
    }
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  writeRecord(statusWrite, kind, status);
  ::_exit(0);
}

}  // namespace

base::Result<CommandResult> runCommand(const std::vector<std::string>& argv, std::chrono::nanoseconds timeout) {
  auto a = Argv::make(argv);
  if (!a) return base::fail(a.error());
  const std::string& program = argv[0];
  auto startError = [&](int err) { return base::fail(base::pathError("fork/exec", (*a)->file(), err)); };

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return base::fail(base::pathError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  UniqueFd outRead(fds[0]), outWrite(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  UniqueFd statusRead(fds[0]), statusWrite(fds[1]);
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  UniqueFd goRead(fds[0]), goWrite(fds[1]);

  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  int timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));

  pid_t pid = ::fork();
  if (pid < 0) return startError(errno);
  if (pid == 0) runIntermediate(**a, goRead.get(), outWrite.get(), statusWrite.get(), devNull.get(), timeoutMs);
  // The pidfd is taken while the intermediate still waits for the go byte, so it names that process
  // and no other, whoever reaps it later.
  UniqueFd pidfd(pidfdOpen(pid));
  goRead.reset();
  outWrite.reset();
  statusWrite.reset();
  char go = 1;
  while (::write(goWrite.get(), &go, 1) < 0 && errno == EINTR) {
  }
  goWrite.reset();

  CommandResult result;
  std::optional<Record> exec;
  std::optional<Record> end;
  std::array<char, 4096> buf{};
  auto deadline = Clock::now() + timeout + kReportGrace;
  bool outOpen = true;
  Record partial{};
  std::size_t partialSize = 0;
  bool statusOpen = true;
  while (statusOpen && !end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p[2] = {{statusRead.get(), POLLIN, 0}, {outOpen ? outRead.get() : -1, POLLIN, 0}};
    int rc = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (p[1].revents != 0) {
      ssize_t n = ::read(outRead.get(), buf.data(), buf.size());
      if (n > 0) {
        result.output.append(buf.data(), std::min(static_cast<std::size_t>(n), kMaxOutput - std::min(kMaxOutput, result.output.size())));
      } else if (n == 0 || errno != EINTR) {
        outOpen = false;
      }
    }
    if (p[0].revents != 0) {
      ssize_t n = ::read(statusRead.get(), reinterpret_cast<char*>(&partial) + partialSize, sizeof partial - partialSize);
      if (n > 0) {
        partialSize += static_cast<std::size_t>(n);
        if (partialSize == sizeof partial) {
          (partial.kind == kExecFailed ? exec : end) = partial;
          partialSize = 0;
        }
      } else if (n == 0 || errno != EINTR) {
        statusOpen = false;
      }
    }
  }
  if (!end) {
    // The intermediate itself is stuck or gone; it must not outlive the call.
    if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
    reapIntermediate(pid, pidfd);
    return base::fail(program + ": lost the command's exit status");
  }
  reapIntermediate(pid, pidfd);

  // The command has ended, so all it wrote is in the pipe; what its own children may still write is
  // not waited for.
  if (outOpen && ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK) == 0) {
    for (;;) {
      ssize_t n = ::read(outRead.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buf.data(), std::min(static_cast<std::size_t>(n), kMaxOutput - std::min(kMaxOutput, result.output.size())));
    }
  }
  if (exec) return startError(exec->value);
  if (end->kind == kForkFailed) return startError(end->value);
  if (end->kind == kTimedOut) return base::fail(program + ": timed out after " + base::durationText(timeout));
  result.exitCode = exitCodeOf(end->value);
  return result;
}

base::Result<void> launchDetached(const std::vector<std::string>& argv, const std::string& unitPrefix) {
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation != nullptr && *invocation != '\0') {
    // Under systemd everything this process starts belongs to its unit and dies when the unit is
    // stopped; a transient unit of its own survives that, and is collected once it has ended.
    auto unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<std::string> run{systemdRunProgram(), "--collect", "--unit=" + unitPrefix + "-" + std::to_string(unixMs)};
    run.insert(run.end(), argv.begin(), argv.end());
    auto ran = runChecked(run, std::chrono::seconds(30));
    if (!ran) return base::fail(base::Error::wrap(commandText({run[0], run[1], run[2]}) + ": ", ran.error()));
    return {};
  }

  auto a = Argv::make(argv);
  if (!a) return base::fail(a.error());
  auto startError = [&](int err) { return base::fail(base::pathError("fork/exec", (*a)->file(), err)); };
  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return base::fail(base::pathError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return startError(errno);
  UniqueFd errRead(fds[0]), errWrite(fds[1]);

  pid_t pid = ::fork();
  if (pid < 0) return startError(errno);
  if (pid == 0) {
    // The intermediate exits at once, so the program is adopted by init (or the nearest subreaper)
    // and never waits as a zombie on a caller that does not reap.
    closeAllExcept({errWrite.get(), devNull.get()});
    pid_t child = ::fork();
    if (child < 0) {
      writeRecord(errWrite.get(), kForkFailed, errno);
      ::_exit(0);
    }
    if (child == 0) {
      ::setsid();
      ::prctl(PR_SET_PDEATHSIG, 0);
      resetSignals();
      ::dup2(devNull.get(), 0);
      ::dup2(devNull.get(), 1);
      ::dup2(devNull.get(), 2);
      ::execve((*a)->file().c_str(), (*a)->argv(), environ);
      writeRecord(errWrite.get(), kExecFailed, errno);
      ::_exit(127);
    }
    ::_exit(0);
  }
  UniqueFd pidfd(pidfdOpen(pid));
  errWrite.reset();
  // The pipe ends once the program is executing (close-on-exec) or has failed to; a record in it is
  // the reason it could not be started.
  Record r{};
  std::size_t got = 0;
  auto deadline = Clock::now() + kExecReportTimeout;
  while (got < sizeof r) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    struct pollfd p{errRead.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::read(errRead.get(), reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  reapIntermediate(pid, pidfd);
  if (got == sizeof r) return startError(r.value);
  return {};
}

}  // namespace kelto::wdupdate
