// The watchdog's working life: self-update recovery, the supervisor over the agent slots, the
// control socket and one event loop that serialises every change.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "control_server.h"
#include "layout.h"
#include "watchdog/restart_backoff.h"

namespace kelto::watchdog {

struct RunOptions {
  Layout paths = layout();
  std::string controlSocket;  // empty: ipc::socketPath()
  std::int64_t probationSecs = 90;
  std::int64_t crashThreshold = 3;
  std::chrono::milliseconds tickInterval{10'000};
  std::chrono::seconds downloadTimeout{300};
  ControlServer::Limits control;
  RestartBackoff::Settings restartBackoff;
  std::string releaseKey;  // the 32-byte Ed25519 key releases must verify against; empty: the built-in one
};

// Returns when ctx ends or the self-update asks for a revert (success), or with the error of a
// start-up step.
base::Result<void> runWatchdog(const base::ContextPtr& ctx, const RunOptions& options = {});

}  // namespace kelto::watchdog
