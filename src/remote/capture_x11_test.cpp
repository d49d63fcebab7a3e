// Capture, the probe modes and the capture-and-encode loop against a real Xvfb.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/capture.h"
#include "remote/capture_loop.h"
#include "remote/encoder.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>

namespace kelto::remote {

namespace testing {
// From media_test.cpp: the picture size an SPS announces.
struct PictureSize {
  int width = 0;
  int height = 0;
};
std::optional<PictureSize> spsPictureSize(std::span<const std::uint8_t> nal);
}  // namespace testing

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A second client that draws on the root window, as any application would.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // rgb as 0xRRGGBB, the pixel value of Xvfb's 24-bit TrueColor visual.
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    Window root = DefaultRootWindow(dpy_);
    GC gc = XCreateGC(dpy_, root, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
  return os << "(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}
Rgba pixel(const Frame& f, int x, int y) {
  const std::uint8_t* p = f.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// A screen of w x h with DISPLAY pointing at it for the test.
struct Screen {
  kelto::testing::Xvfb xvfb;
  std::optional<ScopedEnv> display;
  Screen(int w, int h) : xvfb(w, h) {
    if (!xvfb.display().empty()) display.emplace("DISPLAY", xvfb.display());
  }
};

#define REQUIRE_SCREEN(s) \
  if ((s).xvfb.display().empty()) GTEST_FAIL() << "Xvfb: " << (s).xvfb.why()

class CapturePath : public ::testing::TestWithParam<bool> {};  // true: MIT-SHM allowed

TEST_P(CapturePath, BoundsAndDrawnColoursWithOpaqueAlpha) {
  Screen screen(320, 240);
  REQUIRE_SCREEN(screen);
  ScopedEnv noShm("KELTO_CAPTURE_NO_SHM", GetParam() ? std::nullopt : std::optional<std::string>("1"));
  Painter painter(screen.xvfb.display());
  ASSERT_TRUE(painter.ok());
  painter.fill(10, 20, 30, 40, 0xff0000);
  painter.fill(300, 200, 20, 40, 0x00ff80);

  ::testing::internal::CaptureStderr();
  auto capturer = newCapturer();
  const Rect bounds = capturer->bounds();
  EXPECT_EQ("(0,0)-(320,240)", bounds.text());
  auto frame = capturer->capture();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(frame) << frame.error().message();
  ASSERT_EQ(320, (*frame)->width);
  ASSERT_EQ(240, (*frame)->height);
  EXPECT_EQ((Rgba{255, 0, 0, 255}), pixel(**frame, 15, 25));
  EXPECT_EQ((Rgba{255, 0, 0, 255}), pixel(**frame, 39, 59));
  EXPECT_EQ((Rgba{0, 255, 128, 255}), pixel(**frame, 319, 239)) << "the last pixel of the last row";
  for (int i = 0; i < 320 * 240; ++i) ASSERT_EQ(255, (*frame)->rgba[4 * i + 3]) << "alpha of pixel " << i;
  if (GetParam()) {
    EXPECT_NE(std::string::npos, log.find("capture: MIT-SHM capture active")) << log;
    EXPECT_NE(std::string::npos, log.find("capture: MIT-SHM delivering frames (320x240)")) << log;
  } else {
    EXPECT_NE(std::string::npos,
              log.find("capture: MIT-SHM unavailable (disabled by KELTO_CAPTURE_NO_SHM=1), using XGetImage fallback"))
        << log;
  }

  // A change shows up in the very next capture.
  painter.fill(10, 20, 30, 40, 0x0000ff);
  frame = capturer->capture();
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ((Rgba{0, 0, 255, 255}), pixel(**frame, 15, 25));
}

TEST_P(CapturePath, DisplayThatGoesAwayGivesErrorsNotAnEnd) {
  auto screen = std::make_unique<Screen>(160, 120);
  REQUIRE_SCREEN(*screen);
  ScopedEnv noShm("KELTO_CAPTURE_NO_SHM", GetParam() ? std::nullopt : std::optional<std::string>("1"));
  const std::string name = screen->xvfb.display();
  auto capturer = newCapturer();
  ASSERT_TRUE(capturer->capture());
  screen.reset();
  ScopedEnv keep("DISPLAY", name);  // the screen put the old value back; the capturer looks again

  ::testing::internal::CaptureStderr();
  auto lost = capturer->capture();
  auto after = capturer->capture();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost);
  EXPECT_EQ("capture display \"" + name + "\": connection lost", lost.error().message());
  ASSERT_FALSE(after);
  EXPECT_EQ("open display \"" + name + "\": cannot connect", after.error().message());
  EXPECT_NE(std::string::npos, log.find("capture: connection to display \"" + name + "\" lost")) << log;
  EXPECT_EQ(0, capturer->bounds().width());
}

INSTANTIATE_TEST_SUITE_P(X11, CapturePath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "PlainGetImage"; });

TEST(Capture, UnchangedScreenGivesTheHeldBufferAfterTheWait) {
  Screen screen(160, 120);
  REQUIRE_SCREEN(screen);
  Painter painter(screen.xvfb.display());
  painter.fill(0, 0, 160, 120, 0x336699);
  auto capturer = newCapturer();
  auto first = capturer->capture();
  ASSERT_TRUE(first) << first.error().message();
  const std::vector<std::uint8_t> before = (*first)->rgba;

  const auto start = std::chrono::steady_clock::now();
  auto again = capturer->capture();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*first, *again) << "the same buffer";
  EXPECT_TRUE(before == (*again)->rgba);
  EXPECT_GE(waited, std::chrono::milliseconds(90)) << "it waited for a change first";

  painter.fill(5, 5, 10, 10, 0xffffff);
  auto changed = capturer->capture();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*first, *changed);
  EXPECT_EQ((Rgba{255, 255, 255, 255}), pixel(**changed, 6, 6));
  EXPECT_EQ((Rgba{0x33, 0x66, 0x99, 255}), pixel(**changed, 20, 20));
}

// RGBA pixels of a PNG file, read back with libpng.
struct Png {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<Png> readPng(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Png png{static_cast<int>(image.width), static_cast<int>(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, png.rgba.data(), 0, nullptr)) return std::nullopt;
  return png;
}

TEST(CaptureProbe, WritesTheScreenAsPng) {
  Screen screen(200, 100);
  REQUIRE_SCREEN(screen);
  Painter painter(screen.xvfb.display());
  painter.fill(50, 40, 10, 10, 0x12ab34);
  kelto::testing::TempDir dir;
  const std::string stale(5000, 'x');
  {
    std::FILE* f = std::fopen(dir.path("one.png").c_str(), "w");  // longer than the image: truncated
    std::fwrite(stale.data(), 1, stale.size(), f);
    std::fclose(f);
  }
  ::testing::internal::CaptureStdout();
  auto one = captureProbe(dir.path("one.png"));
  auto loop = captureProbeLoop(dir.path("loop.png"), 3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(loop) << loop.error().message();
  EXPECT_EQ("capture-probe: bounds = (0,0)-(200,100)\ncapture-probe-loop: bounds = (0,0)-(200,100), frames = 3\n", out);
  for (const char* file : {"one.png", "loop.png"}) {
    SCOPED_TRACE(file);
    auto png = readPng(dir.path(file));
    ASSERT_TRUE(png);
    EXPECT_EQ(200, png->width);
    EXPECT_EQ(100, png->height);
    const std::uint8_t* p = png->rgba.data() + (45 * 200 + 55) * 4;
    EXPECT_EQ((Rgba{0x12, 0xab, 0x34, 255}), (Rgba{p[0], p[1], p[2], p[3]}));
  }
  const mode_t umask = ::umask(0);
  ::umask(umask);
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir.path("loop.png").c_str(), &st));
  EXPECT_EQ(0666 & ~umask, st.st_mode & 0777);
}

TEST(CaptureProbe, LoopWithoutADisplayReportsEveryAttemptAndWritesNothing) {
  ScopedEnv display("DISPLAY", ":64999");
  kelto::testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  auto result = captureProbeLoop(dir.path("none.png"), 3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result);
  EXPECT_EQ("no frame captured", result.error().message());
  const std::string attempt = ": open display \":64999\": cannot connect\n";
  EXPECT_EQ("capture-probe-loop: bounds = (0,0)-(0,0), frames = 3\nframe 0" + attempt + "frame 1" + attempt + "frame 2" +
                attempt,
            out);
  EXPECT_FALSE(std::filesystem::exists(dir.path("none.png")));
}

// Runs the loop on the current DISPLAY until it has handed over count units (or failed, or 30 s).
struct LoopRun {
  std::vector<std::vector<std::uint8_t>> units;
  std::string err;
  int keyframePolls = 0;
};
LoopRun runLoop(std::size_t count, int keyframeAtPoll = -1) {
  LoopRun run;
  auto ctx = base::Context::background()->withTimeout(std::chrono::seconds(30));
  base::Error err = captureEncodeLoop(
      ctx,
      [&](std::span<const std::uint8_t> unit) -> std::optional<base::Error> {
        run.units.emplace_back(unit.begin(), unit.end());
        if (run.units.size() == count) ctx->cancel();
        return std::nullopt;
      },
      [&] { return run.keyframePolls++ == keyframeAtPoll; });
  run.err = err.message();
  return run;
}

std::vector<int> nalTypes(const std::vector<std::uint8_t>& unit) {
  std::vector<int> types;
  for (const NalUnit& n : splitAnnexB(unit)) {
    if (!n.nal.empty()) types.push_back(n.nal[0] & 0x1f);
  }
  return types;
}
bool has(const std::vector<int>& types, int t) { return std::find(types.begin(), types.end(), t) != types.end(); }

TEST(CaptureEncodeLoop, EncodesTheScreenUntilCancelled) {
  Screen screen(320, 240);
  REQUIRE_SCREEN(screen);
  ::testing::internal::CaptureStderr();
  LoopRun run = runLoop(4, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("context canceled", run.err);
  ASSERT_EQ(4u, run.units.size());
  EXPECT_NE(std::string::npos, log.find("kelto-agent: capture loop started (320x240 @ 30 fps)")) << log;
  const auto first = nalTypes(run.units[0]);
  EXPECT_TRUE(has(first, 7) && has(first, 8) && has(first, 5)) << "the first unit is a keyframe with SPS and PPS";
  EXPECT_FALSE(has(nalTypes(run.units[1]), 5));
  EXPECT_TRUE(has(nalTypes(run.units[2]), 5)) << "asked for before the third picture";
  EXPECT_EQ(4, run.keyframePolls) << "polled once before each picture";
}

TEST(CaptureEncodeLoop, FailedCapturesAreLoggedOnceInFiveSecondsAndTheLoopGoesOn) {
  auto screen = std::make_unique<Screen>(160, 120);
  REQUIRE_SCREEN(*screen);
  const std::string name = screen->xvfb.display();
  std::optional<ScopedEnv> keep;
  int units = 0;
  auto ctx = base::Context::background()->withTimeout(std::chrono::milliseconds(1500));
  ::testing::internal::CaptureStderr();
  base::Error err = captureEncodeLoop(ctx, [&](std::span<const std::uint8_t>) -> std::optional<base::Error> {
    if (++units == 1) {
      screen.reset();  // the X server goes away under the running loop
      keep.emplace("DISPLAY", name);
    }
    return std::nullopt;
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ("context deadline exceeded", err.message());
  // Usually no unit follows; a test running beside this one may start a server of its own on the
  // freed display number, and the loop then streams from that.
  EXPECT_GE(units, 1);
  const std::string line = "kelto-agent: capture failed: capture display \"" + name + "\": connection lost";
  EXPECT_NE(std::string::npos, log.find(line)) << log;
  EXPECT_EQ(std::string::npos, log.find("kelto-agent: capture failed: open display")) << "about 40 more failures, none logged\n"
                                                                                    << log;
}

TEST(CaptureEncodeLoop, OddScreenLosesItsLastColumnAndRow) {
  struct Case {
    int w, h, wantW, wantH;
  };
  for (const Case c : {Case{1365, 767, 1364, 766}, Case{1366, 768, 1366, 768}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    Screen screen(c.w, c.h);
    REQUIRE_SCREEN(screen);
    LoopRun run = runLoop(1);
    ASSERT_EQ(1u, run.units.size()) << run.err;
    bool sawSps = false;
    for (const NalUnit& n : splitAnnexB(run.units[0])) {
      if ((n.nal[0] & 0x1f) != 7) continue;
      auto size = testing::spsPictureSize(n.nal);
      ASSERT_TRUE(size);
      EXPECT_EQ(c.wantW, size->width);
      EXPECT_EQ(c.wantH, size->height);
      sawSps = true;
    }
    EXPECT_TRUE(sawSps);
  }
}

TEST(CaptureEncodeLoop, NoUsableScreen) {
  {
    ScopedEnv display("DISPLAY", ":64999");
    EXPECT_EQ("no capturable display (0x0)", runLoop(1).err);
  }
  Screen tiny(1, 1);
  REQUIRE_SCREEN(tiny);
  EXPECT_EQ("no capturable display (0x0)", runLoop(1).err);
}

}  // namespace
}  // namespace kelto::remote
