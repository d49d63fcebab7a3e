// The normal agent: identity, the session configuration, and gateway sessions until it is stopped.
#pragma once

#include <functional>

#include "base/context.h"
#include "config.h"
#include "transport/capabilities.h"

namespace kelto::agent {

// One gateway session from dial to close; returns why it ended.
using SessionRunner = std::function<base::Error(const base::ContextPtr&, transport::Config)>;

// Runs sessions until ctx ends. Exits the process with status 1 when there is no identity or the
// gateway CA file cannot be read.
void runAgent(const base::ContextPtr& ctx, const Config& cfg);

// Runs one session after another, waiting 1, 2, 4 ... 60 seconds between them (never reset); a stop
// ends a wait at once.
void runWithReconnect(const base::ContextPtr& ctx, const transport::Config& sessionCfg,
                      const SessionRunner& runSession);

}  // namespace kelto::agent
