#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "svc/service.h"

namespace kelto::svc {

bool startedAsService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}

void notifyReady() { sd_notify(0, "READY=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace kelto::svc
