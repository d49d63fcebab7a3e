#include "wdupdate/failsafe.h"

#include "base/file.h"
#include "wdupdate/command.h"
#include "wdupdate/scheduled_task.h"
#include "wdupdate/service_control.h"

namespace kelto::wdupdate {
namespace {

constexpr mode_t kScriptMode = 0755;

std::string trimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string restoreScriptText(const std::string& service, const std::string& goodProgram, const std::string& task) {
  // sc stop returns as soon as the stop has been asked for, and a start of a service that has not
  // stopped yet fails with 1056 (it is still running), which would leave the watchdog stopped until
  // the system restarts. So the start is tried again once a second for up to 30 seconds while it
  // fails so (ping is the delay that works without a console).
  return "@echo off\r\n"
         "sc config " + service + " binPath= \"" + goodProgram + "\"\r\n"
         "sc stop " + service + "\r\n"
         "set /a tries=0\r\n"
         ":starting\r\n"
         "sc start " + service + "\r\n"
         "if not %errorlevel% equ 1056 goto started\r\n"
         "set /a tries+=1\r\n"
         "if %tries% geq 30 goto started\r\n"
         "ping -n 2 127.0.0.1 >nul\r\n"
         "goto starting\r\n"
         ":started\r\n"
         "schtasks /delete /tn " + task + " /f\r\n";
}

base::Result<void> Failsafe::write(const std::string& goodProgram) {
  std::string path = layout_.restoreScript();
  if (auto made = base::makeDirs(base::dirOf(path), kScriptMode); !made) return made;
  // Replaced whole: the task may run it at any start of the system, never half-written.
  return base::writeFileAtomic(path, restoreScriptText(kWatchdogService, goodProgram, kRollbackTask), kScriptMode,
                               ".wd-restore-", ".tmp");
}

base::Result<void> Failsafe::arm() {
  auto ran = runCommand({"schtasks", "/create", "/tn", kRollbackTask, "/tr", "cmd /c " + layout_.restoreScript(), "/sc",
                         "ONSTART", "/ru", "SYSTEM", "/rl", "HIGHEST", "/f"});
  if (!ran) return base::fail(base::Error::wrap("arm failsafe task: ", ran.error(), ": "));
  if (ran->exitCode != 0) {
    return base::fail(base::Error::wrap("arm failsafe task: ", exitError(*ran), ": " + trimEnd(ran->output)));
  }
  return {};
}

void Failsafe::disarm() {
  // A task that does not exist makes schtasks fail; that is the state wanted here, and nothing else
  // could be done about a failure either.
  (void)runCommand({"schtasks", "/delete", "/tn", kRollbackTask, "/f"});
}

base::Result<void> Failsafe::launchRestore() {
  return launchDetached({"cmd", "/c", layout_.restoreScript()}, "");
}

}  // namespace kelto::wdupdate
