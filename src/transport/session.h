// One gateway session: dial, authenticate, then read, write and send heartbeats until the connection
// fails or the context ends.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "transport/capabilities.h"

namespace kelto::transport {

inline constexpr size_t kMaxInboundMessage = 8 * 1024 * 1024;
// The buffer the session masks outgoing frames through; frames up to this size go out whole.
inline constexpr size_t kWebSocketWriteBuffer = 128 * 1024;

// Runs one session and returns why it ended: a setup error ("dial gateway: ...", "authenticate: ...",
// a TLS settings error), or the session's cancellation ("context canceled") once an established
// session is over. Whatever the exit, an open connection is closed with 1000 "agent shutdown".
base::Error run(const base::ContextPtr& ctx, Config cfg);

}  // namespace kelto::transport
