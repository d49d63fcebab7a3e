#include <windows.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/win32.h"
#include "proc_manager.h"
#include "settings.h"

namespace kelto::watchdog {
namespace {

using namespace std::chrono_literals;
using base::UniqueHandle;
namespace fs = std::filesystem;

// This test binary is also the agent (copied into the slots as kelto-agent.exe) and the watchdog that
// a test kills; these variables choose the part. An agent's behaviour is one of the words below.
constexpr char kAgentVar[] = "KELTO_PM_TEST_AGENT";
// The file in the agent's directory that receives its pid; "pid" when unset.
constexpr char kPidFileVar[] = "KELTO_PM_TEST_PID_FILE";
// Set to a directory, this binary runs as a watchdog that starts the agents of slots A (a helper that
// starts one process breaking away from the job and one that stays in it) and B from <dir>\slots,
// then lives until it is killed.
constexpr char kWatchdogVar[] = "KELTO_PM_TEST_WATCHDOG";

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string ownDir() { return fs::path(*base::widen(executablePath())).parent_path().string(); }

void writeWhole(const std::string& path, const std::string& text) {
  // Published whole: readers poll for the name.
  (void)base::writeFileAtomic(path, text, 0644, ".pm-test-");
}

void publishPid() {
  writeWhole(ownDir() + "\\" + envOr(kPidFileVar, "pid"), std::to_string(::GetCurrentProcessId()));
}

// Starts this program again as an agent that publishes its pid in pidFile and lives on.
bool startSleeper(const std::string& pidFile, DWORD flags) {
  ::SetEnvironmentVariableA(kAgentVar, "sleep");
  ::SetEnvironmentVariableA(kPidFileVar, pidFile.c_str());
  std::wstring self = *base::widen(executablePath());
  std::wstring commandLine = L"\"" + self + L"\"";
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi)) {
    return false;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
}

[[noreturn]] void runAgent(const std::string& behaviour) {
  if (behaviour == "report") {
    char byte = 0;
    DWORD n = 0;
    BOOL read = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
    std::string out = "role=" + envOr("KELTO_ROLE", "") + " stdin=" + (read && n == 0 ? "empty" : "readable") +
                      " cwd=" + fs::current_path().string() + "\n";
    std::string err = "to stderr\n";
    DWORD written = 0;
    // The handles themselves, without the C runtime's text mode in between.
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), err.data(), static_cast<DWORD>(err.size()), &written, nullptr);
    std::exit(0);
  }
  publishPid();
  if (behaviour == "exit3") std::exit(3);
  if (behaviour == "env") {
    std::string text;
    for (const std::string& entry : ownEnvironment()) text += entry + "\n";
    writeWhole(ownDir() + "\\env", text);
  } else if (behaviour == "helper") {
    if (!startSleeper("breakaway", CREATE_BREAKAWAY_FROM_JOB) || !startSleeper("inner", 0)) std::exit(5);
  }
  // The tests end it; the limit only keeps a forgotten one from lingering.
  ::Sleep(120'000);
  std::exit(4);
}

std::vector<std::string> testEnv() { return ownEnvironment(); }

std::vector<std::string> without(std::vector<std::string> env, const std::string& name) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  return env;
}

[[noreturn]] void runWatchdog(const std::string& dir) {
  std::vector<std::string> env = without(without(testEnv(), kWatchdogVar), kAgentVar);
  auto helperEnv = env;
  helperEnv.push_back(std::string(kAgentVar) + "=helper");
  auto sleeperEnv = env;
  sleeperEnv.push_back(std::string(kAgentVar) + "=sleep");
  auto a = makeProcManager(dir + "\\slots", dir + "\\logs", helperEnv, nullptr);
  auto b = makeProcManager(dir + "\\slots", dir + "\\logs", sleeperEnv, nullptr);
  if (!a || !b) std::exit(2);
  if (!(*a)->start("A", "incumbent") || !(*b)->start("B", "candidate")) std::exit(3);
  ::Sleep(120'000);
  std::exit(4);
}

int chooseRole() {
  if (const char* behaviour = std::getenv(kAgentVar); behaviour != nullptr && *behaviour != '\0') runAgent(behaviour);
  if (const char* dir = std::getenv(kWatchdogVar); dir != nullptr && *dir != '\0') runWatchdog(dir);
  return 0;
}

[[maybe_unused]] const int kRole = chooseRole();

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string readText(const std::string& path) { return base::readFile(path).value_or(""); }

UniqueHandle openProcess(DWORD pid) { return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid)); }

// True once the process has ended (or is gone altogether).
bool endsWithin(DWORD pid, DWORD ms = 20'000) {
  UniqueHandle h = openProcess(pid);
  return !h || ::WaitForSingleObject(h.get(), ms) == WAIT_OBJECT_0;
}

bool alive(DWORD pid) { return !endsWithin(pid, 0); }

std::vector<DWORD> childrenOf(DWORD parent) {
  std::vector<DWORD> children;
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{sizeof entry};
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ParentProcessID == parent && alive(entry.th32ProcessID)) children.push_back(entry.th32ProcessID);
  }
  return children;
}

// Only a file that no handle has open can be opened without sharing.
bool openAnywhere(const std::string& path) {
  UniqueHandle h(::CreateFileW(base::widen(path)->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return !h && ::GetLastError() == ERROR_SHARING_VIOLATION;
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

class ProcManagerWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("kelto-pm-test-" + std::to_string(rd()))).string();
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    for (DWORD pid : started_) {
      UniqueHandle h = openProcess(pid);
      if (!h) continue;
      ::TerminateProcess(h.get(), 1);
      ::WaitForSingleObject(h.get(), 5000);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string slotsDir() const { return dir_ + "\\slots"; }
  std::string slotFile(const Slot& slot, const std::string& name) const {
    return slotsDir() + "\\" + slot + "\\" + name;
  }
  // Nested and missing, so every start has to create it.
  std::string logsDir() const { return dir_ + "\\logs\\agents"; }

  // This test binary as the slot's kelto-agent.exe.
  void placeAgent(const Slot& slot) {
    fs::create_directories(slotsDir() + "\\" + slot);
    // A copy, not a link: a link to the running test binary could not be deleted.
    fs::copy_file(executablePath(), slotFile(slot, "kelto-agent.exe"), fs::copy_options::overwrite_existing);
  }

  std::shared_ptr<ProcManager> make(const std::string& behaviour, std::vector<std::string> env = testEnv()) {
    env.push_back(std::string(kAgentVar) + "=" + behaviour);
    auto manager = makeProcManager(slotsDir(), logsDir(), std::move(env), [this](const Slot& slot) { exits_.add(slot); });
    EXPECT_TRUE(manager) << manager.error().message();
    return manager ? std::move(*manager) : nullptr;
  }

  // The pid that the slot's agent published in name; 0 if none appears.
  DWORD publishedPid(const Slot& slot, const std::string& name = "pid") {
    std::string path = slotFile(slot, name);
    if (!eventually([&] { return fs::exists(path); })) return 0;
    DWORD pid = static_cast<DWORD>(std::stoul(readText(path)));
    started_.push_back(pid);
    return pid;
  }

  void forgetPid(const Slot& slot) { fs::remove(slotFile(slot, "pid")); }

  std::string dir_;
  ExitLog exits_;
  std::vector<DWORD> started_;
};

TEST_F(ProcManagerWindowsTest, SecondStartOfARunningSlotStartsNothing) {
  placeAgent("A");
  auto manager = make("sleep");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(manager->start("A", "candidate"));

  DWORD agent = publishedPid("A");
  ASSERT_NE(agent, 0u);
  EXPECT_EQ(childrenOf(::GetCurrentProcessId()), std::vector<DWORD>{agent});
  EXPECT_TRUE(manager->running("A"));
  EXPECT_FALSE(manager->running("B"));
}

TEST_F(ProcManagerWindowsTest, AgentSeesItsRoleLastAndOnce) {
  // Names are compared without regard to case: each of these is KELTO_ROLE.
  std::vector<std::string> childEnv = testEnv();
  childEnv.insert(childEnv.begin(), "KELTO_ROLE=first");
  childEnv.push_back("Kelto_Role=second");
  childEnv.push_back("KELTO_STATE_DIR=C:\\ProgramData\\Kelto\\identity");
  childEnv.push_back("KELTO_GATEWAY_URL=");
  childEnv.push_back("KELTO_WATCHDOG_VERSION=1.2.0");
  childEnv.push_back("KELTO_PM_TEST_UNICODE=\xC3\xA9t\xC3\xA9");
  placeAgent("A");
  auto manager = make("env", childEnv);
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "candidate"));
  ASSERT_TRUE(eventually([&] { return fs::exists(slotFile("A", "env")); }));

  std::vector<std::string> seen;
  std::istringstream block(readText(slotFile("A", "env")));
  for (std::string entry; std::getline(block, entry);) seen.push_back(entry);
  std::vector<std::string> want;
  for (const std::string& entry : childEnv) {
    if (!entry.starts_with("KELTO_ROLE=") && !entry.starts_with("Kelto_Role=")) want.push_back(entry);
  }
  want.push_back(std::string(kAgentVar) + "=env");
  want.push_back("KELTO_ROLE=candidate");
  // Ours come in order, the role last and once; the inherited ones all come, though Wine moves some
  // of its own (WINEPREFIX, SystemRoot, ...) to a place of its choosing.
  auto ours = [](const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const std::string& e : env) {
      if (e.size() > 6 && ::_strnicmp(e.c_str(), "KELTO_", 6) == 0) out.push_back(e);
    }
    return out;
  };
  EXPECT_THAT(ours(seen), ::testing::ElementsAreArray(ours(want)));
  auto all = [](std::vector<std::string> env) {
    std::erase_if(env, [](const std::string& e) { return e.starts_with("WINE"); });
    std::sort(env.begin(), env.end());
    return env;
  };
  EXPECT_EQ(all(seen), all(want));
}

TEST_F(ProcManagerWindowsTest, AgentInheritsOnlyItsStandardHandles) {
  // An inheritable pipe of the watchdog's own: were its write end passed on, the agent would keep
  // the pipe open after the watchdog closes its copy.
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  UniqueHandle reader(readEnd), writer(writeEnd);

  placeAgent("A");
  auto manager = make("sleep");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_NE(publishedPid("A"), 0u);
  writer.reset();

  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(ProcManagerWindowsTest, StopEndsTheAgentSilentlyWhileOtherEndsAreReportedOnce) {
  placeAgent("A");
  placeAgent("B");
  auto manager = make("sleep");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(manager->start("B", "candidate"));
  DWORD a = publishedPid("A");
  DWORD b = publishedPid("B");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);

  ASSERT_TRUE(manager->stop("A"));
  EXPECT_FALSE(manager->running("A"));
  EXPECT_TRUE(endsWithin(a));
  EXPECT_TRUE(manager->stop("A"));  // stopping a slot without a process succeeds too

  ASSERT_TRUE(::TerminateProcess(openProcess(b).get(), 7));
  EXPECT_TRUE(eventually([&] { return !exits_.slots().empty(); }));
  EXPECT_TRUE(eventually([&] { return !manager->running("B"); }));

  // Both slots are free again.
  ASSERT_TRUE(eventually([&] { return childrenOf(::GetCurrentProcessId()).empty(); }));
  forgetPid("A");
  ASSERT_TRUE(manager->start("A", "incumbent"));
  DWORD again = publishedPid("A");
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, a);

  manager.reset();  // kills the agent and joins every wait thread, so any report has been made by now
  EXPECT_EQ(exits_.slots(), std::vector<Slot>{"B"});
  EXPECT_TRUE(endsWithin(again, 0));
}

TEST_F(ProcManagerWindowsTest, AnEndNotCausedByStopIsReportedOnceWithItsExitCode) {
  struct Case {
    const char* name;
    const char* behaviour;
    UINT killWith;  // 0: the agent exits by itself
    const char* code;
  };
  const Case cases[] = {
      {"exits by itself", "exit3", 0, "3"},
      {"killed from outside", "sleep", 7, "7"},
      {"killed with a status", "sleep", 0xC0000005, "0xC0000005"},
  };
  placeAgent("A");
  std::string logFile = dir_ + "\\watchdog.log";
  ASSERT_TRUE(base::log::toFile(logFile));
  struct ToStderr {
    ~ToStderr() { base::log::toStderr(); }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetPid("A");
    ExitLog fresh;
    auto env = testEnv();
    env.push_back(std::string(kAgentVar) + "=" + c.behaviour);
    auto manager = makeProcManager(slotsDir(), logsDir(), env, [&](const Slot& slot) { fresh.add(slot); });
    ASSERT_TRUE(manager) << manager.error().message();
    ASSERT_TRUE((*manager)->start("A", "incumbent"));
    DWORD agent = publishedPid("A");
    ASSERT_NE(agent, 0u);
    if (c.killWith != 0) {
      ASSERT_TRUE(::TerminateProcess(openProcess(agent).get(), c.killWith));
    }
    EXPECT_TRUE(eventually([&] { return !fresh.slots().empty(); }));
    EXPECT_FALSE((*manager)->running("A"));
    manager->reset();
    EXPECT_EQ(fresh.slots(), std::vector<Slot>{"A"});
    EXPECT_NE(readText(logFile).find("watchdog: agent slot A (pid " + std::to_string(agent) + ") exited with code " +
                                     c.code + "\n"),
              std::string::npos)
        << readText(logFile);
  }
}

TEST_F(ProcManagerWindowsTest, ProgramThatCannotRunFailsAndLeavesNothing) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no program at all
  };
  const Case cases[] = {
      {"missing", nullptr},
      {"not a program", "MZ? not really\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(slotsDir());
    if (c.content != nullptr) {
      fs::create_directories(slotsDir() + "\\B");
      ASSERT_TRUE(base::writeFile(slotFile("B", "kelto-agent.exe"), c.content, 0755));
    }
    auto manager = make("sleep");
    ASSERT_TRUE(manager);

    auto started = manager->start("B", "candidate");
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with("start agent slot B: create process " +
                                                      slotFile("B", "kelto-agent.exe") + ": "))
        << started.error().message();
    EXPECT_FALSE(manager->running("B"));
    EXPECT_FALSE(openAnywhere(logsDir() + "\\agent-B.log"));
    EXPECT_TRUE(childrenOf(::GetCurrentProcessId()).empty());

    placeAgent("B");
    forgetPid("B");
    ASSERT_TRUE(manager->start("B", "candidate"));
    EXPECT_TRUE(manager->running("B"));
    EXPECT_NE(publishedPid("B"), 0u);
  }
  EXPECT_TRUE(exits_.slots().empty());
}

TEST_F(ProcManagerWindowsTest, EveryStartAppendsToTheSlotLog) {
  placeAgent("A");
  auto manager = make("report");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(manager->start("A", "incumbent"));
  ASSERT_TRUE(eventually([&] { return exits_.slots().size() == 1; }));
  ASSERT_TRUE(manager->start("A", "candidate"));
  ASSERT_TRUE(eventually([&] { return exits_.slots().size() == 2; }));

  std::string cwd = fs::current_path().string();
  EXPECT_EQ(readText(logsDir() + "\\agent-A.log"), "role=incumbent stdin=empty cwd=" + cwd + "\nto stderr\n" +
                                                       "role=candidate stdin=empty cwd=" + cwd + "\nto stderr\n");
  EXPECT_FALSE(fs::exists(logsDir() + "\\agent-B.log"));
}

// Owns a started copy of this test binary in the watchdog's part: killed on every way out.
class Watchdog {
 public:
  explicit Watchdog(const std::string& dir) {
    ::SetEnvironmentVariableA(kWatchdogVar, dir.c_str());
    std::wstring self = *base::widen(executablePath());
    std::wstring commandLine = L"\"" + self + L"\"";
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_.reset(pi.hProcess);
      pid_ = pi.dwProcessId;
    }
    ::SetEnvironmentVariableA(kWatchdogVar, nullptr);
  }
  ~Watchdog() { kill(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  DWORD pid() const { return pid_; }
  void kill() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 9);
    ::WaitForSingleObject(process_.get(), 20'000);
    process_.reset();
  }

 private:
  UniqueHandle process_;
  DWORD pid_ = 0;
};

TEST_F(ProcManagerWindowsTest, AKilledWatchdogTakesItsAgentsAlongButNotWhatBrokeAway) {
  placeAgent("A");
  placeAgent("B");
  Watchdog watchdog(dir_);
  ASSERT_NE(watchdog.pid(), 0u);
  DWORD a = publishedPid("A");
  DWORD b = publishedPid("B");
  DWORD inner = publishedPid("A", "inner");
  DWORD breakaway = publishedPid("A", "breakaway");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(inner, 0u);
  ASSERT_NE(breakaway, 0u);

  watchdog.kill();
  EXPECT_TRUE(endsWithin(a));
  EXPECT_TRUE(endsWithin(b));
  EXPECT_TRUE(endsWithin(inner));
  EXPECT_TRUE(alive(breakaway));
}

}  // namespace
}  // namespace kelto::watchdog
