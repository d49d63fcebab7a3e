#include "wdupdate/command.h"

namespace kelto::wdupdate {

base::Error exitError(const CommandResult& result) {
  return base::Error("exit status " + std::to_string(result.exitCode));
}

base::Result<std::string> runChecked(const std::vector<std::string>& argv, std::chrono::nanoseconds timeout) {
  auto ran = runCommand(argv, timeout);
  if (!ran) return base::fail(ran.error());
  if (ran->exitCode != 0) {
    std::string output = ran->output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
    return base::fail(base::Error::wrap("", exitError(*ran), output.empty() ? "" : ": " + output));
  }
  return ran->output;
}

}  // namespace kelto::wdupdate
