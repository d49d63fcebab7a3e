#include "relays.h"

#include "base/log.h"
#include "ipc/channel.h"

namespace kelto::agent {

using namespace std::chrono_literals;

void relay(const ipc::Message& message) {
  auto ctx = base::Context::background()->withTimeout(5s);
  if (auto sent = ipc::send(ctx, message); !sent) {
    base::log::print("kelto-agent: relay " + message.type + " to watchdog: " + sent.error().message());
  }
}

Relays newRelays() {
  return Relays{
      [](const std::string& version, const std::string& url, const std::string& sha256, const std::string& sig) {
        relay(ipc::Message{ipc::kStageUpdate, version, url, sha256, sig});
      },
      [] { relay(ipc::Message{ipc::kCommit}); },
      [] { relay(ipc::Message{ipc::kWatchdogCommit}); },
  };
}

}  // namespace kelto::agent
