// A program for the Windows tests of the watchdog's update, in two roles chosen by its file name.
//
// As schtasks.exe it stands in for the task scheduler's command: it appends its command line (what
// follows the program's name, as it was given) as one line to the file KELTO_TEST_CALLS names, writes
// KELTO_TEST_OUTPUT to its standard output and exits with KELTO_TEST_EXIT (0 when unset).
//
// As sc.exe it stands in for the service control command, whose "config" Wine lacks: it appends its
// arguments, each followed by "|", as one line to KELTO_TEST_CALLS and carries out "config <service>
// binPath= <path>", "stop", "start" and "query" as sc does.
//
// As in-job.exe <base> it is the watchdog with its job object: it puts itself into a job that kills
// its members when its last handle closes (break-away allowed, as the watchdog's), launches the
// restore script of <base> as the watchdog does, and exits, which closes the job.
//
// Under any other name it is a service of its own process, as the watchdog is: each start appends its
// own path to the file "started" beside it, and a stop waits the milliseconds that the file
// "stop-delay-ms" beside it holds (none when absent) before it reports the service stopped.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <cwctype>
#include <string>

#include "wdupdate/failsafe.h"

namespace {

std::wstring environment(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

std::wstring ownPath() {
  wchar_t buf[32768];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

std::wstring besideSelf(const std::wstring& name) {
  std::wstring path = ownPath();
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

void appendLine(const std::wstring& file, const std::wstring& line) {
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  std::wstring text = line + L"\n";
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
  DWORD written = 0;
  ::WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  ::CloseHandle(h);
}

// The command line after the program's name, which may be quoted.
std::wstring arguments() {
  std::wstring line = ::GetCommandLineW();
  size_t i = 0;
  if (!line.empty() && line[0] == L'"') {
    i = line.find(L'"', 1);
    i = i == std::wstring::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') ++i;
  }
  while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
  return line.substr(i);
}

int runAsSchtasks() {
  appendLine(environment(L"KELTO_TEST_CALLS"), arguments());
  std::wstring output = environment(L"KELTO_TEST_OUTPUT");
  if (!output.empty()) {
    std::string bytes(output.begin(), output.end());  // ASCII in the tests
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  std::wstring code = environment(L"KELTO_TEST_EXIT");
  return code.empty() ? 0 : std::stoi(code);
}

void print(const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// What sc does for config (binPath= only), stop, start and query, straight through the service
// manager: stop and start return once the service manager has taken the request, as sc's do, and the
// exit code is the system's error code.
int runAsSc() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::wstring record;
  for (int i = 1; i < argc; ++i) record += std::wstring(argv[i]) + L"|";
  appendLine(environment(L"KELTO_TEST_CALLS"), record);
  if (argc < 3) return ERROR_INVALID_PARAMETER;
  const std::wstring command = argv[1];
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager != nullptr ? ::OpenServiceW(manager, argv[2], SERVICE_ALL_ACCESS) : nullptr;
  DWORD err = service == nullptr ? ::GetLastError() : 0;
  SERVICE_STATUS status{};
  if (service == nullptr) {
  } else if (command == L"config" && argc == 5 && std::wstring(argv[3]) == L"binPath=") {
    if (!::ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, argv[4], nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)) {
      err = ::GetLastError();
    }
  } else if (command == L"stop") {
    if (!::ControlService(service, SERVICE_CONTROL_STOP, &status)) err = ::GetLastError();
  } else if (command == L"start") {
    if (!::StartServiceW(service, 0, nullptr)) err = ::GetLastError();
  } else if (command == L"query") {
    static const char* const kNames[] = {"", "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING"};
    if (::QueryServiceStatus(service, &status)) {
      DWORD state = status.dwCurrentState;
      print("        STATE              : " + std::to_string(state) + "  " + (state <= 4 ? kNames[state] : "") + "\r\n");
    } else {
      err = ::GetLastError();
    }
  } else {
    err = ERROR_INVALID_PARAMETER;
  }
  if (service != nullptr) ::CloseServiceHandle(service);
  if (manager != nullptr) ::CloseServiceHandle(manager);
  return static_cast<int>(err);
}

int runInJob() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 2) return 2;
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (job == nullptr || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    return 3;
  }
  int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, nullptr, 0, nullptr, nullptr);
  std::string base(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, base.data(), n, nullptr, nullptr);
  return kelto::wdupdate::Failsafe(kelto::wdupdate::Layout{base}).launchRestore() ? 0 : 4;
}

SERVICE_STATUS_HANDLE gStatusHandle = nullptr;
HANDLE gStopped = nullptr;
std::atomic<DWORD> gCheckpoint{0};

void report(DWORD state, DWORD waitHintMs = 0) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : ++gCheckpoint;
  status.dwWaitHint = waitHintMs;
  ::SetServiceStatus(gStatusHandle, &status);
}

DWORD stopDelayMs() {
  HANDLE h = ::CreateFileW(besideSelf(L"stop-delay-ms").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  char buf[32] = {};
  DWORD n = 0;
  ::ReadFile(h, buf, sizeof buf - 1, &n, nullptr);
  ::CloseHandle(h);
  return static_cast<DWORD>(std::strtoul(buf, nullptr, 10));
}

DWORD WINAPI stopLater(void*) {
  DWORD delay = stopDelayMs();
  report(SERVICE_STOP_PENDING, delay + 1000);
  ::Sleep(delay);
  ::SetEvent(gStopped);
  return 0;
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    HANDLE thread = ::CreateThread(nullptr, 0, stopLater, nullptr, 0, nullptr);
    if (thread != nullptr) ::CloseHandle(thread);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  gStatusHandle = ::RegisterServiceCtrlHandlerExW(L"", handler, nullptr);
  if (gStatusHandle == nullptr) return;
  gStopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  appendLine(besideSelf(L"started"), ownPath());
  report(SERVICE_RUNNING);
  ::WaitForSingleObject(gStopped, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int main() {
  std::wstring path = ownPath();
  std::wstring name = path.substr(path.find_last_of(L'\\') + 1);
  for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
  if (name == L"schtasks.exe") return runAsSchtasks();
  if (name == L"sc.exe") return runAsSc();
  if (name == L"in-job.exe") return runInJob();
  wchar_t empty[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty, serviceMain}, {nullptr, nullptr}};
  return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
