// The capture and encode loop: thirty times a second, capture the screen, fit and encode the frame,
// and hand the access unit to a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"

namespace kelto::remote {

inline constexpr std::int64_t kFramePeriodNs = 33'333'333;

using UnitSink = std::function<std::optional<base::Error>(std::span<const std::uint8_t> unit)>;

// Runs until ctx ends (returning its error) or encoding or the sink fails. keyframeWanted, when set,
// is polled before each picture: true makes the next picture a keyframe.
base::Error captureEncodeLoop(const base::ContextPtr& ctx, const UnitSink& sink,
                              const std::function<bool()>& keyframeWanted = {});

}  // namespace kelto::remote
