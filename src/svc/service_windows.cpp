#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "base/win32.h"
#include "svc/service.h"

namespace kelto::svc {
namespace {

using namespace std::chrono_literals;
using base::UniqueHandle;
using base::windowsErrorText;

// How often the checkpoint of a pending state moves, and how long the manager is told to wait for it.
constexpr auto kProgressEvery = 1s;
constexpr DWORD kPendingWaitHintMs = 5000;

// The one service of this process, between the dispatcher's start and its return.
struct ServiceRun {
  std::wstring name;
  const std::function<void(const base::ContextPtr&)>* run = nullptr;
  base::ContextPtr ctx = base::Context::background()->withCancel();

  std::mutex mu;  // for the status and its handle: the handler and the service's thread both report
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING};

  // Reports state; a pending state's checkpoint moves with every report, so that repeating it shows
  // progress.
  void report(DWORD state, DWORD exitCode = NO_ERROR) {
    std::lock_guard lock(mu);
    reportLocked(state, exitCode);
  }
  void reportLocked(DWORD state, DWORD exitCode = NO_ERROR) {
    bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending && status.dwCurrentState == state ? status.dwCheckPoint + 1 : 0;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = 0;
    status.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    if (handle != nullptr && !::SetServiceStatus(handle, &status)) {
      base::log::print("service " + base::narrow(name) + ": report status: " + windowsErrorText(::GetLastError()));
    }
  }
  DWORD state() {
    std::lock_guard lock(mu);
    return status.dwCurrentState;
  }
};

ServiceRun* current = nullptr;

DWORD WINAPI onControl(DWORD control, DWORD, void*, void* context) {
  auto& service = *static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard lock(service.mu);
      if (service.handle != nullptr) ::SetServiceStatus(service.handle, &service.status);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard lock(service.mu);
        // A repeated request, or one after the run has ended, changes nothing.
        if (service.status.dwCurrentState != SERVICE_RUNNING) return NO_ERROR;
        service.reportLocked(SERVICE_STOP_PENDING);
      }
      service.ctx->cancel();
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  ServiceRun& service = *current;
  const std::string name = base::narrow(service.name);
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(service.name.c_str(), onControl, &service);
  if (handle == nullptr) {
    base::log::print("service " + name + ": register control handler: " + windowsErrorText(::GetLastError()));
    return;
  }
  {
    std::lock_guard lock(service.mu);
    service.handle = handle;
    service.reportLocked(SERVICE_START_PENDING);
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker;
  try {
    worker = std::thread([&service, &done] {
      (*service.run)(service.ctx);
      done.set_value();
    });
  } catch (const std::system_error& e) {
    base::log::print("service " + name + ": start thread: " + e.what());
    service.report(SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  service.report(SERVICE_RUNNING);
  // The run ends when the request's cancellation reaches it; meanwhile the manager sees progress.
  while (finished.wait_for(kProgressEvery) != std::future_status::ready) {
    std::lock_guard lock(service.mu);
    if (service.status.dwCurrentState == SERVICE_STOP_PENDING) service.reportLocked(SERVICE_STOP_PENDING);
  }
  worker.join();
  // The last report: the manager may end the process at any time after it.
  service.report(SERVICE_STOPPED);
}

// The name of the process that started this one, and its id; empty when it cannot be found.
base::Result<std::pair<DWORD, std::wstring>> parentProcess() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return base::fail("list processes: " + windowsErrorText(::GetLastError()));
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  bool found = false;
  PROCESSENTRY32W entry{sizeof entry};
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return base::fail("list processes: this process (" + std::to_string(self) + ") is not listed");
  // A second pass for the parent's name: it may come before or after this process in the list.
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) return std::pair{parent, std::wstring(entry.szExeFile)};
  }
  return std::pair{parent, std::wstring()};  // the parent has ended
}

bool sameText(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

base::Result<bool> detectService() {
  auto parent = parentProcess();
  if (!parent) return base::fail(parent.error());
  auto [pid, exe] = *parent;
  // Only a parent named like the manager is looked at closer: other processes need not let us in.
  if (!sameText(exe, L"services.exe")) return false;
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    DWORD err = ::GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return false;  // it has ended since
    return base::fail("open parent process " + std::to_string(pid) + ": " + windowsErrorText(err));
  }
  wchar_t image[32768];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) {
    return base::fail("parent process " + std::to_string(pid) + " image name: " + windowsErrorText(::GetLastError()));
  }
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return base::fail("system directory: " + windowsErrorText(::GetLastError()));
  return sameText(std::wstring_view(image, size), std::wstring(system, n) + L"\\services.exe");
}

bool startedAsService() { return detectService().value_or(false); }

base::Result<void> runService(const std::string& name, const std::function<void(const base::ContextPtr&)>& run) {
  auto wide = base::widen(name);
  if (!wide || wide->empty()) return base::fail("start service dispatcher: bad service name " + base::quote(name));
  ServiceRun service;
  service.name = *wide;
  service.run = &run;
  current = &service;
  SERVICE_TABLE_ENTRYW table[] = {{service.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ran = ::StartServiceCtrlDispatcherW(table);
  DWORD err = ::GetLastError();
  current = nullptr;
  if (!ran) return base::fail("start service dispatcher: " + windowsErrorText(err));
  return {};
}

void notifyReady() {}
void notifyStopping() {}

}  // namespace kelto::svc
