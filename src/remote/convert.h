// Fitting captured frames to the encoder's size and converting RGBA to I420 (BT.601, limited range).
#pragma once

#include <cstdint>

#include "remote/frame.h"

namespace kelto::remote {

// The frame itself when it is exactly width x height; otherwise a new frame of that size holding the
// overlapping part of frame aligned at the top-left corner, the rest transparent black. scratch holds
// the new frame, so the result lives as long as the frame or scratch.
const Frame& toEncodable(const Frame& frame, int width, int height, Frame& scratch);

struct I420Planes {
  std::uint8_t* y;
  int yStride;
  std::uint8_t* u;
  int uStride;
  std::uint8_t* v;
  int vStride;
};

// Converts a frame of even width and height: luma ((66R + 129G + 25B) >> 8) + 16 per pixel; per 2x2
// block, U the mean of ((-38R - 74G + 112B) >> 8) plus 128, V the mean of ((112R - 94G - 18B) >> 8)
// plus 128. Alpha is ignored.
void rgbaToI420(const Frame& frame, const I420Planes& out);

}  // namespace kelto::remote
