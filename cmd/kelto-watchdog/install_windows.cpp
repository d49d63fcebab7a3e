// Registration of the watchdog with the service control manager.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/service_handle_windows.h"
#include "base/log.h"
#include "base/win32.h"
#include "install.h"
#include "settings.h"

namespace kelto::watchdog {

const char* const kServiceName = "KeltoWatchdog";

namespace {

constexpr wchar_t kServiceNameW[] = L"KeltoWatchdog";
constexpr wchar_t kDisplayName[] = L"Kelto Watchdog";
constexpr wchar_t kDescription[] = L"Supervises and safely updates the Kelto agent.";
// Restart after 5 s, again after 5 s, then after 30 s; the count of failures starts over after a day.
constexpr DWORD kFailureResetSecs = 86400;
constexpr DWORD kRestartDelaysMs[] = {5000, 5000, 30000};

using ScHandle = base::ServiceHandle;

[[noreturn]] void failWith(const std::string& op, DWORD code) {
  base::log::print(op + ": " + base::windowsErrorText(code));
  std::exit(1);
}

// The program as one word of a command line, as the C runtime splits it: quoted only when it holds a
// blank or a quote.
std::wstring escapeArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  // Backslashes are literal except before a quote, where each stands for half as many: those before
  // an inner quote or the closing one are doubled.
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
    } else if (c == L'"') {
      out.append(slashes + 1, L'\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  out.append(slashes, L'\\');
  out += L'"';
  return out;
}

}  // namespace

void mustInstall() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (scm.get() == nullptr) failWith("connect service manager", ::GetLastError());

  std::string program = executablePath();
  if (program.empty()) failWith("executable path", ::GetLastError());
  auto wideProgram = base::widen(program);
  if (!wideProgram) failWith("executable path", base::kErrorNoUnicodeTranslation);

  if (ScHandle existing(::OpenServiceW(scm.get(), kServiceNameW, SERVICE_QUERY_STATUS)); existing.get() != nullptr) {
    base::log::print(std::string("service ") + kServiceName + " already installed");
    std::exit(1);
  }

  std::wstring binPath = escapeArgument(*wideProgram);
  ScHandle service(::CreateServiceW(scm.get(), kServiceNameW, kDisplayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, binPath.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr));
  if (service.get() == nullptr) failWith("create service", ::GetLastError());

  std::wstring description = kDescription;
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    // Half a registration is no registration: the next install would find it and refuse.
    DWORD err = ::GetLastError();
    ::DeleteService(service.get());
    failWith("create service: set description", err);
  }

  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i) {
    actions[i] = SC_ACTION{SC_ACTION_RESTART, kRestartDelaysMs[i]};
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = kFailureResetSecs;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    base::log::print("set recovery actions: " + base::windowsErrorText(::GetLastError()));
  }

  base::log::print(std::string("installed ") + kServiceName);
  std::exit(0);
}

void mustUninstall() {
  ScHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.get() == nullptr) failWith("connect service manager", ::GetLastError());
  ScHandle service(::OpenServiceW(scm.get(), kServiceNameW, DELETE));
  if (service.get() == nullptr) failWith("open service", ::GetLastError());
  // A running service is not stopped: it goes once it stops.
  if (!::DeleteService(service.get())) failWith("delete service", ::GetLastError());
  base::log::print(std::string("uninstalled ") + kServiceName);
  std::exit(0);
}

}  // namespace kelto::watchdog
