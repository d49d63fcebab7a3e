#include "base/unique_fd.h"
#include "proc_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/quote.h"

namespace kelto::watchdog {
namespace {

constexpr char kProgramName[] = "kelto-agent";
constexpr char kRolePrefix[] = "KELTO_ROLE=";

using base::UniqueFd;

base::Error sysError(std::string_view op, int err) { return base::Error(std::string(op) + ": " + base::errnoText(err)); }

// The agent's group and, should it have left the group, the agent itself. Callers hold the table
// mutex: the wait thread reaps under it too, so the pid cannot have been reused by then.
void killAgent(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// The children of this process that have not ended yet (zombies left out), from /proc. A process
// that ends while it is read is simply not there.
base::Result<std::vector<pid_t>> liveChildren() {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return base::fail(base::pathError("open directory", "/proc", errno));
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto stat = base::readFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');  // the command name may hold anything, ')' included
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid == self && state != 'Z' && state != 'X') children.push_back(static_cast<pid_t>(pid));
  }
  return children;
}

// Between fork and exec: async-signal-safe calls only. Any failure reports its errno through
// statusFd (close-on-exec, so a successful exec reports nothing).
[[noreturn]] void execAgent(const char* path, char* const argv[], char* const envp[], int devNull, int log,
                            int statusFd, pid_t watchdog) {
  // The agent starts with the default signal state, whatever the watchdog blocks or ignores.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = 0;
  if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != watchdog) {
    // The watchdog died before the death signal was armed; nobody would ever kill this agent.
    ::_exit(1);
  } else if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 || ::dup2(log, STDERR_FILENO) < 0) {
    err = errno;
  } else {
    // Only the standard streams go to the agent; the status pipe closes on exec as before.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv, envp);
    err = errno;
  }
  [[maybe_unused]] ssize_t n = ::write(statusFd, &err, sizeof err);
  ::_exit(127);
}

// Starts the program and returns once it has been executed; a failed exec is returned with its reason
// and the child is already reaped. Must be called with the table mutex held (see reapOrphans).
base::Result<pid_t> spawnAgent(const std::string& path, std::vector<std::string> env, int log) {
  auto startError = [&](int err) { return base::pathError("fork/exec", path, err); };

  std::string program = path;
  char* argv[] = {program.data(), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return base::fail(base::pathError("open", "/dev/null", errno));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(sysError("pipe2", errno));
  UniqueFd statusRead(fds[0]);
  UniqueFd statusWrite(fds[1]);

  pid_t watchdog = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return base::fail(startError(errno));
  if (pid == 0) execAgent(program.c_str(), argv, envp.data(), devNull.get(), log, statusWrite.get(), watchdog);
  statusWrite.reset();

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof childErr)) return pid;

  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return base::fail(startError(childErr));
}

}  // namespace

struct ProcManager::State {
  struct Child {
    pid_t pid = -1;
    UniqueFd log;
    bool stopping = false;
  };
  struct StartRequest {
    Slot slot;
    Role role;
    std::promise<base::Result<void>> done;
  };

  State(std::string slots, std::string logs, std::vector<std::string> env, ExitFn exit)
      : slotsDir(std::move(slots)), logsDir(std::move(logs)), childEnv(std::move(env)), onExit(std::move(exit)) {}

  const std::string slotsDir;
  const std::string logsDir;
  const std::vector<std::string> childEnv;
  const ExitFn onExit;

  std::mutex mu;
  std::map<Slot, Child> procs;
  // Wait threads by id; each moves its own handle to finishedTasks as its very last step, so joining a
  // finished one never waits for an onExit call.
  std::map<std::uint64_t, std::thread> waitTasks;
  std::vector<std::thread> finishedTasks;
  std::uint64_t nextTaskId = 0;
  // Bumped whenever a child is registered or a registered child is reaped; the reaper waits on it.
  std::uint64_t generation = 0;
  std::condition_variable changed;
  bool shutdown = false;
  pid_t wakePid = -1;

  std::mutex requestMu;
  std::condition_variable requestCv;
  std::deque<StartRequest> requests;
  bool quit = false;

  // Owned by the manager; the reaper may outlive it if it cannot be woken.
  std::thread spawner;
  std::thread reaper;

  bool registered(pid_t pid) const {
    for (const auto& [slot, child] : procs) {
      if (child.pid == pid) return true;
    }
    return false;
  }

  void joinFinished() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      done.swap(finishedTasks);
    }
    for (std::thread& t : done) t.join();
  }

  base::Result<void> startNow(const Slot& slot, const Role& role, const std::shared_ptr<State>& self);
  void waitChild(const Slot& slot, pid_t pid, std::uint64_t taskId);
  void runSpawner(const std::shared_ptr<State>& self);
  void reapOrphans();
  void killLeftovers();
};

base::Result<void> ProcManager::State::startNow(const Slot& slot, const Role& role,
                                                const std::shared_ptr<State>& self) {
  std::lock_guard lock(mu);
  if (procs.contains(slot)) return {};

  if (auto made = base::makeDirs(logsDir, 0755); !made) return made;
  std::string logPath = logsDir + "/agent-" + slot + ".log";
  UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) return base::fail(base::pathError("open", logPath, errno));

  std::vector<std::string> env;
  env.reserve(childEnv.size() + 1);
  for (const std::string& entry : childEnv) {
    if (!entry.starts_with(kRolePrefix)) env.push_back(entry);
  }
  env.push_back(kRolePrefix + role);

  std::string prefix = "start agent slot " + slot + ": ";
  auto pid = spawnAgent(slotsDir + "/" + slot + "/" + kProgramName, std::move(env), log.get());
  if (!pid) return base::fail(base::Error::wrap(prefix, pid.error()));

  std::uint64_t taskId = nextTaskId++;
  try {
    waitTasks.emplace(taskId, std::thread([self, slot, pid = *pid, taskId] { self->waitChild(slot, pid, taskId); }));
  } catch (const std::system_error& e) {
    // Without a wait thread nobody would ever see this agent end; it must not run unattended.
    killAgent(*pid);
    while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(prefix + "start wait thread: " + e.what());
  }
  procs[slot] = Child{*pid, std::move(log), false};
  ++generation;
  changed.notify_all();
  return {};
}

void ProcManager::State::waitChild(const Slot& slot, pid_t pid, std::uint64_t taskId) {
  // Only look: the child is reaped under the mutex, together with its removal from the table, so the
  // reaper and stop never act on a pid that has been released for reuse.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool report = false;
  {
    std::lock_guard lock(mu);
    ::waitpid(pid, nullptr, WNOHANG);
    if (auto it = procs.find(slot); it != procs.end() && it->second.pid == pid) {
      report = !it->second.stopping;
      procs.erase(it);  // closes the log
    }
    ++generation;
    changed.notify_all();
  }
  if (report && onExit) onExit(slot);

  std::lock_guard lock(mu);
  if (auto node = waitTasks.extract(taskId)) finishedTasks.push_back(std::move(node.mapped()));
}

void ProcManager::State::runSpawner(const std::shared_ptr<State>& self) {
  for (;;) {
    StartRequest request;
    {
      std::unique_lock lock(requestMu);
      requestCv.wait(lock, [&] { return quit || !requests.empty(); });
      if (requests.empty()) return;
      request = std::move(requests.front());
      requests.pop_front();
    }
    joinFinished();
    request.done.set_value(startNow(request.slot, request.role, self));
  }
}

// As a subreaper the watchdog inherits whatever the agents leave behind. The reaper peeks at the next
// ended child without reaping it and reaps it only if it is not a registered agent; agents are reaped
// by their own wait threads. Forking and registering happen under the same mutex, so a fresh agent
// that ends at once is never taken for an orphan.
void ProcManager::State::reapOrphans() {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = generation;
    }
    siginfo_t info{};
    int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
    int err = rc != 0 ? errno : 0;
    std::unique_lock lock(mu);
    if (rc != 0) {
      if (err == EINTR) continue;
      if (shutdown) return;
      // No child at all: the next one can only come from a start (or the shutdown's wake child).
      changed.wait(lock, [&] { return shutdown || generation != seen; });
      continue;
    }
    pid_t pid = info.si_pid;
    if (registered(pid)) {
      changed.wait(lock, [&] { return generation != seen; });
      continue;
    }
    ::waitpid(pid, nullptr, WNOHANG);
    if (shutdown && pid == wakePid) return;
  }
}

// What the agents started outside their own process groups (jobs, terminals) came to this process,
// the subreaper, when the agents died; it is killed here, and what it started comes here in turn as
// it dies, until nothing is left. Every remaining child is such an orphan (see makeProcManager).
// Killing under the mutex is safe from pid reuse: the reaper reaps only under it.
void ProcManager::State::killLeftovers() {
  using namespace std::chrono_literals;
  constexpr auto kGiveUpAfter = 5s;
  auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
  std::unique_lock lock(mu);
  for (;;) {
    auto left = liveChildren();
    if (!left) {
      base::log::print("watchdog: stop: find what the agents started: " + left.error().message());
      return;
    }
    if (left->empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      base::log::print("watchdog: stop: " + std::to_string(left->size()) +
                       " processes started by the agents are still alive after " + base::durationText(kGiveUpAfter));
      return;
    }
    for (pid_t pid : *left) ::kill(pid, SIGKILL);
    // The reaper reaps them as they end; their own children become this process's meanwhile.
    changed.wait_for(lock, 10ms);
  }
}

ProcManager::ProcManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcManager::~ProcManager() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [slot, child] : state_->procs) {
      child.stopping = true;
      killAgent(child.pid);
    }
    for (auto& [id, task] : state_->waitTasks) tasks.push_back(std::move(task));
    state_->waitTasks.clear();
    for (std::thread& task : state_->finishedTasks) tasks.push_back(std::move(task));
    state_->finishedTasks.clear();
  }
  for (std::thread& task : tasks) task.join();
  if (state_->reaper.joinable()) state_->killLeftovers();

  if (state_->spawner.joinable()) {
    {
      std::lock_guard lock(state_->requestMu);
      state_->quit = true;
    }
    state_->requestCv.notify_all();
    state_->spawner.join();
  }

  if (!state_->reaper.joinable()) return;
  // The reaper may sit in waitid for as long as any orphan lives; a child that ends at once wakes it.
  pid_t wake;
  {
    std::lock_guard lock(state_->mu);
    state_->shutdown = true;
    wake = ::fork();
    if (wake == 0) ::_exit(0);
    state_->wakePid = wake;
  }
  state_->changed.notify_all();
  if (wake > 0) {
    state_->reaper.join();
  } else {
    base::log::print("watchdog: stop orphan reaper: " + sysError("fork", errno).message());
    state_->reaper.detach();
  }
}

bool ProcManager::running(const Slot& slot) {
  std::lock_guard lock(state_->mu);
  auto it = state_->procs.find(slot);
  return it != state_->procs.end() && !it->second.stopping;
}

base::Result<void> ProcManager::start(const Slot& slot, const Role& role) {
  std::future<base::Result<void>> result;
  {
    std::lock_guard lock(state_->requestMu);
    State::StartRequest& request = state_->requests.emplace_back(State::StartRequest{slot, role, {}});
    result = request.done.get_future();
  }
  state_->requestCv.notify_one();
  return result.get();
}

base::Result<void> ProcManager::stop(const Slot& slot) {
  std::lock_guard lock(state_->mu);
  auto it = state_->procs.find(slot);
  if (it == state_->procs.end()) return {};
  it->second.stopping = true;
  killAgent(it->second.pid);
  return {};
}

base::Result<std::shared_ptr<ProcManager>> makeProcManager(std::string slotsDir, std::string logsDir,
                                                           std::vector<std::string> childEnv,
                                                           ProcManager::ExitFn onExit) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return base::fail(base::Error::wrap("create job object: ", sysError("set child subreaper", errno)));
  }
  auto state = std::make_shared<ProcManager::State>(std::move(slotsDir), std::move(logsDir), std::move(childEnv),
                                                    std::move(onExit));
  std::shared_ptr<ProcManager> manager(new ProcManager(state));
  try {
    state->spawner = std::thread([state] { state->runSpawner(state); });
    state->reaper = std::thread([state] { state->reapOrphans(); });
  } catch (const std::system_error& e) {
    return base::fail(std::string("start process manager: ") + e.what());
  }
  return manager;
}

}  // namespace kelto::watchdog
