// A captured screen image: RGBA, four bytes per pixel (red, green, blue, alpha), rows top to bottom,
// each row exactly 4 * width bytes, the rectangle starting at (0, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelto::remote {

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // 4 * width * height bytes

  Frame() = default;
  Frame(int w, int h) : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4, 0) {}
  std::uint8_t* row(int y) { return rgba.data() + static_cast<std::size_t>(y) * width * 4; }
  const std::uint8_t* row(int y) const { return rgba.data() + static_cast<std::size_t>(y) * width * 4; }
};

}  // namespace kelto::remote
