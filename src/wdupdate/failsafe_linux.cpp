#include "wdupdate/failsafe.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "wdupdate/command.h"
#include "wdupdate/systemd.h"

namespace kelto::wdupdate {
namespace {

constexpr mode_t kScriptMode = 0755;
constexpr mode_t kUnitMode = 0644;

// One shell word whatever text holds: inside single quotes only the quote itself needs care.
std::string shellQuote(const std::string& text) {
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

std::string trimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

base::Result<std::string> restoreScriptText(const std::string& goodProgram, const std::string& unitDir,
                                            const std::string& systemctl) {
  auto execStart = execStartProgram(goodProgram);
  if (!execStart) return base::fail(execStart.error());
  std::string dropInDir = std::string("\"$KELTO_UNIT_DIR\"/") + kWatchdogUnit + ".d";
  // The steps run on whatever fails before them: a restart of the unit is worth trying even when the
  // drop-in could not be rewritten, and the rollback unit must go in any case.
  return "#!/bin/sh\n"
         "KELTO_UNIT_DIR=" + shellQuote(unitDir) + "\n"
         "KELTO_SYSTEMCTL=" + shellQuote(systemctl) + "\n"
         "mkdir -p " + dropInDir + "\n"
         "printf '%s\\n' '[Service]' 'ExecStart=' " + shellQuote("ExecStart=" + *execStart) + " > " + dropInDir +
         "/.slot.conf.$$ && mv -f " + dropInDir + "/.slot.conf.$$ " + dropInDir + "/slot.conf\n"
         "\"$KELTO_SYSTEMCTL\" daemon-reload\n"
         "\"$KELTO_SYSTEMCTL\" stop " + kWatchdogUnit + "\n"
         "\"$KELTO_SYSTEMCTL\" start " + kWatchdogUnit + "\n"
         "\"$KELTO_SYSTEMCTL\" disable " + kRollbackUnit + "\n"
         "rm -f \"$KELTO_UNIT_DIR\"/" + kRollbackUnit + "\n"
         "\"$KELTO_SYSTEMCTL\" daemon-reload\n";
}

base::Result<void> Failsafe::write(const std::string& goodProgram) {
  auto text = restoreScriptText(goodProgram, unitDir(), systemctlProgram());
  if (!text) return base::fail(text.error());
  std::string path = layout_.restoreScript();
  if (auto made = base::makeDirs(base::dirOf(path), kScriptMode); !made) return made;
  // Replaced whole: the rollback unit may run it at any boot, never half-written.
  return base::writeFileAtomic(path, *text, kScriptMode, ".wd-restore-", ".tmp");
}

base::Result<void> Failsafe::arm() {
  std::string dir = unitDir();
  auto fail = [](const base::Error& err) { return base::fail(base::Error::wrap("arm failsafe task: ", err)); };
  if (auto made = base::makeDirs(dir, 0755); !made) return fail(made.error());
  if (auto written = base::writeFileAtomic(rollbackUnitPath(dir), rollbackUnitText(layout_.restoreScript()), kUnitMode,
                                           ".kelto-unit-");
      !written) {
    return fail(written.error());
  }
  std::string systemctl = systemctlProgram();
  for (const auto& args : {std::vector<std::string>{systemctl, "daemon-reload"},
                           std::vector<std::string>{systemctl, "enable", kRollbackUnit}}) {
    auto ran = runCommand(args);
    if (!ran) return fail(ran.error());
    if (ran->exitCode != 0) {
      std::string command = args[0] + " " + args[1] + (args.size() > 2 ? " " + args[2] : "");
      return fail(base::Error::wrap(command + ": ", exitError(*ran), ": " + trimEnd(ran->output)));
    }
  }
  return {};
}

void Failsafe::disarm() {
  std::string dir = unitDir();
  std::string systemctl = systemctlProgram();
  // Every boot of a proven watchdog disarms: with no unit written there is nothing to undo, and the
  // service manager is left alone. Otherwise each step is tried whatever the one before did.
  if (::access(rollbackUnitPath(dir).c_str(), F_OK) != 0 && errno == ENOENT) return;
  (void)runCommand({systemctl, "disable", kRollbackUnit});
  ::unlink(rollbackUnitPath(dir).c_str());
  (void)runCommand({systemctl, "daemon-reload"});
}

base::Result<void> Failsafe::launchRestore() {
  return launchDetached({"/bin/sh", layout_.restoreScript()}, "kelto-wd-restore");
}

}  // namespace kelto::wdupdate
