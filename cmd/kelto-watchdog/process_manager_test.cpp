#include "proc_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "support/temp_dir.h"

extern char** environ;

namespace kelto::watchdog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Set to a temporary directory, this test binary runs as a watchdog that starts the agents of slots A
// and B from <dir>/slots and then just lives until it is killed.
constexpr char kWatchdogRoleVar[] = "KELTO_PM_TEST_WATCHDOG";

// Written into each slot's agent script: the agent's pid, published whole.
constexpr char kPublishPid[] = "d=\"${0%/*}\"\necho $$ > \"$d/pid.tmp\" && mv \"$d/pid.tmp\" \"$d/pid\"\n";

std::vector<std::string> testEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

int runWatchdogRole() {
  const char* dir = std::getenv(kWatchdogRoleVar);
  if (dir == nullptr) return 0;
  std::string base = dir;
  auto manager = makeProcManager(base + "/slots", base + "/logs", testEnv(), nullptr);
  if (!manager) ::_exit(2);
  if (!(*manager)->start("A", "incumbent") || !(*manager)->start("B", "candidate")) ::_exit(3);
  // The test kills this process; the limit only keeps a forgotten one from lingering.
  std::this_thread::sleep_for(120s);
  ::_exit(4);
}

[[maybe_unused]] const int kWatchdogRole = runWatchdogRole();

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of /proc/<pid>/stat after the command name: state, ppid, ...; empty once reaped.
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

bool reaped(pid_t pid) { return statFields(pid).empty(); }

// Ended counts zombies too: whoever inherits a killed agent may not reap it.
bool ended(pid_t pid) {
  auto fields = statFields(pid);
  return fields.empty() || fields[0] == "Z";
}

pid_t parentOf(pid_t pid) {
  auto fields = statFields(pid);
  return fields.size() > 1 ? std::stoi(fields[1]) : -1;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (parentOf(pid) == parent) children.push_back(pid);
  }
  return children;
}

// A signal to a process group reaches zombies too, so the group is gone only once all are reaped.
bool groupGone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

bool hasOpenFile(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == path) return true;
  }
  return false;
}

class ExitLog {
 public:
  void add(const Slot& slot) {
    std::lock_guard lock(mu_);
    slots_.push_back(slot);
  }
  std::vector<Slot> slots() const {
    std::lock_guard lock(mu_);
    return slots_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

class ProcManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string slotsDir() const { return dir_.path("slots"); }
  std::string slotFile(const Slot& slot, const std::string& name) const { return slotsDir() + "/" + slot + "/" + name; }
  // Nested and missing, so every start has to create it.
  std::string logsDir() const { return dir_.path("logs/agents"); }

  void writeAgent(const Slot& slot, const std::string& body, mode_t mode = 0755) {
    ASSERT_TRUE(base::makeDirs(slotsDir() + "/" + slot, 0755));
    std::string path = slotFile(slot, "kelto-agent");
    ASSERT_TRUE(base::writeFile(path, "#!/bin/sh\n" + std::string(kPublishPid) + body, mode));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  std::shared_ptr<ProcManager> make(std::vector<std::string> env = testEnv()) {
    auto manager = makeProcManager(slotsDir(), logsDir(), std::move(env), [this](const Slot& slot) { exits_.add(slot); });
    EXPECT_TRUE(manager) << manager.error().message();
    return manager ? std::move(*manager) : nullptr;
  }

  // The pid that the slot's current agent published; -1 if none appears.
  pid_t agentPid(const Slot& slot) {
    std::string path = slotFile(slot, "pid");
    if (!eventually([&] { return fs::exists(path); })) return -1;
    return std::stoi(readText(path));
  }

  void forgetPid(const Slot& slot) { fs::remove(slotFile(slot, "pid")); }

  testing::TempDir dir_;
  ExitLog exits_;
};

TEST_F(ProcManagerTest, SecondStartOfARunningSlotStartsNothing) {
  writeAgent("A", "exec sleep 300\n");
  auto manager = make();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(manager->start("A", "candidate"));

  pid_t agent = agentPid("A");
  ASSERT_GT(agent, 0);
  // Every started agent is a child that has already executed and does not end by itself.
  EXPECT_EQ(childrenOf(::getpid()), std::vector<pid_t>{agent});
  EXPECT_TRUE(manager->running("A"));
  EXPECT_FALSE(manager->running("B"));
}

TEST_F(ProcManagerTest, AgentSeesItsRoleLastAndOnce) {
  ASSERT_EQ(::setenv("KELTO_ROLE", "x", 1), 0);
  struct Restore {
    ~Restore() { ::unsetenv("KELTO_ROLE"); }
  } restore;
  std::vector<std::string> childEnv = testEnv();
  childEnv.insert(childEnv.begin(), "KELTO_ROLE=first");
  childEnv.push_back("KELTO_STATE_DIR=/var/lib/kelto/identity");
  childEnv.push_back("KELTO_GATEWAY_URL=");
  childEnv.push_back("KELTO_WATCHDOG_VERSION=1.2.0");

  // The shell's own block as it was executed, before the shell rebuilds it for any command.
  writeAgent("A", "cat /proc/$$/environ > \"$d/env.tmp\" && mv \"$d/env.tmp\" \"$d/env\"\nexec sleep 300\n");
  auto manager = make(childEnv);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "candidate"));
  ASSERT_TRUE(eventually([&] { return fs::exists(slotFile("A", "env")); }));

  std::vector<std::string> seen;
  std::istringstream block(readText(slotFile("A", "env")));
  for (std::string entry; std::getline(block, entry, '\0');) seen.push_back(entry);
  std::vector<std::string> want;
  for (const std::string& entry : childEnv) {
    if (!entry.starts_with("KELTO_ROLE=")) want.push_back(entry);
  }
  want.push_back("KELTO_ROLE=candidate");
  EXPECT_EQ(seen, want);
}

TEST_F(ProcManagerTest, StopKillsTheGroupSilentlyWhileOtherEndsAreReportedOnce) {
  // A's shell waits for a child of its own, which must die with it.
  writeAgent("A", "sleep 300 &\nwait\n");
  writeAgent("B", "exec sleep 300\n");
  auto manager = make();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(manager->start("B", "candidate"));
  pid_t a = agentPid("A");
  pid_t b = agentPid("B");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  ASSERT_TRUE(manager->stop("A"));
  EXPECT_FALSE(manager->running("A"));
  EXPECT_TRUE(eventually([&] { return groupGone(a); }));
  EXPECT_TRUE(manager->stop("A"));  // stopping a slot without a process succeeds too

  ASSERT_EQ(::kill(b, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !exits_.slots().empty(); }));
  EXPECT_FALSE(manager->running("B"));

  // Both slots are free again.
  forgetPid("A");
  ASSERT_TRUE(manager->start("A", "incumbent"));
  pid_t again = agentPid("A");
  EXPECT_GT(again, 0);
  EXPECT_NE(again, a);

  manager.reset();  // joins every wait thread, so any report has been made by now
  EXPECT_EQ(exits_.slots(), std::vector<Slot>{"B"});
  EXPECT_TRUE(reaped(again));
}

TEST_F(ProcManagerTest, AnEndNotCausedByStopIsReportedExactlyOnce) {
  struct Case {
    const char* name;
    const char* body;
    bool killFromOutside;
  };
  const Case cases[] = {
      {"exits by itself at once", "exit 3\n", false},
      {"killed from outside", "exec sleep 300\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitLog fresh;
    std::vector<Slot> reported;
    {
      writeAgent("A", c.body);
      forgetPid("A");
      auto manager = makeProcManager(slotsDir(), logsDir(), testEnv(), [&](const Slot& slot) { fresh.add(slot); });
      ASSERT_TRUE(manager) << manager.error().message();
      ASSERT_TRUE((*manager)->start("A", "incumbent"));
      if (c.killFromOutside) {
        pid_t agent = agentPid("A");
        ASSERT_GT(agent, 0);
        ASSERT_EQ(::kill(agent, SIGKILL), 0);
      }
      EXPECT_TRUE(eventually([&] { return !fresh.slots().empty(); }));
      EXPECT_FALSE((*manager)->running("A"));
    }
    EXPECT_EQ(fresh.slots(), std::vector<Slot>{"A"});
  }
}

TEST_F(ProcManagerTest, ProgramThatCannotRunFailsAndLeavesNothing) {
  struct Case {
    const char* name;
    bool present;
    const char* reason;
  };
  const Case cases[] = {
      {"missing", false, "no such file or directory"},
      {"not executable", true, "permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(slotsDir());
    if (c.present) writeAgent("B", "exec sleep 300\n", 0644);
    auto manager = make();
    ASSERT_TRUE(manager);

    auto started = manager->start("B", "candidate");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "start agent slot B: fork/exec " + slotFile("B", "kelto-agent") + ": " + c.reason);
    EXPECT_FALSE(manager->running("B"));
    EXPECT_FALSE(hasOpenFile(logsDir() + "/agent-B.log"));
    EXPECT_TRUE(childrenOf(::getpid()).empty());

    writeAgent("B", "exec sleep 300\n");
    ASSERT_TRUE(manager->start("B", "candidate"));
    EXPECT_TRUE(manager->running("B"));
    EXPECT_GT(agentPid("B"), 0);
  }
  EXPECT_TRUE(exits_.slots().empty());
}

TEST_F(ProcManagerTest, EveryStartAppendsToTheSlotLog) {
  writeAgent("A",
             "echo \"role=$KELTO_ROLE stdin=$(readlink /proc/$$/fd/0) cwd=$(pwd)\"\n"
             "echo \"to stderr\" >&2\n"
             "exit 0\n");
  auto manager = make();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(eventually([&] { return exits_.slots().size() == 1; }));
  ASSERT_TRUE(manager->start("A", "candidate"));
  ASSERT_TRUE(eventually([&] { return exits_.slots().size() == 2; }));

  std::string cwd = fs::current_path();
  std::string log = logsDir() + "/agent-A.log";
  EXPECT_EQ(readText(log), "role=incumbent stdin=/dev/null cwd=" + cwd + "\nto stderr\n" +
                               "role=candidate stdin=/dev/null cwd=" + cwd + "\nto stderr\n");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(logsDir() + "/agent-B.log"));
}

TEST_F(ProcManagerTest, OrphansOfAnAgentStayWithTheWatchdogAndAreReaped) {
  writeAgent("A", "sleep 300 &\necho $! > \"$d/orphan.tmp\" && mv \"$d/orphan.tmp\" \"$d/orphan\"\nexit 0\n");
  auto manager = make();
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(eventually([&] { return exits_.slots().size() == 1; }));
  pid_t orphan = std::stoi(readText(slotFile("A", "orphan")));

  EXPECT_EQ(parentOf(orphan), ::getpid());
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return reaped(orphan); }));
  EXPECT_EQ(exits_.slots(), std::vector<Slot>{"A"});
}

// Owns a started copy of this test binary: killed and reaped on every way out.
class Watchdog {
 public:
  explicit Watchdog(const std::string& dir) {
    std::vector<std::string> env = testEnv();
    env.push_back(std::string(kWatchdogRoleVar) + "=" + dir);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe");
    char* argv[] = {self.data(), nullptr};
    if (::posix_spawn(&pid_, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Watchdog() { kill(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(ProcManagerTest, AgentsDieWithAKilledWatchdog) {
  writeAgent("A", "exec sleep 300\n");
  writeAgent("B", "exec sleep 300\n");
  Watchdog watchdog(dir_.path());
  ASSERT_GT(watchdog.pid(), 0);
  pid_t a = agentPid("A");
  pid_t b = agentPid("B");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(parentOf(a), watchdog.pid());
  EXPECT_EQ(parentOf(b), watchdog.pid());

  watchdog.kill();
  EXPECT_TRUE(eventually([&] { return ended(a); }));
  EXPECT_TRUE(eventually([&] { return ended(b); }));
}

}  // namespace
}  // namespace kelto::watchdog
