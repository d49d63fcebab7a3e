#include "wdupdate/service_control.h"

#include <windows.h>

#include <thread>
#include <vector>

#include "base/service_handle_windows.h"
#include "base/quote.h"
#include "base/win32.h"

namespace kelto::wdupdate {

const char* const kWatchdogService = "KeltoWatchdog";

namespace {

using Clock = std::chrono::steady_clock;

using base::ServiceHandle;

base::Error systemError(DWORD code) { return base::Error(base::windowsErrorText(code)); }

// A program path as the service's command line: the service manager starts the first blank-separated
// part that names a file, so an unquoted "C:\Program Files\x.exe" would start C:\Program.exe if
// someone put one there. A path with blanks is therefore quoted; any other is written bare.
std::wstring commandLineOf(const std::wstring& program) {
  if (program.find_first_of(L" \t") == std::wstring::npos) return program;
  return L"\"" + program + L"\"";
}

class ScmControl : public ServiceControl {
 public:
  ScmControl(std::string service, ServiceTimings timings) : service_(std::move(service)), timings_(timings) {}

  base::Result<void> repoint(const std::string& program) override {
    auto path = base::widen(program);
    if (!path) return base::fail(base::windowsPathError("repoint service to", program, base::kErrorNoUnicodeTranslation));
    return with<void>(SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG, [&](SC_HANDLE h) -> base::Result<void> {
      DWORD needed = 0;
      ::QueryServiceConfigW(h, nullptr, 0, &needed);
      DWORD err = ::GetLastError();
      if (err != ERROR_INSUFFICIENT_BUFFER) return base::fail(systemError(err));
      std::vector<unsigned char> buf(needed);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      if (!::QueryServiceConfigW(h, config, needed, &needed)) return base::fail(systemError(::GetLastError()));
      // Only the program changes; the strings left null (group, dependencies, account, password,
      // display name) are left as they are.
      std::wstring line = commandLineOf(*path);
      if (!::ChangeServiceConfigW(h, config->dwServiceType, config->dwStartType, config->dwErrorControl, line.c_str(),
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return base::fail(systemError(::GetLastError()));
      }
      return {};
    });
  }

  base::Result<bool> running() override {
    auto state = with<DWORD>(SERVICE_QUERY_STATUS, [](SC_HANDLE h) { return queryState(h); });
    if (!state) return base::fail(state.error());
    return *state == SERVICE_RUNNING;
  }

  base::Result<void> start() override {
    return with<void>(SERVICE_START, [&](SC_HANDLE h) -> base::Result<void> {
      if (::StartServiceW(h, 0, nullptr)) return {};
      DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_ALREADY_RUNNING) return {};
      return base::fail(base::Error::wrap("start " + service_ + ": ", systemError(err)));
    });
  }

  base::Result<void> stop() override {
    auto asked = with<bool>(SERVICE_STOP, [&](SC_HANDLE h) -> base::Result<bool> {
      SERVICE_STATUS status{};
      if (::ControlService(h, SERVICE_CONTROL_STOP, &status)) return true;
      DWORD err = ::GetLastError();
      if (err == ERROR_SERVICE_NOT_ACTIVE) return false;
      return base::fail(base::Error::wrap("stop " + service_ + ": ", systemError(err)));
    });
    if (!asked) return base::fail(asked.error());
    if (!*asked) return {};  // stopped already: nothing to wait for
    return with<void>(SERVICE_QUERY_STATUS, [&](SC_HANDLE h) -> base::Result<void> {
      auto deadline = Clock::now() + timings_.stopTimeout;
      DWORD last = 0;
      for (;;) {
        auto state = queryState(h);
        if (!state) return base::fail(state.error());
        last = *state;
        if (last == SERVICE_STOPPED) return {};
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(timings_.pollInterval, deadline - Clock::now()));
      }
      return base::fail("service " + service_ + " did not reach state " + std::to_string(SERVICE_STOPPED) + " within " +
                        base::durationText(timings_.stopTimeout) + " (last " + std::to_string(last) + ")");
    });
  }

  base::Result<void> waitRunningStable(std::chrono::nanoseconds stableFor, std::chrono::nanoseconds timeout) override {
    return waitRunning(*this, service_, timings_.pollInterval, stableFor, timeout);
  }

 private:
  static base::Result<DWORD> queryState(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
      return base::fail(systemError(::GetLastError()));
    }
    return status.dwCurrentState;
  }

  // Connects to the local service manager, opens the service with access, runs op on it and closes
  // both handles again: no handle outlives one operation.
  template <class T, class Op>
  base::Result<T> with(DWORD access, Op op) {
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return base::fail(base::Error::wrap("scm connect: ", systemError(::GetLastError())));
    auto name = base::widen(service_);
    if (!name) return base::fail(base::Error::wrap("open service " + service_ + ": ", systemError(base::kErrorNoUnicodeTranslation)));
    ServiceHandle service(::OpenServiceW(manager.get(), name->c_str(), access));
    if (!service) return base::fail(base::Error::wrap("open service " + service_ + ": ", systemError(::GetLastError())));
    return op(service.get());
  }

  const std::string service_;
  const ServiceTimings timings_;
};

}  // namespace

std::unique_ptr<ServiceControl> newServiceControl(const std::string& service, ServiceTimings timings) {
  return std::make_unique<ScmControl>(service, timings);
}

}  // namespace kelto::wdupdate
