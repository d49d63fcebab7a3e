// The watchdog program with this test binary as slot A's agent: as a service of the tests' own Wine
// prefix (installed, started by the service control manager, keeping its agent running across a
// kill and taking it along when the service stops), and in a console with `run`.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/service_handle_windows.h"
#include "base/context.h"
#include "base/file.h"
#include "base/win32.h"
#include "ipc/channel.h"
#include "settings.h"

namespace kelto::watchdog {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::UniqueHandle;

constexpr wchar_t kService[] = L"KeltoWatchdog";
// The data directory of a watchdog that runs as the service.
constexpr char kBaseDir[] = "C:\\ProgramData\\Kelto";

// Started by the watchdog, which always hands its agents KELTO_ROLE, this binary is the agent: it
// publishes its pid beside itself, in a file of its own (a rename over a file that the test reads at
// that moment could be refused), and lives until it is killed.
int agentRole() {
  const char* role = std::getenv("KELTO_ROLE");
  if (role == nullptr || *role == '\0') return 0;
  std::string dir = fs::path(*base::widen(executablePath())).parent_path().string();
  std::string pid = std::to_string(::GetCurrentProcessId());
  (void)base::writeFileAtomic(dir + "\\pid." + pid, pid, 0644, ".pid-");
  ::Sleep(120'000);
  std::exit(4);
}

[[maybe_unused]] const int kAgentRole = agentRole();

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

using ScHandle = base::ServiceHandle;

DWORD serviceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Stops and deletes the service, if there is one, and waits until it is gone.
bool removeService() {
  {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) return true;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    if (!eventually([&] { return serviceState(service.get()) == SERVICE_STOPPED; })) return false;
    ::DeleteService(service.get());
  }
  return eventually([] {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_QUERY_STATUS));
    return service.get() == nullptr;
  });
}

// The pids that the agents started from dir have published, in no particular order.
std::vector<DWORD> publishedPids(const std::string& dir) {
  std::vector<DWORD> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("pid.")) pids.push_back(static_cast<DWORD>(std::stoul(name.substr(4))));
  }
  return pids;
}

bool ended(DWORD pid, DWORD ms) {
  UniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  return !h || ::WaitForSingleObject(h.get(), ms) == WAIT_OBJECT_0;
}

class WatchdogProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(removeService());
    std::error_code ec;
    fs::remove_all(kBaseDir, ec);
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("kelto-service-test-" + std::to_string(rd()))).string();
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    EXPECT_TRUE(removeService());
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(kBaseDir, ec);
  }

  std::string dir_;
};

TEST_F(WatchdogProgramTest, TheServiceKeepsItsAgentRunningAndTakesItAlongWhenItStops) {
  const fs::path here = fs::path(*base::widen(executablePath())).parent_path();
  const std::string program = dir_ + "\\kelto-watchdog.exe";
  fs::copy_file(here / "kelto-watchdog.exe", program);
  const std::string slotA = std::string(kBaseDir) + "\\bin\\slots\\A";
  fs::create_directories(slotA);
  fs::copy_file(executablePath(), slotA + "\\kelto-agent.exe");

  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  std::wstring commandLine = L"\"" + *base::widen(program) + L"\" install";
  ASSERT_TRUE(::CreateProcessW(base::widen(program)->c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &pi));
  UniqueHandle installer(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(::WaitForSingleObject(installer.get(), 60'000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(installer.get(), &code);
  ASSERT_EQ(code, 0u);

  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
  ASSERT_NE(service.get(), nullptr);
  ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr)) << base::windowsErrorText(::GetLastError());
  EXPECT_TRUE(eventually([&] { return serviceState(service.get()) == SERVICE_RUNNING; }));

  DWORD first = 0;
  ASSERT_TRUE(eventually([&] {
    auto pids = publishedPids(slotA);
    first = pids.empty() ? 0 : pids.front();
    return first != 0;
  }));
  {
    UniqueHandle agent(::OpenProcess(PROCESS_TERMINATE, FALSE, first));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(::TerminateProcess(agent.get(), 9));
  }
  DWORD second = 0;
  ASSERT_TRUE(eventually([&] {
    for (DWORD pid : publishedPids(slotA)) {
      if (pid != first) second = pid;
    }
    return second != 0;
  }))
      << base::readFile(std::string(kBaseDir) + "\\logs\\watchdog.log").value_or("(no log)");
  EXPECT_FALSE(ended(second, 0));

  // The control pipe is served: a commit with no update under way reaches the supervisor, which
  // refuses it in the log.
  const std::string logFile = std::string(kBaseDir) + "\\logs\\watchdog.log";
  ASSERT_TRUE(ipc::send(base::Context::background()->withTimeout(30s), ipc::Message{"commit"}));
  EXPECT_TRUE(eventually([&] {
    return base::readFile(logFile).value_or("").find("watchdog: commit: cannot commit from phase \"idle\"") !=
           std::string::npos;
  }));

  SERVICE_STATUS status{};
  ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) << base::windowsErrorText(::GetLastError());
  EXPECT_TRUE(eventually([&] { return serviceState(service.get()) == SERVICE_STOPPED; }));
  EXPECT_TRUE(ended(second, 20'000));

  // Service mode logs to the data directory, in UTC, with the watchdog's own lines.
  std::string log = base::readFile(logFile).value_or("");
  EXPECT_NE(log.find("watchdog: agent slot A (pid " + std::to_string(first) + ") exited with code 9"), std::string::npos)
      << log;
  std::string agentLog = std::string(kBaseDir) + "\\logs\\agent-A.log";
  EXPECT_TRUE(fs::exists(agentLog));
}

// `kelto-watchdog run` in a console: a Ctrl+Break (a process group of its own, so it alone hears it)
// ends the run with status 0, and its agent, which has a console of its own, dies with the job.
TEST_F(WatchdogProgramTest, RunModeEndsOnCtrlBreakAndTakesItsAgentAlong) {
  const fs::path here = fs::path(*base::widen(executablePath())).parent_path();
  const std::string slotA = dir_ + "\\bin\\slots\\A";
  fs::create_directories(slotA);
  fs::copy_file(executablePath(), slotA + "\\kelto-agent.exe");
  const std::string pipe = "\\\\.\\pipe\\kelto-watchdog-test-" + std::to_string(std::random_device{}());
  ::SetEnvironmentVariableA("KELTO_BASE_DIR", dir_.c_str());
  ::SetEnvironmentVariableA("KELTO_CONTROL_SOCKET", pipe.c_str());
  // The break goes to the processes of a console: the watchdog shares this one (made if missing).
  ::AllocConsole();
  const std::wstring program = (here / "kelto-watchdog.exe").wstring();
  std::wstring commandLine = L"\"" + program + L"\" run";
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                  CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableA("KELTO_BASE_DIR", nullptr);
  ::SetEnvironmentVariableA("KELTO_CONTROL_SOCKET", nullptr);
  ASSERT_TRUE(started);
  UniqueHandle watchdog(pi.hProcess), thread(pi.hThread);
  struct KillAtEnd {
    HANDLE h;
    ~KillAtEnd() { ::TerminateProcess(h, 1); }
  } killAtEnd{watchdog.get()};

  DWORD agent = 0;
  ASSERT_TRUE(eventually([&] {
    auto pids = publishedPids(slotA);
    agent = pids.empty() ? 0 : pids.front();
    return agent != 0;
  }));
  // The control pipe is up once the agent runs; a client that gets through shows the run is in its loop.
  ASSERT_TRUE(ipc::send(base::Context::background()->withTimeout(30s), ipc::Message{"no-such-type"}, pipe));

  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pi.dwProcessId)) {
    GTEST_SKIP() << "this system (Wine) sends no console break to another process group: "
                 << base::windowsErrorText(::GetLastError());
  }
  ASSERT_EQ(::WaitForSingleObject(watchdog.get(), 60'000), WAIT_OBJECT_0);
  DWORD code = 1;
  ::GetExitCodeProcess(watchdog.get(), &code);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(ended(agent, 20'000));
}

}  // namespace
}  // namespace kelto::watchdog
