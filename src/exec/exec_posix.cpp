#include "base/unique_fd.h"
#include "exec/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

extern char** environ;

namespace kelto::exec {
namespace {

constexpr std::size_t kChunkSize = 4096;
constexpr char kShell[] = "/bin/sh";

using base::UniqueFd;

base::Error sysError(std::string_view op, int err) { return base::Error(std::string(op) + ": " + base::errnoText(err)); }

base::Error startError(int err) { return base::pathError("fork/exec", kShell, err); }

// Close-on-exec everywhere, so that a job started at the same time by another thread never inherits
// this job's pipe ends and keeps them open.
base::Result<std::pair<UniqueFd, UniqueFd>> makePipe(int flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return base::fail(sysError("pipe2", errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The job's process group as the cancellation callback sees it; the callback may run on another
// thread at any time, even while run() is returning, so it holds its own reference. The group id is
// safe to signal until the shell is reaped, because the shell's zombie keeps the id from being reused.
class Group {
 public:
  explicit Group(std::pair<UniqueFd, UniqueFd> wake) : wakeRead_(std::move(wake.first)), wakeWrite_(std::move(wake.second)) {}

  void started(pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }

  // Kills every process of the group (and the shell, should it have left the group) and wakes the
  // reader; a background child that holds the pipes must not keep the job alive.
  void kill() {
    {
      std::lock_guard lock(mu_);
      if (pid_ > 0 && !reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
  }

  void markReaped() {
    std::lock_guard lock(mu_);
    reaped_ = true;
  }

  int wakeFd() const { return wakeRead_.get(); }

 private:
  std::mutex mu_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  // Both ends live here: a write to a pipe without a reader would raise SIGPIPE.
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
};

// Owns the running shell: whatever way run() leaves, the group is killed if still running and the
// shell is reaped, so no job leaves a zombie or a stray group behind.
class Shell {
 public:
  Shell(std::shared_ptr<Group> group, pid_t pid) : group_(std::move(group)), pid_(pid) {}
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell() {
    if (reaped_) return;
    group_->kill();
    wait();
  }

  // Waits for the shell to end; the raw wait status, or the error of the wait.
  base::Result<int> wait() {
    siginfo_t info{};
    // Waiting without reaping first lets the group id stay valid for a concurrent kill.
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int waitErr = rc != 0 ? errno : 0;
    group_->markReaped();
    reaped_ = true;
    if (waitErr != 0) return base::fail(sysError("wait", waitErr));
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return base::fail(sysError("wait", errno));
    return status;
  }

 private:
  std::shared_ptr<Group> group_;
  pid_t pid_;
  bool reaped_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts the shell in a group of its own with the given standard streams. posix_spawn keeps the
// child free of anything but async-signal-safe work between fork and exec.
base::Result<pid_t> spawnShell(const std::string& command, int in, int out, int err) {
  // The command travels as a C string: an embedded NUL would silently cut it short.
  if (command.find('\0') != std::string::npos) return base::fail(startError(EINVAL));

  SpawnActions actions;
  SpawnAttr attr;
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), in, STDIN_FILENO); rc != 0)
    return base::fail(startError(rc));
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out, STDOUT_FILENO); rc != 0)
    return base::fail(startError(rc));
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err, STDERR_FILENO); rc != 0)
    return base::fail(startError(rc));
  // Descriptors opened elsewhere in the agent without close-on-exec (its gateway connection among
  // them) must not reach the job.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0)
    return base::fail(startError(rc));

  // A job starts with the default signal state, whatever the agent blocks or ignores (SIGPIPE).
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);

  std::string arg0 = kShell;
  std::string arg1 = "-c";
  std::string arg2 = command;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, kShell, actions.get(), attr.get(), argv, environ); rc != 0)
    return base::fail(startError(rc));
  return pid;
}

struct Stream {
  const char* name;
  UniqueFd fd;
  std::array<char, kChunkSize> buffer{};
};

// Copies both streams to emit until both end or the job is cancelled. One thread reads both
// pipes, so emit calls are serialised without a lock of their own.
std::optional<base::Error> pump(Stream& out, Stream& err, const Group& group,
                                const std::function<void(const job::Chunk&)>& emit) {
  std::array<Stream*, 2> streams{&out, &err};
  for (;;) {
    std::array<pollfd, 3> fds{};
    int open = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      fds[i] = pollfd{streams[i]->fd.get(), POLLIN, 0};
      if (streams[i]->fd.get() >= 0) ++open;
    }
    if (open == 0) return std::nullopt;
    fds[2] = pollfd{group.wakeFd(), POLLIN, 0};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (fds[2].revents != 0) return std::nullopt;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *streams[i];
      ssize_t n = ::read(s.fd.get(), s.buffer.data(), s.buffer.size());
      if (n > 0) {
        emit(job::Chunk{s.name, std::string(s.buffer.data(), static_cast<std::size_t>(n))});
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of stream or a read error: the stream is over, silently.
        s.fd.reset();
      }
    }
  }
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::pair<job::ExitCode, std::optional<base::Error>> run(const base::ContextPtr& ctx, const job::Request& request,
                                               const std::function<void(const job::Chunk&)>& emit) {
  if (auto why = ctx->err()) return {-1, *why};

  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0) return {-1, base::pathError("open", "/dev/null", errno)};
  auto outPipe = makePipe();
  if (!outPipe) return {-1, outPipe.error()};
  auto errPipe = makePipe();
  if (!errPipe) return {-1, errPipe.error()};
  auto wake = makePipe(O_NONBLOCK);
  if (!wake) return {-1, wake.error()};
  auto group = std::make_shared<Group>(std::move(*wake));

  auto pid = spawnShell(request.command, devNull.get(), outPipe->second.get(), errPipe->second.get());
  if (!pid) return {-1, pid.error()};
  group->started(*pid);
  Shell shell(group, *pid);
  // Only the child may hold the write ends, or the streams would never end.
  devNull.reset();
  outPipe->second.reset();
  errPipe->second.reset();

  base::Registration onCancel = ctx->onDone([group] { group->kill(); });

  Stream out{"stdout", std::move(outPipe->first)};
  Stream err{"stderr", std::move(errPipe->first)};
  auto pumpErr = pump(out, err, *group, emit);
  if (pumpErr) group->kill();
  auto status = shell.wait();
  onCancel.release();

  if (auto why = ctx->err()) return {-1, *why};
  if (pumpErr) return {-1, *pumpErr};
  if (!status) return {-1, status.error()};
  return {exitCode(*status), std::nullopt};
}

}  // namespace kelto::exec
