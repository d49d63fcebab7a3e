// Where a session's video goes: one H.264 access unit per sample.
//
// THREAD-SAFETY: writeSample is called from the session's stream task only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace kelto::remote {

class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual std::optional<base::Error> writeSample(std::span<const std::uint8_t> unit,
                                                 std::chrono::nanoseconds duration) = 0;
  // True once since the last call when the viewer asked for a keyframe.
  virtual bool takeKeyframeRequest() = 0;
};

}  // namespace kelto::remote
