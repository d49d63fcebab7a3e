#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/quote.h"
#include "base/unique_fd.h"

namespace kelto::fleet {

namespace {

using base::fail;
using base::str;

// Between fork and exec only async-signal-safe calls: everything is prepared before the fork.
[[noreturn]] void execChild(pid_t parent, const std::vector<char*>& argv, int logFd, int nullFd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(logFd, STDOUT_FILENO) < 0 || ::dup2(logFd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

std::vector<char*> argvOf(const std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

std::string statusText(int status) {
  if (WIFEXITED(status)) return str("exit status ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return str("signal ", WTERMSIG(status));
  return str("status ", status);
}

}  // namespace

base::Result<pid_t> launch(const Launch& what) {
  base::UniqueFd log(::open(what.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) return fail(base::pathError("open log", what.logPath, errno));
  base::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return fail(base::pathError("open", "/dev/null", errno));
  // The child's environment is the soak's, changed here and set back after the fork: the soak runs
  // on one thread, so nobody else reads it meanwhile.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const auto& [name, value] : what.env) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::string> args = what.args;
  std::vector<char*> argv = argvOf(what.program, args);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(parent, argv, log.get(), devNull.get());
  const int forkErr = errno;
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (pid < 0) return fail(str("start ", what.program, ": fork: ", base::errnoText(forkErr)));
  // Also here, so that the group exists before the caller signals it, whichever side runs first.
  ::setpgid(pid, pid);
  return pid;
}

base::Result<std::string> capture(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(str("run ", program, ": pipe: ", base::errnoText(errno)));
  base::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  base::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<std::string> argsCopy = args;
  std::vector<char*> argv = argvOf(program, argsCopy);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(parent, argv, writeEnd.get(), devNull.get());
  if (pid < 0) return fail(str("run ", program, ": fork: ", base::errnoText(errno)));
  writeEnd.reset();
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{readEnd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return fail(str("run ", program, ": no end within ", base::durationText(timeout)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(str("run ", program, ": ", statusText(status)));
  return out;
}

bool signalGroup(pid_t pid, int signal) { return pid > 0 && ::kill(-pid, signal) == 0; }

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream file(str("/proc/", pid, "/stat"));
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name may hold blanks and parentheses; the fields after it are plain.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13 && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ProcessStats readStats(pid_t pid) {
  ProcessStats stats;
  auto valueOf = [](const std::string& line, const char* key) -> long {
    return line.rfind(key, 0) == 0 ? std::strtol(line.c_str() + std::char_traits<char>::length(key), nullptr, 10) : -1;
  };
  std::ifstream status(str("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (long v = valueOf(line, "VmRSS:"); v >= 0) stats.rssKiB = v;
    if (long v = valueOf(line, "Threads:"); v >= 0) stats.threads = v;
  }
  std::ifstream rollup(str("/proc/", pid, "/smaps_rollup"));
  for (std::string line; std::getline(rollup, line);) {
    if (long v = valueOf(line, "Pss:"); v >= 0) stats.pssKiB = v;
  }
  if (DIR* dir = ::opendir(str("/proc/", pid, "/fd").c_str())) {
    long count = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    stats.fds = count;
  }
  if (auto cpu = cpuSeconds(pid)) stats.cpuSeconds = *cpu;
  return stats;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream file(str("/proc/", pid, "/stat"));
    std::string text;
    if (!std::getline(file, text)) continue;
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

}  // namespace kelto::fleet
