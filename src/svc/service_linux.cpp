#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>

#include "svc/service.h"
#include "svc/signals.h"

namespace kelto::svc {

base::Result<bool> detectService() {
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation != nullptr && *invocation != '\0' && ::getppid() == 1;
}

bool startedAsService() { return detectService().value_or(false); }

base::Result<void> runService(const std::string&, const std::function<void(const base::ContextPtr&)>& run) {
  auto ctx = base::Context::background()->withCancel();
  StopSignals stop(ctx);
  auto stopping = ctx->onDone([] { notifyStopping(); });
  notifyReady();
  run(ctx);
  return {};
}

void notifyReady() { sd_notify(0, "READY=1"); }
void notifyStopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace kelto::svc
