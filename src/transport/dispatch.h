// Routing of inbound frames to the session's capabilities, in arrival order on the dispatcher's
// thread; jobs, listings and reads get a thread of their own.
#pragma once

#include <memory>

#include "base/context.h"
#include "transport/capabilities.h"
#include "transport/frames.h"
#include "transport/outbound.h"

namespace kelto::transport {

struct DispatchTarget {
  const Config& cfg;
  const base::ContextPtr& sessionCtx;
  const std::shared_ptr<Outbound>& out;
};

// Acts on one frame; an unknown type, or a frame whose capability is not configured, is dropped.
void dispatch(const InboundFrame& f, const DispatchTarget& to);

}  // namespace kelto::transport
