// Terminals on POSIX pseudo terminals: the shell is a session leader with the pty as its
// controlling terminal, its exit ends the pty's reads, and a kill takes its whole process group.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "base/log.h"
#include "base/quote.h"
#include "terminal/pty.h"

extern char** environ;

namespace kelto::terminal {

namespace {

constexpr const char* kFallbackShell = "/bin/sh";
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kTermVariable = "TERM=xterm-256color";
constexpr std::chrono::milliseconds kInputStall{5000};

using base::UniqueFd;

base::Error sysError(std::string_view op, int err) { return base::Error(base::str(op, ": ", base::errnoText(err))); }

std::string loginShell() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
    return found->pw_shell;
  }
  return kFallbackShell;
}

bool isExecutableFile(const std::string& path, int& err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// The program a command's first word names: a word with a slash is a path, any other is looked up
// on PATH, where an empty entry means the working directory.
base::Result<std::string> lookPath(const std::string& word) {
  int err = 0;
  if (word.find('/') != std::string::npos) {
    if (isExecutableFile(word, err)) return word;
    return base::fail(sysError(base::str("exec: ", base::quote(word)), err));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : kDefaultPath;
  for (;;) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + word;
    if (isExecutableFile(candidate, err)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::fail(base::str("exec: ", base::quote(word), ": executable file not found in $PATH"));
}

// The agent's environment with TERM set for the terminal.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TERM=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back(kTermVariable);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What the child reports through its close-on-exec pipe when it cannot become the shell.
struct ChildFailure {
  int step;  // index into kChildSteps
  int err;
};
constexpr const char* kChildSteps[] = {"start new session", "set controlling terminal", "attach terminal", "exec"};

[[noreturn]] void childFails(int report, int step) {
  ChildFailure f{step, errno};
  while (::write(report, &f, sizeof f) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void becomeShell(int slave, int report, const char* path, char* const argv[], char* const envp[]) {
  if (::setsid() < 0) childFails(report, 0);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) childFails(report, 1);
  // An agent started with closed standard descriptors may get the terminal as one of them, and
  // dup2 onto itself would keep its close-on-exec flag.
  if (slave < 3 && (slave = ::fcntl(slave, F_DUPFD, 3)) < 0) childFails(report, 2);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) childFails(report, 2);
  }
  // The agent's ignored and blocked signals must not leak into the shell.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors opened elsewhere in the agent without close-on-exec (its gateway connection among
  // them) must not reach the shell; the report pipe closes on exec as before.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(path, argv, envp);
  childFails(report, 3);
}

class PosixPty final : public PtyProcess {
 public:
  PosixPty(pid_t pid, UniqueFd master, UniqueFd wakeRead, UniqueFd wakeWrite)
      : pid_(pid), master_(std::move(master)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

  ~PosixPty() override {
    // Owning the process means never leaving it running or unreaped.
    if (!reaped()) {
      kill();
      wait();
    }
  }

  void kill() override {
    std::lock_guard lock(stateMu_);
    // Until the shell is reaped its pid still names its process group, so the signal cannot reach
    // another process that reused the number.
    if (killed_ || reaped_) return;
    killed_ = true;
    ::kill(-pid_, SIGKILL);
    wake();
  }

  base::Result<std::size_t> read(std::span<char> buf) override {
    if (!master_) return 0;
    for (;;) {
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        closeMaster();
        return base::fail(sysError("read terminal", err));
      }
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // EIO: the last holder of the terminal's other side, normally the shell, has gone.
      break;
    }
    closeMaster();
    return 0;
  }

  base::Result<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    std::shared_lock lock(fdMu_);
    if (!master_) return base::fail("resize terminal: terminal closed");
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) return base::fail(sysError("resize terminal", errno));
    return {};
  }

  std::int64_t wait() override {
    {
      std::lock_guard lock(stateMu_);
      if (reaped_) return exitCode_;
    }
    // Waiting without reaping keeps the pid reserved until kill can no longer use it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(stateMu_);
    reaped_ = true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid_ || killed_) {
      exitCode_ = -1;
    } else if (WIFEXITED(status)) {
      exitCode_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exitCode_ = 128 + WTERMSIG(status);
    } else {
      exitCode_ = -1;
    }
    return exitCode_;
  }

  base::Result<std::size_t> write(std::string_view data) override {
    std::shared_lock lock(fdMu_);
    if (!master_) return base::fail("write terminal: terminal closed");
    std::size_t done = 0;
    // A program that takes no input must not hold the caller (the session's reader, with every frame
    // behind this one) for longer than kInputStall; after such a wait, input waits for nothing until
    // the program takes some again.
    int waitMs = inputStalled_ ? 0 : static_cast<int>(kInputStall.count());
    while (done < data.size()) {
      // A shell that stops reading must not hold this call once the terminal closes.
      pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {wakeRead_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return base::fail(sysError("write terminal", errno));
      }
      if (ready == 0) {
        inputStalled_ = true;
        return base::fail(base::str("write terminal: no input taken for ", base::durationText(kInputStall), ", ",
                                    data.size() - done, " of ", data.size(), " bytes dropped"));
      }
      if (fds[1].revents != 0) return base::fail("write terminal: terminal closed");
      ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::fail(sysError("write terminal", errno));
      }
      done += static_cast<std::size_t>(n);
      inputStalled_ = false;
      waitMs = static_cast<int>(kInputStall.count());
    }
    return done;
  }

 private:
  bool reaped() {
    std::lock_guard lock(stateMu_);
    return reaped_;
  }

  // The wake pipe is never drained: once written it stays readable, a lasting "closing" signal.
  void wake() {
    char b = 1;
    while (::write(wakeWrite_.get(), &b, 1) < 0 && errno == EINTR) {
    }
  }

  // Called by the output task after its last read; writers and resizes see the wake and leave
  // before the descriptor goes.
  void closeMaster() {
    wake();
    std::unique_lock lock(fdMu_);
    master_.reset();
  }

  const pid_t pid_;
  std::shared_mutex fdMu_;  // shared by write and resize, exclusive for closing master_
  UniqueFd master_;
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;

  // Written by write() alone, which the manager calls from one thread at a time.
  bool inputStalled_ = false;

  std::mutex stateMu_;
  bool killed_ = false;
  bool reaped_ = false;
  int exitCode_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

base::Result<Pipe> makePipe(std::string_view op, int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) < 0) return base::fail(sysError(op, errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

base::Result<PtyPair> openPtyPair() {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return base::fail(sysError("open pty", errno));
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) return base::fail(sysError("unlock pty", errno));
  char name[128];
  if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return base::fail(sysError("name pty", err));
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return base::fail(sysError(base::str("open ", name), errno));
  winsize ws{};
  ws.ws_col = kInitialCols;
  ws.ws_row = kInitialRows;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) < 0) return base::fail(sysError("size pty", errno));
  // Reads and writes wait in poll, so that a kill can always interrupt them.
  int fl = ::fcntl(master.get(), F_GETFL);
  if (fl < 0 || ::fcntl(master.get(), F_SETFL, fl | O_NONBLOCK) < 0) return base::fail(sysError("set pty non-blocking", errno));
  return PtyPair{std::move(master), std::move(slave)};
}

base::Result<std::unique_ptr<PtyProcess>> startShell(const std::string& shell) {
  std::vector<std::string> words;
  if (shell.empty()) {
    words.push_back(loginShell());
  } else {
    auto split = splitWords(shell);
    if (!split) return base::fail(split.error());
    if (split->empty()) return base::fail(base::str("split shell text ", base::quote(shell), ": no program"));
    // Words travel as C strings: a NUL byte would silently cut one short and run something else.
    if (shell.find('\0') != std::string::npos) {
      return base::fail(base::str("split shell text ", base::quote(shell), ": NUL byte"));
    }
    words = std::move(*split);
  }
  auto path = lookPath(words.front());
  if (!path) return base::fail(path.error());

  // Everything the child needs exists before fork: it may only make async-signal-safe calls.
  auto env = childEnvironment();
  auto argv = pointers(words);
  auto envp = pointers(env);
  auto pty = openPtyPair();
  if (!pty) return base::fail(pty.error());
  auto report = makePipe("create report pipe", 0);
  if (!report) return base::fail(report.error());
  auto wakePipe = makePipe("create wake pipe", O_NONBLOCK);
  if (!wakePipe) return base::fail(wakePipe.error());

  pid_t pid = ::fork();
  if (pid < 0) return base::fail(sysError("fork shell", errno));
  if (pid == 0) becomeShell(pty->slave.get(), report->write.get(), path->c_str(), argv.data(), envp.data());

  pty->slave.reset();
  report->write.reset();
  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(report->read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail(sysError(base::str(kChildSteps[failure.step], " ", base::quote(*path)), failure.err));
  }
  return std::make_unique<PosixPty>(pid, std::move(pty->master), std::move(wakePipe->read), std::move(wakePipe->write));
}

}  // namespace

base::Result<std::unique_ptr<PtyProcess>> openPty(const std::string& shell) {
  auto pty = startShell(shell);
  if (!pty) return base::fail(base::Error::wrap("open terminal: ", pty.error()));
  return pty;
}

}  // namespace kelto::terminal
