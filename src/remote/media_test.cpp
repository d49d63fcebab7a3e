// Colour conversion, frame fitting, the Annex B helpers, the access-unit stream and the encoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "remote/au_stream.h"
#include "remote/convert.h"
#include "remote/encoder.h"
#include "support/temp_dir.h"

namespace kelto::remote {

namespace testing {

// The picture size an H.264 sequence parameter set announces (after cropping), read with the
// bitstream's own rules; the capture tests use it too.
struct PictureSize {
  int width = 0;
  int height = 0;
};

std::optional<PictureSize> spsPictureSize(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> rbsp;  // without emulation-prevention bytes
  for (std::size_t i = 0; i < nal.size(); ++i) {
    if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) continue;
    rbsp.push_back(nal[i]);
  }
  std::size_t bit = 8;  // past the NAL header
  bool overrun = false;
  auto u = [&](int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k, ++bit) {
      if (bit / 8 >= rbsp.size()) {
        overrun = true;
        return 0u;
      }
      v = (v << 1) | ((rbsp[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return v;
  };
  auto ue = [&] {
    int zeros = 0;
    while (!overrun && u(1) == 0 && zeros < 32) ++zeros;
    return (1u << zeros) - 1 + u(zeros);
  };
  const std::uint32_t profile = u(8);
  u(16);  // constraint flags, level
  ue();   // seq_parameter_set_id
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244) return std::nullopt;  // not baseline
  ue();  // log2_max_frame_num_minus4
  if (const std::uint32_t pocType = ue(); pocType == 0) {
    ue();
  } else if (pocType == 1) {
    return std::nullopt;
  }
  ue();    // max_num_ref_frames
  u(1);    // gaps_in_frame_num_value_allowed_flag
  const int mbWidth = static_cast<int>(ue()) + 1;
  const int mapHeight = static_cast<int>(ue()) + 1;
  const int frameMbsOnly = static_cast<int>(u(1));
  if (!frameMbsOnly) u(1);
  u(1);  // direct_8x8_inference_flag
  int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (u(1)) {
    cropLeft = static_cast<int>(ue());
    cropRight = static_cast<int>(ue());
    cropTop = static_cast<int>(ue());
    cropBottom = static_cast<int>(ue());
  }
  if (overrun) return std::nullopt;
  const int rowsPerMap = 2 - frameMbsOnly;
  return PictureSize{mbWidth * 16 - 2 * (cropLeft + cropRight),
                     mapHeight * 16 * rowsPerMap - 2 * rowsPerMap * (cropTop + cropBottom)};
}

}  // namespace testing

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kBlack{0, 0, 0}, kWhite{255, 255, 255}, kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};

void put(Frame& f, int x, int y, Rgb c, std::uint8_t alpha = 255) {
  std::uint8_t* p = f.row(y) + 4 * x;
  p[0] = c.r;
  p[1] = c.g;
  p[2] = c.b;
  p[3] = alpha;
}

struct I420 {
  std::vector<std::uint8_t> y, u, v;
  int width, height;
  I420(int w, int h) : y(w * h), u(w * h / 4), v(w * h / 4), width(w), height(h) {}
  I420Planes planes() { return {y.data(), width, u.data(), width / 2, v.data(), width / 2}; }
};

// A 2x2 block: top-left, top-right, bottom-left, bottom-right, with the four luma values and the
// chroma pair worked out by hand from the integer formulas.
struct BlockCase {
  const char* name;
  Rgb px[4];
  std::uint8_t y[4];
  std::uint8_t u, v;
};

// Per-pixel chroma terms ((...) >> 8, floored): red U -38 V 111, green U -74 V -94, blue U 111 V -18,
// white 0 0, (6,0,0) U -1 V 2. The block's mean truncates toward zero, so the two mixed blocks whose
// sums are negative and not multiples of four tell truncation from flooring.
const BlockCase kBlocks[] = {
    {"black", {kBlack, kBlack, kBlack, kBlack}, {16, 16, 16, 16}, 128, 128},
    {"white", {kWhite, kWhite, kWhite, kWhite}, {235, 235, 235, 235}, 128, 128},
    {"red", {kRed, kRed, kRed, kRed}, {81, 81, 81, 81}, 90, 239},
    {"green", {kGreen, kGreen, kGreen, kGreen}, {144, 144, 144, 144}, 54, 34},
    {"blue", {kBlue, kBlue, kBlue, kBlue}, {40, 40, 40, 40}, 239, 110},
    // U sum -38 - 74 + 111 + 0 = -1: mean 0 (flooring would give -1); V sum 111 - 94 - 18 + 0 = -1 likewise.
    {"red green blue white", {kRed, kGreen, kBlue, kWhite}, {81, 144, 40, 235}, 128, 128},
    // U sum -38 - 38 + 111 - 74 = -39: mean -9 (not -10); V sum 111 + 111 - 18 - 94 = 110: mean 27.
    {"red red blue green", {kRed, kRed, kBlue, kGreen}, {81, 81, 40, 144}, 119, 155},
    // U sum -3: mean 0, not -1; V sum 6: mean 1. Luma (66 * 6) >> 8 = 1.
    {"dark red and black", {{6, 0, 0}, {6, 0, 0}, {6, 0, 0}, kBlack}, {17, 17, 17, 16}, 128, 129},
};

TEST(ColourConversion, BlocksOfKnownColours) {
  for (const BlockCase& c : kBlocks) {
    SCOPED_TRACE(c.name);
    Frame f(2, 2);
    for (int i = 0; i < 4; ++i) put(f, i % 2, i / 2, c.px[i], static_cast<std::uint8_t>(i * 60));  // alpha ignored
    I420 out(2, 2);
    rgbaToI420(f, out.planes());
    EXPECT_EQ(std::vector<std::uint8_t>(c.y, c.y + 4), out.y);
    EXPECT_EQ(c.u, out.u[0]);
    EXPECT_EQ(c.v, out.v[0]);
  }
}

// The row kernels work in wide blocks with narrower tails; a row of 2 * (32 + 8 + 3) pixels passes
// through all of them, and every block position holds another of the cases above.
TEST(ColourConversion, WideRowsMatchEveryBlockPosition) {
  const int blocksWide = 43, blocksHigh = 3;
  const int n = static_cast<int>(std::size(kBlocks));
  Frame f(2 * blocksWide, 2 * blocksHigh);
  for (int by = 0; by < blocksHigh; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      const BlockCase& c = kBlocks[(bx + by) % n];
      for (int i = 0; i < 4; ++i) put(f, 2 * bx + i % 2, 2 * by + i / 2, c.px[i]);
    }
  }
  I420 out(f.width, f.height);
  rgbaToI420(f, out.planes());
  for (int by = 0; by < blocksHigh; ++by) {
    for (int bx = 0; bx < blocksWide; ++bx) {
      const BlockCase& c = kBlocks[(bx + by) % n];
      SCOPED_TRACE(::testing::Message() << "block " << bx << "," << by << " " << c.name);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(c.y[i], out.y[(2 * by + i / 2) * f.width + 2 * bx + i % 2]);
      ASSERT_EQ(c.u, out.u[by * blocksWide + bx]);
      ASSERT_EQ(c.v, out.v[by * blocksWide + bx]);
    }
  }
}

Frame numbered(int w, int h) {
  Frame f(w, h);
  for (std::size_t i = 0; i < f.rgba.size(); ++i) f.rgba[i] = static_cast<std::uint8_t>(i % 251 + 1);
  return f;
}

TEST(ToEncodable, SameSizeIsTheFrameItself) {
  Frame f = numbered(4, 2), scratch;
  EXPECT_EQ(&f, &toEncodable(f, 4, 2, scratch));
}

TEST(ToEncodable, LargerSourceIsCroppedOnTheRightAndBottom) {
  Frame src = numbered(5, 3), scratch;
  const Frame& out = toEncodable(src, 4, 2, scratch);
  ASSERT_EQ(4, out.width);
  ASSERT_EQ(2, out.height);
  ASSERT_EQ(4u * 4 * 2, out.rgba.size());
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(std::vector<std::uint8_t>(src.row(y), src.row(y) + 16), std::vector<std::uint8_t>(out.row(y), out.row(y) + 16));
  }
}

TEST(ToEncodable, SmallerSourceLeavesTransparentBlackEvenInAReusedScratch) {
  Frame scratch;
  Frame big = numbered(6, 4);
  toEncodable(big, 4, 4, scratch);  // scratch now full of non-zero bytes
  Frame small = numbered(2, 1);
  const Frame& out = toEncodable(small, 4, 4, scratch);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::uint8_t* p = out.row(y) + 4 * x;
      for (int k = 0; k < 4; ++k) {
        const std::uint8_t want = (y < 1 && x < 2) ? small.row(y)[4 * x + k] : 0;
        ASSERT_EQ(want, p[k]) << "pixel " << x << "," << y << " byte " << k;
      }
    }
  }
}

using Bytes = std::vector<std::uint8_t>;

TEST(SplitAnnexB, Cases) {
  struct Unit {
    std::size_t start, end;
    Bytes nal;
  };
  struct Case {
    const char* name;
    Bytes data;
    std::vector<Unit> want;
  };
  const Case cases[] = {
      {"four- then three-byte start code",
       {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB},
       {{0, 6, {0x67, 0xAA}}, {6, 11, {0x68, 0xBB}}}},
      {"no start code", {0, 0, 2, 0x67, 0, 0}, {}},
      {"a start code alone", {0, 0, 1}, {{0, 3, {}}}},
      {"bytes before the first start code belong to nothing", {9, 9, 0, 0, 1, 0x65}, {{2, 6, {0x65}}}},
      {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1}, {{0, 8, {0x41, 0, 0, 3, 1}}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = splitAnnexB(c.data);
    ASSERT_EQ(c.want.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.want[i].start, got[i].start);
      EXPECT_EQ(c.want[i].end, got[i].end);
      EXPECT_EQ(c.want[i].nal, Bytes(got[i].nal.begin(), got[i].nal.end()));
    }
  }
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(WithHeaders, KeyframeWithoutHeadersGetsTheLastOnesSeen) {
  const Bytes sps = {0, 0, 0, 1, 0x67, 1, 2}, pps = {0, 0, 0, 1, 0x68, 3}, idr = {0, 0, 1, 0x65, 9, 9},
              slice = {0, 0, 1, 0x41, 7}, sps2 = {0, 0, 0, 1, 0x67, 4, 5};
  HeaderCache cache;
  EXPECT_EQ(idr, cache.withHeaders(idr)) << "before any SPS the unit is left as it is";
  EXPECT_EQ(cat({sps, pps, idr}), cache.withHeaders(cat({sps, pps, idr})));
  EXPECT_EQ(cat({sps, pps, idr}), cache.withHeaders(idr));
  EXPECT_EQ(slice, cache.withHeaders(slice)) << "only keyframes get headers";
  EXPECT_EQ(cat({sps2, idr}), cache.withHeaders(cat({sps2, idr}))) << "a unit with its own SPS is left as it is";
  EXPECT_EQ(cat({sps2, pps, idr}), cache.withHeaders(idr)) << "the newest SPS is the one used";
}

// A stream's bytes in an in-memory file, read from its start.
base::UniqueFd streamOf(const Bytes& bytes) {
  base::UniqueFd fd(::memfd_create("au-stream", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd.get(), bytes.data(), bytes.size()));
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

struct ReadResult {
  std::vector<Bytes> units;
  std::optional<std::string> err;
};

ReadResult readAll(int fd) {
  ReadResult r;
  auto err = readAUs(fd, [&](std::span<const std::uint8_t> p) -> std::optional<base::Error> {
    r.units.emplace_back(p.begin(), p.end());
    return std::nullopt;
  }, "helper output");
  if (err) r.err = err->message();
  return r;
}

Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

TEST(AccessUnitStream, ReadCases) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
    std::optional<std::string> err;
  };
  const Case cases[] = {
      {"empty stream", {}, {}, std::nullopt},
      {"zero-length unit skipped", cat({be32(0), be32(3), {1, 2, 3}}), {{1, 2, 3}}, std::nullopt},
      {"end inside a length", {0, 0}, {}, "read helper output: unexpected EOF"},
      {"end inside a payload", cat({be32(2), {7, 7}, be32(10), {1, 2, 3, 4}}), {{7, 7}}, "read helper output: unexpected EOF"},
      {"length above the limit, with nothing after it", be32(kMaxAccessUnit + 1), {}, "access unit too large: 16777217 bytes"},
      {"largest length", be32(0xffffffff), {}, "access unit too large: 4294967295 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = streamOf(c.stream);
    ReadResult r = readAll(fd.get());
    EXPECT_EQ(c.units, r.units);
    EXPECT_EQ(c.err, r.err);
  }
}

TEST(AccessUnitStream, UnitOfTheLargestSizeIsAccepted) {
  Bytes payload(kMaxAccessUnit);
  for (std::size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<std::uint8_t>(i);
  auto fd = streamOf(cat({be32(kMaxAccessUnit), payload}));
  ReadResult r = readAll(fd.get());
  EXPECT_EQ(std::nullopt, r.err);
  ASSERT_EQ(1u, r.units.size());
  EXPECT_TRUE(r.units[0] == payload);
}

TEST(AccessUnitStream, UnitsRoundTripThroughAPipe) {
  int p[2];
  ASSERT_EQ(0, ::pipe2(p, O_CLOEXEC));
  base::UniqueFd readEnd(p[0]), writeEnd(p[1]);
  // Larger than a pipe's buffer, so the writer blocks and goes on in pieces.
  const std::vector<Bytes> units = {{1, 2, 3}, Bytes(300'000, 0x5a), {}, {9}};
  std::thread writer([&] {
    for (const Bytes& u : units) EXPECT_EQ(std::nullopt, writeAU(writeEnd.get(), u, "pipe"));
    writeEnd.reset();
  });
  ReadResult r = readAll(readEnd.get());
  writer.join();
  EXPECT_EQ(std::nullopt, r.err);
  EXPECT_EQ((std::vector<Bytes>{units[0], units[1], units[3]}), r.units);
}

TEST(AccessUnitStream, ErrorsNameTheStream) {
  base::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto err = writeAU(readOnly.get(), Bytes{1}, "helper input");
  ASSERT_TRUE(err);
  EXPECT_EQ("write helper input: bad file descriptor", err->message());

  auto fd = streamOf(cat({be32(1), {1}, be32(1), {2}}));
  int calls = 0;
  auto handlerErr = readAUs(fd.get(), [&](std::span<const std::uint8_t>) -> std::optional<base::Error> {
    ++calls;
    return base::Error("handler refused");
  }, "s");
  ASSERT_TRUE(handlerErr);
  EXPECT_EQ("handler refused", handlerErr->message());
  EXPECT_EQ(1, calls) << "the handler's error ends the read";
}

TEST(Encoder, RefusesSizesItCannotEncode) {
  struct Case {
    int w, h;
    const char* err;
  };
  const Case cases[] = {
      {0, 480, "invalid encoder dimensions 0x480"},
      {640, -2, "invalid encoder dimensions 640x-2"},
      {641, 480, "encoder dimensions must be even for 4:2:0 (641x480)"},
      {640, 479, "encoder dimensions must be even for 4:2:0 (640x479)"},
  };
  for (const Case& c : cases) {
    auto enc = newEncoder(c.w, c.h, 30);
    ASSERT_FALSE(enc);
    EXPECT_EQ(c.err, enc.error().message());
  }
  auto enc = newEncoder(64, 48, 30);
  ASSERT_TRUE(enc) << enc.error().message();
  auto unit = (*enc)->encode(Frame(64, 50));
  ASSERT_FALSE(unit);
  EXPECT_EQ("frame 64x50 does not match encoder 64x48", unit.error().message());
}

// NAL unit types of a unit, in order.
std::vector<int> nalTypes(const Bytes& unit) {
  std::vector<int> types;
  for (const NalUnit& n : splitAnnexB(unit)) {
    if (!n.nal.empty()) types.push_back(n.nal[0] & 0x1f);
  }
  return types;
}

bool isKeyframe(const Bytes& unit) {
  for (int t : nalTypes(unit)) {
    if (t == 5) return true;
  }
  return false;
}

// A picture that moves from one to the next, so that none is skipped as a copy of the last.
Frame movingPicture(int w, int h, int n) {
  Frame f(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      put(f, x, y, {static_cast<std::uint8_t>(x * 4 + n * 7), static_cast<std::uint8_t>(y * 5), static_cast<std::uint8_t>(n * 3)});
    }
  }
  return f;
}

TEST(Encoder, KeyframesComeFirstEveryThirtyPicturesAndOnRequest) {
  auto enc = newEncoder(64, 48, 30);
  ASSERT_TRUE(enc) << enc.error().message();
  std::vector<int> keyframes;
  for (int i = 0; i < 75; ++i) {
    if (i == 40) (*enc)->requestKeyframe();
    auto unit = (*enc)->encode(movingPicture(64, 48, i));
    ASSERT_TRUE(unit) << unit.error().message();
    ASSERT_FALSE(unit->empty()) << "zero latency: every picture comes out at once (" << i << ")";
    if (isKeyframe(*unit)) {
      keyframes.push_back(i);
      auto types = nalTypes(*unit);
      auto sps = std::find(types.begin(), types.end(), 7), pps = std::find(types.begin(), types.end(), 8);
      EXPECT_TRUE(sps != types.end() && pps != types.end() && sps < pps) << "keyframe " << i << " carries SPS then PPS";
    }
    if (i == 0) {
      auto first = splitAnnexB(*unit);
      auto sps = std::find_if(first.begin(), first.end(), [](const NalUnit& n) { return (n.nal[0] & 0x1f) == 7; });
      ASSERT_NE(first.end(), sps);
      auto size = testing::spsPictureSize(sps->nal);
      ASSERT_TRUE(size);
      EXPECT_EQ(64, size->width);
      EXPECT_EQ(48, size->height);
    }
  }
  // The interval counts again from the requested keyframe.
  EXPECT_EQ((std::vector<int>{0, 30, 40, 70}), keyframes);
}

TEST(Encoder, StreamDecodesToThePicture) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  kelto::testing::TempDir dir;
  // Four flat quadrants: red, green, blue, white.
  const int w = 64, h = 48;
  Frame f(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) put(f, x, y, y < h / 2 ? (x < w / 2 ? kRed : kGreen) : (x < w / 2 ? kBlue : kWhite));
  }
  auto enc = newEncoder(w, h, 30);
  ASSERT_TRUE(enc);
  {
    std::ofstream out(dir.path("in.h264"), std::ios::binary);
    for (int i = 0; i < 3; ++i) {
      auto unit = (*enc)->encode(f);
      ASSERT_TRUE(unit);
      out.write(reinterpret_cast<const char*>(unit->data()), static_cast<std::streamsize>(unit->size()));
    }
  }
  const std::string cmd = "timeout 60 ffmpeg -nostdin -v error -y -f h264 -i " + dir.path("in.h264") +
                          " -f rawvideo -pix_fmt rgb24 " + dir.path("out.rgb");
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::ifstream in(dir.path("out.rgb"), std::ios::binary);
  Bytes rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(static_cast<std::size_t>(3 * w * h * 3), rgb.size()) << "three pictures of 64x48";
  struct Probe {
    int x, y;
    Rgb want;
  };
  for (const Probe& p : {Probe{10, 10, kRed}, Probe{50, 10, kGreen}, Probe{10, 40, kBlue}, Probe{50, 40, kWhite}}) {
    const std::uint8_t* got = rgb.data() + 2 * w * h * 3 + (p.y * w + p.x) * 3;  // the last picture
    EXPECT_NEAR(p.want.r, got[0], 12) << p.x << "," << p.y;
    EXPECT_NEAR(p.want.g, got[1], 12) << p.x << "," << p.y;
    EXPECT_NEAR(p.want.b, got[2], 12) << p.x << "," << p.y;
  }
}

}  // namespace
}  // namespace kelto::remote
