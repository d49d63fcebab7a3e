// H.264 encoding with libx264 (ultrafast, zero latency, baseline) and the Annex B helpers around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "remote/frame.h"

namespace kelto::remote {

// One NAL unit in an Annex B byte stream: start is its start code's offset, end the next start
// code's (or the data's end), nal the bytes after the start code up to end.
struct NalUnit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::span<const std::uint8_t> nal;
};

std::vector<NalUnit> splitAnnexB(std::span<const std::uint8_t> data);

// Remembers the last SPS and PPS seen and puts them in front of a keyframe that comes without them.
class HeaderCache {
 public:
  std::vector<std::uint8_t> withHeaders(std::vector<std::uint8_t> unit);

 private:
  std::vector<std::uint8_t> sps_;
  std::vector<std::uint8_t> pps_;
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // One access unit in Annex B form, empty when the encoder produced nothing for this picture.
  virtual base::Result<std::vector<std::uint8_t>> encode(const Frame& frame) = 0;
  // Makes the next picture a keyframe (a viewer asked for one).
  virtual void requestKeyframe() = 0;
};

base::Result<std::unique_ptr<Encoder>> newEncoder(int width, int height, int fps);

}  // namespace kelto::remote
