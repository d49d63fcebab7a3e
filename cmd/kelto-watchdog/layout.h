// Where the watchdog keeps everything, below one base directory.
#pragma once

#include <string>

namespace kelto::watchdog {

struct Layout {
  std::string baseDir;
  std::string identityDir;  // the agent's state directory; the watchdog never touches it
  std::string slotsDir;     // <slotsDir>/<slot>/kelto-agent
  std::string stateFile;    // slots.json
  std::string logsDir;      // watchdog.log, agent-A.log, agent-B.log
  std::string configFile;   // config.json
};

// Below KELTO_BASE_DIR when it is set, else below /var/lib/kelto (C:\ProgramData\Kelto on Windows).
Layout layout();

}  // namespace kelto::watchdog
