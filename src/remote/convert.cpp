#include "remote/convert.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kelto::remote {

const Frame& toEncodable(const Frame& frame, int width, int height, Frame& scratch) {
  if (frame.width == width && frame.height == height) return frame;
  // The scratch frame is reused from picture to picture: an odd-sized screen needs this on every one.
  if (scratch.width != width || scratch.height != height) scratch = Frame(width, height);
  const int copyW = std::clamp(frame.width, 0, width);
  const int copyH = std::clamp(frame.height, 0, height);
  const std::size_t copyBytes = static_cast<std::size_t>(copyW) * 4;
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* dst = scratch.row(y);
    if (y < copyH) {
      std::memcpy(dst, frame.row(y), copyBytes);
      std::memset(dst + copyBytes, 0, rowBytes - copyBytes);
    } else {
      std::memset(dst, 0, rowBytes);
    }
  }
  return scratch;
}

namespace {

// The kernels work on fixed blocks of pixels so that GCC's cheapest vectoriser (the one -O2 runs)
// takes them: it only vectorises loops whose trip count it knows divides evenly, and only once the
// block is inlined into the row loop. Each pixel is read as one little-endian word (red in the low
// byte), which vectorises as plain loads where byte-wise reads with a stride of four do not. The
// AVX2 clone doubles the width where the processor has it; every other x86-64 gets the SSE2 one.
constexpr int kBlock = 32;

// Not under ThreadSanitizer: it instruments the clones' resolver, which the dynamic loader runs before
// the sanitizer's runtime is set up, and the program dies at load. Not on Windows either, whose
// executables have no indirect functions to pick a clone at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
#define KELTO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELTO_VECTOR_CLONES
#endif

inline std::uint32_t pixelAt(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline int red(std::uint32_t p) { return static_cast<int>(p & 0xff); }
inline int green(std::uint32_t p) { return static_cast<int>((p >> 8) & 0xff); }
inline int blue(std::uint32_t p) { return static_cast<int>((p >> 16) & 0xff); }

inline int lumaOf(std::uint32_t p) { return ((66 * red(p) + 129 * green(p) + 25 * blue(p)) >> 8) + 16; }
// >> on a negative int is an arithmetic shift (toward minus infinity), as C++20 defines it.
inline int blueDiffOf(std::uint32_t p) { return (-38 * red(p) - 74 * green(p) + 112 * blue(p)) >> 8; }
inline int redDiffOf(std::uint32_t p) { return (112 * red(p) - 94 * green(p) - 18 * blue(p)) >> 8; }
// The mean of four such values truncates toward zero, as integer division does, not toward minus
// infinity as a shift would: a sum of -3 gives 0, -5 gives -1.
inline int meanOf4(int sum) { return (sum + ((sum >> 31) & 3)) >> 2; }

template <int N>
[[gnu::always_inline]] inline void lumaPixels(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst) {
  for (int i = 0; i < N; ++i) dst[i] = static_cast<std::uint8_t>(lumaOf(pixelAt(src + 4 * i)));
}

template <int N>
[[gnu::always_inline]] inline void chromaPixels(const std::uint8_t* __restrict top,
                                                const std::uint8_t* __restrict bottom, std::uint8_t* __restrict u,
                                                std::uint8_t* __restrict v) {
  for (int i = 0; i < N; ++i) {
    const std::uint32_t a0 = pixelAt(top + 8 * i), a1 = pixelAt(top + 8 * i + 4);
    const std::uint32_t b0 = pixelAt(bottom + 8 * i), b1 = pixelAt(bottom + 8 * i + 4);
    u[i] = static_cast<std::uint8_t>(meanOf4(blueDiffOf(a0) + blueDiffOf(a1) + blueDiffOf(b0) + blueDiffOf(b1)) + 128);
    v[i] = static_cast<std::uint8_t>(meanOf4(redDiffOf(a0) + redDiffOf(a1) + redDiffOf(b0) + redDiffOf(b1)) + 128);
  }
}

KELTO_VECTOR_CLONES
void lumaRow(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, int width) {
  int x = 0;
  for (; x + kBlock <= width; x += kBlock) lumaPixels<kBlock>(src + 4 * x, dst + x);
  for (; x + 8 <= width; x += 8) lumaPixels<8>(src + 4 * x, dst + x);
  for (; x < width; ++x) lumaPixels<1>(src + 4 * x, dst + x);
}

KELTO_VECTOR_CLONES
void chromaRow(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint8_t* __restrict u,
               std::uint8_t* __restrict v, int chromaWidth) {
  int x = 0;
  for (; x + kBlock <= chromaWidth; x += kBlock) chromaPixels<kBlock>(top + 8 * x, bottom + 8 * x, u + x, v + x);
  for (; x + 8 <= chromaWidth; x += 8) chromaPixels<8>(top + 8 * x, bottom + 8 * x, u + x, v + x);
  for (; x < chromaWidth; ++x) chromaPixels<1>(top + 8 * x, bottom + 8 * x, u + x, v + x);
}

}  // namespace

void rgbaToI420(const Frame& frame, const I420Planes& out) {
  const int w = frame.width;
  const int h = frame.height;
  for (int y = 0; y + 1 < h; y += 2) {
    const std::uint8_t* top = frame.row(y);
    const std::uint8_t* bottom = frame.row(y + 1);
    lumaRow(top, out.y + static_cast<std::ptrdiff_t>(y) * out.yStride, w);
    lumaRow(bottom, out.y + static_cast<std::ptrdiff_t>(y + 1) * out.yStride, w);
    const int cy = y / 2;
    chromaRow(top, bottom, out.u + static_cast<std::ptrdiff_t>(cy) * out.uStride,
              out.v + static_cast<std::ptrdiff_t>(cy) * out.vStride, w / 2);
  }
}

}  // namespace kelto::remote
