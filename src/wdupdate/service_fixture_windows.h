// What the Windows tests of the watchdog's update share: a temporary folder, copies of the test
// program in the roles it plays (a service's program, schtasks, sc) and throwaway services in the
// tests' own Wine prefix, removed at the end whatever happened.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/win32.h"

namespace kelto::wdupdate::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The build folder's path is a Unix one; Wine shows the Unix root as drive Z:.
inline const std::string kTestProgram = [] {
  std::string path = KELTO_WDUPDATE_TEST_PROGRAM;
  if (path.starts_with("/")) path = "Z:" + path;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}();

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling a service's state and files that other processes write
  }
  return true;
}

inline std::string read(const std::string& path) { return base::readFile(path).value_or(""); }

inline void copyProgram(const std::string& to) {
  ASSERT_TRUE(base::makeDirs(base::dirOf(to), 0755));
  fs::copy_file(*base::widen(kTestProgram), *base::widen(to), fs::copy_options::overwrite_existing);
}

// A folder under the temporary folder, removed with everything in it.
class ScopedDir {
 public:
  ScopedDir() {
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / ("kelto-wdupdate-test-" + std::to_string(rd()));
    fs::create_directory(dir);
    path_ = base::narrow(dir.wstring());
  }
  ~ScopedDir() {
    std::error_code ec;
    fs::remove_all(*base::widen(path_), ec);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  std::string path(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// Sets an environment variable of this process (and so of the programs it starts) for one test.
class ScopedEnv {
 public:
  ScopedEnv(std::wstring name, const std::string& value) : name_(std::move(name)) {
    DWORD n = ::GetEnvironmentVariableW(name_.c_str(), nullptr, 0);
    if (n > 0) {
      old_.emplace(n, L'\0');
      old_->resize(::GetEnvironmentVariableW(name_.c_str(), old_->data(), n));
    }
    ::SetEnvironmentVariableW(name_.c_str(), base::widen(value)->c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

inline std::string currentPath() {
  DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(L"PATH", value.data(), n));
  return base::narrow(value);
}

// A folder of stand-ins, first on PATH, whose calls are recorded in calls().
class StandIns {
 public:
  StandIns() {
    copyProgram(dir_.path("bin\\schtasks.exe"));
    copyProgram(dir_.path("bin\\sc.exe"));
  }
  std::string calls() const { return read(dir_.path("calls")); }
  std::string bin() const { return dir_.path("bin"); }

 private:
  ScopedDir dir_;
  ScopedEnv path_{L"PATH", dir_.path("bin") + ";" + currentPath()};
  ScopedEnv calls_{L"KELTO_TEST_CALLS", dir_.path("calls")};
};

// A service of its own process made for one test, under a name no other test process uses; stopped
// and deleted at the end.
class ThrowawayService {
 public:
  explicit ThrowawayService(const std::string& commandLine) {
    static int count = 0;
    name_ = "KeltoWdTest" + std::to_string(::GetCurrentProcessId()) + "x" + std::to_string(++count);
    manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    EXPECT_NE(manager_, nullptr) << base::windowsErrorText(::GetLastError());
    if (manager_ == nullptr) return;
    service_ = ::CreateServiceW(manager_, base::widen(name_)->c_str(), base::widen(name_)->c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                base::widen(commandLine)->c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(service_, nullptr) << base::windowsErrorText(::GetLastError());
  }
  ~ThrowawayService() {
    if (service_ != nullptr) {
      SERVICE_STATUS status{};
      ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
      eventually([&] { return state() == SERVICE_STOPPED; }, 30s);
      ::DeleteService(service_);
      ::CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) ::CloseServiceHandle(manager_);
  }
  ThrowawayService(const ThrowawayService&) = delete;
  ThrowawayService& operator=(const ThrowawayService&) = delete;

  const std::string& name() const { return name_; }

  DWORD state() const {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
      return 0;
    }
    return status.dwCurrentState;
  }

  std::string commandLine() const {
    DWORD needed = 0;
    ::QueryServiceConfigW(service_, nullptr, 0, &needed);
    std::vector<unsigned char> buf(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (needed == 0 || !::QueryServiceConfigW(service_, config, needed, &needed)) return "";
    return base::narrow(config->lpBinaryPathName);
  }

  bool start() { return ::StartServiceW(service_, 0, nullptr) != 0; }

 private:
  std::string name_;
  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

}  // namespace kelto::wdupdate::testing
