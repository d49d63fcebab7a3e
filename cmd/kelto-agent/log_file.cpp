#include "log_file.h"

#include "base/file.h"
#include "base/log.h"

namespace kelto::agent {

void logToFile(const std::string& stateDir) {
  std::string dir = stateDir.empty() ? "." : stateDir;
  (void)base::makeDirs(dir, 0700);
  (void)base::log::toFile(dir + "/agent.log");
}

}  // namespace kelto::agent
