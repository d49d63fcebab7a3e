// Relays of the gateway's update instructions to the watchdog, as control messages.
#pragma once

#include <functional>
#include <string>

#include "ipc/message.h"
#include "transport/capabilities.h"

namespace kelto::agent {

// Sends one message within 5 seconds of its own (the agent's stop does not cut it short); a failure
// is logged and the message is lost.
void relay(const ipc::Message& message);

struct Relays {
  transport::UpdateOffer onUpdate;
  std::function<void()> onCommit;
  std::function<void()> onWatchdogCommit;
};
Relays newRelays();

}  // namespace kelto::agent
