// kelto-watchdog.exe install and uninstall against the service control manager of the tests' own
// Wine prefix.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/service_handle_windows.h"
#include "base/file.h"
#include "base/win32.h"
#include "settings.h"

namespace kelto::watchdog {
namespace {

namespace fs = std::filesystem;
using base::UniqueHandle;

constexpr wchar_t kService[] = L"KeltoWatchdog";

using ScHandle = base::ServiceHandle;

struct Ran {
  DWORD code = 0;
  std::vector<std::string> lines;  // without the date and time
};

// Runs program with args, its output and errors into one file; waits for it at most 60 s.
Ran run(const std::string& program, const std::string& args, const std::string& outFile) {
  Ran ran{0xFFFFFFFF, {}};
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle out(::CreateFileW(base::widen(outFile)->c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return ran;
  std::wstring commandLine = L"\"" + *base::widen(program) + L"\"" + (args.empty() ? L"" : L" " + *base::widen(args));
  STARTUPINFOW si{sizeof si};
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out.get();
  si.hStdError = out.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(base::widen(program)->c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return ran;
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  out.reset();
  if (::WaitForSingleObject(process.get(), 60'000) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.get(), 1);
    return ran;
  }
  ::GetExitCodeProcess(process.get(), &ran.code);
  std::string text = base::readFile(outFile).value_or("");
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ran.lines.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return ran;
}

std::vector<std::string> lines(std::initializer_list<std::string> l) { return l; }

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    removeService();
    std::random_device rd;
    dir_ = (fs::temp_directory_path() / ("kelto-install-test-" + std::to_string(rd()))).string();
    ASSERT_TRUE(fs::create_directories(dir_));
    program_ = (fs::path(*base::widen(executablePath())).parent_path() / "kelto-watchdog.exe").string();
    ASSERT_TRUE(fs::exists(program_)) << program_;
  }
  void TearDown() override {
    removeService();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void removeService() {
    ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_ALL_ACCESS));
    if (service.get() == nullptr) return;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    ::DeleteService(service.get());
  }

  // The watchdog program copied to <dir>\<sub>\kelto-watchdog.exe.
  std::string placeProgram(const std::string& sub) {
    fs::path target = fs::path(dir_) / sub / "kelto-watchdog.exe";
    fs::create_directories(target.parent_path());
    fs::copy_file(program_, target, fs::copy_options::overwrite_existing);
    return target.string();
  }

  Ran watchdog(const std::string& program, const std::string& args) { return run(program, args, dir_ + "\\out.txt"); }

  std::string dir_;
  std::string program_;
};

std::wstring queryBinPath() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) return L"";
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  std::vector<char> buf(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!::QueryServiceConfigW(service.get(), config, needed, &needed)) return L"";
  return config->lpBinaryPathName;
}

bool serviceExists() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_QUERY_STATUS));
  return service.get() != nullptr;
}

TEST_F(InstallTest, InstallRegistersTheRunningProgramAndUninstallRemovesIt) {
  struct Case {
    const char* dir;
    bool quoted;
  };
  const Case cases[] = {
      {"bin\\watchdog\\B", false},
      {"Program Files\\Kelto", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string program = placeProgram(c.dir);
    Ran installed = watchdog(program, "install");
    EXPECT_EQ(installed.code, 0u);
    EXPECT_EQ(installed.lines, lines({"installed KeltoWatchdog"}));

    {
      ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
      ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_QUERY_CONFIG));
      ASSERT_NE(service.get(), nullptr) << base::windowsErrorText(::GetLastError());
      DWORD needed = 0;
      ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
      std::vector<char> buf(needed);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      ASSERT_TRUE(::QueryServiceConfigW(service.get(), config, needed, &needed));
      std::wstring wideProgram = *base::widen(program);
      EXPECT_EQ(std::wstring(config->lpBinaryPathName), c.quoted ? L"\"" + wideProgram + L"\"" : wideProgram);
      EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
      EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
      EXPECT_EQ(config->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_IGNORE));
      EXPECT_EQ(std::wstring(config->lpDisplayName), L"Kelto Watchdog");
      EXPECT_EQ(std::wstring(config->lpLoadOrderGroup ? config->lpLoadOrderGroup : L""), L"");
      EXPECT_EQ(std::wstring(config->lpDependencies ? config->lpDependencies : L""), L"");
      EXPECT_EQ(std::wstring(config->lpServiceStartName ? config->lpServiceStartName : L""), L"LocalSystem");

      BYTE more[8192];
      ASSERT_TRUE(::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, more, sizeof more, &needed));
      EXPECT_EQ(std::wstring(reinterpret_cast<SERVICE_DESCRIPTIONW*>(more)->lpDescription),
                L"Supervises and safely updates the Kelto agent.");
    }
    // A service marked for deletion goes once no handle to it is open.
    Ran uninstalled = watchdog(program, "uninstall");
    EXPECT_EQ(uninstalled.code, 0u);
    EXPECT_EQ(uninstalled.lines, lines({"uninstalled KeltoWatchdog"}));
    EXPECT_FALSE(serviceExists());
  }
}

TEST_F(InstallTest, RecoveryActionsRestartTwiceAfter5sThenAfter30s) {
  ASSERT_EQ(watchdog(placeProgram("A"), "install").code, 0u);
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(::OpenServiceW(scm.get(), kService, SERVICE_QUERY_CONFIG));
  ASSERT_NE(service.get(), nullptr);
  BYTE buf[8192];
  DWORD needed = 0;
  if (!::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf, sizeof buf, &needed) &&
      ::GetLastError() == ERROR_INVALID_LEVEL) {
    GTEST_SKIP() << "this service control manager (Wine's) accepts failure actions but keeps none to read back";
  }
  auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buf);
  EXPECT_EQ(failure->dwResetPeriod, 86400u);
  ASSERT_EQ(failure->cActions, 3u);
  const DWORD delays[] = {5000, 5000, 30000};
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(failure->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    EXPECT_EQ(failure->lpsaActions[i].Delay, delays[i]) << i;
  }
  EXPECT_EQ(std::wstring(failure->lpCommand ? failure->lpCommand : L""), L"");
  EXPECT_EQ(std::wstring(failure->lpRebootMsg ? failure->lpRebootMsg : L""), L"");
}

TEST_F(InstallTest, SecondInstallRefusesAndChangesNothing) {
  std::string first = placeProgram("A");
  std::string second = placeProgram("B");
  ASSERT_EQ(watchdog(first, "install").code, 0u);

  Ran again = watchdog(second, "install");
  EXPECT_EQ(again.code, 1u);
  EXPECT_EQ(again.lines, lines({"service KeltoWatchdog already installed"}));
  EXPECT_EQ(queryBinPath(), *base::widen(first));
}

TEST_F(InstallTest, UninstallWithoutTheServiceFails) {
  Ran ran = watchdog(placeProgram("A"), "uninstall");
  EXPECT_EQ(ran.code, 1u);
  EXPECT_EQ(ran.lines, lines({"open service: " + base::windowsErrorText(ERROR_SERVICE_DOES_NOT_EXIST)}));
}

TEST_F(InstallTest, AnythingElsePrintsTheUsageAndLeavesTheManagerAlone) {
  std::string program = placeProgram("A");
  for (const char* args : {"", "Install", "install-now", "\"\" install"}) {
    SCOPED_TRACE(args);
    Ran ran = watchdog(program, args);
    EXPECT_EQ(ran.code, 0u);
    EXPECT_EQ(ran.lines, lines({"usage: kelto-watchdog install|uninstall|run"}));
    EXPECT_FALSE(serviceExists());
  }
}

}  // namespace
}  // namespace kelto::watchdog
