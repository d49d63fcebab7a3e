#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"
#include "base/log.h"
#include "service.h"

namespace kelto::agent {

bool startedAsService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}

void logToFile(const std::string& stateDir) {
  std::string dir = stateDir.empty() ? "." : stateDir;
  (void)base::makeDirs(dir, 0700);
  (void)base::log::toFile(dir + "/agent.log");
}

void notifyReady() { sd_notify(0, "READY=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace kelto::agent
