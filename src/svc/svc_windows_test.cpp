#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/win32.h"
#include "svc/service.h"
#include "svc/signals.h"

namespace kelto::svc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::UniqueHandle;

// The test binary runs itself as the child of two tests: with this variable set it is the console
// program of ConsoleEvents; with --kelto-service-name on its command line it is the service of Service.
constexpr char kConsoleEventVariable[] = "KELTO_SVC_TEST_CONSOLE_EVENT";
constexpr wchar_t kConsoleEventVariableW[] = L"KELTO_SVC_TEST_CONSOLE_EVENT";

std::wstring selfPath() {
  wchar_t self[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  return std::wstring(self, n);
}

// Waits up to limit for done(), looking every 10 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A new directory under the temporary folder, removed with everything in it.
struct ScopedDir {
  ScopedDir() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("kelto-svc-test-" + std::to_string(rd()));
    fs::create_directory(path);
  }
  ~ScopedDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// The child's exit code, once it has ended within a minute; nothing otherwise (it is then killed).
std::optional<DWORD> runChild(const std::wstring& testName, const std::string& event) {
  std::wstring command = L"\"" + selfPath() + L"\" --gtest_filter=" + testName;
  ::SetEnvironmentVariableW(kConsoleEventVariableW, base::widen(event)->c_str());
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  // A console of its own, so that the events it raises reach no other process; Ctrl+Break needs a
  // process group of its own too, which would turn Ctrl+C off.
  DWORD flags = CREATE_NEW_CONSOLE | (event == "break" ? CREATE_NEW_PROCESS_GROUP : 0);
  BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  ::SetEnvironmentVariableW(kConsoleEventVariableW, nullptr);
  if (!started) {
    ADD_FAILURE() << "start the child: " << base::windowsErrorText(::GetLastError());
    return std::nullopt;
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (::WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 99);
    return std::nullopt;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  return code;
}

// The child: raises the event in its own console with a StopSignals listening (or, for "unheard",
// after the last one has gone) and exits 5 once its context is cancelled, 3 if that takes 10 s.
[[noreturn]] void consoleEventChild(const std::string& event) {
  auto ctx = base::Context::background()->withCancel();
  std::optional<StopSignals> stop(std::in_place, ctx);
  if (event == "unheard") stop.reset();
  // Ctrl+Break goes to this process's own group, which it heads (Ctrl+C to a whole console).
  bool ok = event == "break" ? ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, ::GetCurrentProcessId())
                             : ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (!ok) ::ExitProcess(4);
  ::ExitProcess(ctx->waitFor(10s) ? 5 : 3);
}

TEST(ConsoleEvents, CtrlCAndCtrlBreakCancelTheContextWhileSomeoneListens) {
  if (const char* event = std::getenv(kConsoleEventVariable)) consoleEventChild(event);
  struct Case {
    std::string event;
    bool heard;  // else the system's own handling ends the process before it is through
  } cases[] = {
      {"c", true},
      {"break", true},
      {"unheard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto code = runChild(L"ConsoleEvents.CtrlCAndCtrlBreakCancelTheContextWhileSomeoneListens", c.event);
    ASSERT_TRUE(code) << "the child still runs after a minute";
    if (*code == 4) {
      // Wine raises no Ctrl+Break, to any group.
      std::cout << "this system could not raise the " << c.event << " event; case left out\n";
      continue;
    }
    if (c.heard) {
      EXPECT_EQ(*code, 5u) << std::hex << *code;
    } else {
      // Windows ends it with STATUS_CONTROL_C_EXIT, Wine with 0; either way not by the child's own hand.
      EXPECT_TRUE(*code != 5 && *code != 3) << std::hex << *code;
    }
  }
}

// The service child's arguments: its name and its directory for files shared with the test.
std::optional<std::pair<std::wstring, fs::path>> serviceChildArguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return std::nullopt;
  std::optional<std::pair<std::wstring, fs::path>> found;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"--kelto-service-name") found.emplace(argv[i + 1], argv[i + 2]);
  }
  ::LocalFree(argv);
  return found;
}

// The service: records whether it sees itself started as one, then runs until the test creates
// "release", noting a cancellation ("cancelled") when one comes first.
[[noreturn]] void serviceChild(const std::wstring& name, const fs::path& dir) {
  auto detected = detectService();
  writeText(dir / "detected", detected ? (*detected ? "yes" : "no") : detected.error().message());
  auto ran = runService(base::narrow(name), [&](const base::ContextPtr& ctx) {
    writeText(dir / "running", "");
    bool noted = false;
    while (!fs::exists(dir / "release")) {
      if (ctx->cancelled() && !noted) {
        writeText(dir / "cancelled", "");
        noted = true;
      }
      ctx->waitFor(10ms);
    }
  });
  writeText(dir / "result", ran ? "ok" : ran.error().message());
  ::ExitProcess(0);
}

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
};

SERVICE_STATUS_PROCESS statusOf(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
  return status;
}

TEST(Service, ReportsItsStatesToTheManager) {
  if (auto child = serviceChildArguments()) serviceChild(child->first, child->second);

  ScopedDir dir;
  const std::wstring name = L"KeltoSvcTest" + std::to_wstring(::GetCurrentProcessId());
  ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  ASSERT_NE(manager.handle, nullptr) << base::windowsErrorText(::GetLastError());
  std::wstring command = L"\"" + selfPath() + L"\" --gtest_filter=Service.ReportsItsStatesToTheManager" +
                         L" --kelto-service-name " + name + L" \"" + dir.path.wstring() + L"\"";
  ServiceHandle service{::CreateServiceW(manager.handle, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                         command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)};
  ASSERT_NE(service.handle, nullptr) << base::windowsErrorText(::GetLastError());
  struct Cleanup {
    SC_HANDLE service;
    fs::path release;
    ~Cleanup() {
      writeText(release, "");
      SERVICE_STATUS status{};
      ::ControlService(service, SERVICE_CONTROL_STOP, &status);
      waitUntil([&] { return statusOf(service).dwCurrentState == SERVICE_STOPPED; }, 30s);
      ::DeleteService(service);
    }
  } cleanup{service.handle, dir.path / "release"};

  auto start = [&] {
    for (const char* file : {"running", "release", "cancelled", "result", "detected"}) fs::remove(dir.path / file);
    ASSERT_TRUE(::StartServiceW(service.handle, 0, nullptr)) << base::windowsErrorText(::GetLastError());
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.path / "running"); })) << "the service's run did not start";
    EXPECT_EQ(statusOf(service.handle).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(readText(dir.path / "detected"), "yes");
  };
  auto expectStoppedCleanly = [&] {
    ASSERT_TRUE(waitUntil([&] { return statusOf(service.handle).dwCurrentState == SERVICE_STOPPED; }))
        << "state " << statusOf(service.handle).dwCurrentState;
    SERVICE_STATUS_PROCESS status = statusOf(service.handle);
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.path / "result"); }));
    EXPECT_EQ(readText(dir.path / "result"), "ok");
  };

  {
    SCOPED_TRACE("a stop request");
    start();
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service.handle, SERVICE_CONTROL_STOP, &status))
        << base::windowsErrorText(::GetLastError());
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(dir.path / "cancelled"); })) << "the run's context was not cancelled";
    // Still stopping while the run has not returned.
    EXPECT_EQ(statusOf(service.handle).dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    writeText(dir.path / "release", "");
    expectStoppedCleanly();
  }
  {
    SCOPED_TRACE("a run that ends by itself");
    start();
    writeText(dir.path / "release", "");
    expectStoppedCleanly();
    EXPECT_FALSE(fs::exists(dir.path / "cancelled"));
  }
}

TEST(Service, OutsideTheManagerNothingPassesForAService) {
  auto detected = detectService();
  ASSERT_TRUE(detected) << detected.error().message();
  EXPECT_FALSE(*detected);
  EXPECT_FALSE(startedAsService());
  bool ran = false;
  auto result = runService("KeltoSvcTest", [&](const base::ContextPtr&) { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "start service dispatcher: " + base::windowsErrorText(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kelto::svc
