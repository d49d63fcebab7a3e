#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <sys/stat.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "remote/capture.h"
#include "remote/remote_windows.h"
#include "remote/test_window_windows.h"

namespace kelto::remote {
namespace {

using testing::countOf;
using testing::eventually;
using testing::LogFile;
using testing::readText;
using testing::TempFolder;
using testing::TestWindow;

constexpr RECT kWindowAt{120, 80, 360, 260};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

Rgb pixel(const std::uint8_t* rgba, int width, int x, int y) {
  const std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2]};
}

Rgb centreOf(const Frame& f) {
  return pixel(f.rgba.data(), f.width, (kWindowAt.left + kWindowAt.right) / 2, (kWindowAt.top + kWindowAt.bottom) / 2);
}

// Runs fn on a thread of its own: a thread that attaches to the input desktop must own no window.
template <class Fn>
void onFreshThread(Fn fn) {
  std::thread(fn).join();
}

// Waits until the screen shows the window: the system maps and paints it on its own time.
bool showing(Rgb colour) {
  return eventually([&] {
    auto f = grabFrame();
    return f && f->width >= kWindowAt.right && f->height >= kWindowAt.bottom && centreOf(*f) == colour;
  });
}

// The standard output's lines for as long as this lives go to a file.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::_dup(1);
    int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    ::_dup2(fd, 1);
    ::_close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::_dup2(saved_, 1);
    ::_close(saved_);
  }

 private:
  int saved_ = -1;
};

struct Decoded {
  bool png = false;
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// Reads a PNG back through the system's decoder, as any viewer of the probe's file would.
Decoded decodePng(const std::string& path) {
  Decoded out;
  HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    ComRef<IWICImagingFactory> factory;
    ComRef<IWICBitmapDecoder> decoder;
    ComRef<IWICBitmapFrameDecode> frame;
    ComRef<IWICBitmapSource> converted;
    GUID container{};
    auto wide = base::widen(path);
    UINT w = 0, h = 0;
    if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                     factory.putVoid())) &&
        SUCCEEDED(factory->CreateDecoderFromFilename(wide->c_str(), nullptr, GENERIC_READ,
                                                     WICDecodeMetadataCacheOnDemand, decoder.put())) &&
        SUCCEEDED(decoder->GetContainerFormat(&container)) && SUCCEEDED(decoder->GetFrame(0, frame.put())) &&
        SUCCEEDED(::WICConvertBitmapSource(GUID_WICPixelFormat32bppRGBA, frame.get(), converted.put())) &&
        SUCCEEDED(converted->GetSize(&w, &h))) {
      out.png = IsEqualGUID(container, GUID_ContainerFormatPng);
      out.width = static_cast<int>(w);
      out.height = static_cast<int>(h);
      out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
      if (FAILED(converted->CopyPixels(nullptr, w * 4, static_cast<UINT>(out.rgba.size()), out.rgba.data()))) {
        out.rgba.clear();
      }
    }
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  return out;
}

TEST(GdiCapture, SeesAWindowInItsOwnColourAndEveryPixelIsOpaque) {
  // Red and blue differ in every colour, so a swapped channel order shows.
  for (COLORREF colour : {RGB(220, 30, 40), RGB(20, 180, 240)}) {
    TestWindow window(kWindowAt, colour);
    const Rgb want{GetRValue(colour), GetGValue(colour), GetBValue(colour)};
    ASSERT_TRUE(showing(want)) << "the window never showed in its colour";
    auto frame = grabFrame();
    ASSERT_TRUE(frame) << frame.error().message();
    const Rect bounds = grabBounds();
    EXPECT_EQ(frame->width, bounds.width());
    EXPECT_EQ(frame->height, bounds.height());
    ASSERT_EQ(frame->rgba.size(), static_cast<std::size_t>(frame->width) * frame->height * 4);
    bool opaque = true;
    for (std::size_t i = 3; i < frame->rgba.size(); i += 4) opaque = opaque && frame->rgba[i] == 255;
    EXPECT_TRUE(opaque);
    // The window's corners are in, the pixels just outside are not part of it.
    EXPECT_EQ(pixel(frame->rgba.data(), frame->width, kWindowAt.left, kWindowAt.top), want);
    EXPECT_EQ(pixel(frame->rgba.data(), frame->width, kWindowAt.right - 1, kWindowAt.bottom - 1), want);
    EXPECT_NE(pixel(frame->rgba.data(), frame->width, kWindowAt.right, kWindowAt.bottom), want);
  }
}

// Whether duplication is there or not, the capturer decides once and says so once, attaches its
// thread to the input desktop once, and delivers the screen.
TEST(Capturer, DecidesOnDuplicationOnceAndAttachesToTheInputDesktopOnce) {
  TempFolder dir;
  TestWindow window(kWindowAt, RGB(200, 100, 10));
  const Rgb want{200, 100, 10};
  ASSERT_TRUE(showing(want));
  std::string log;
  Rect bounds;
  std::vector<Rgb> seen;
  {
    LogFile logFile(dir.path("log.txt"));
    onFreshThread([&] {
      auto capturer = newCapturer();
      bounds = capturer->bounds();
      for (int i = 0; i < 3; ++i) {
        auto frame = capturer->capture();
        ASSERT_TRUE(frame) << frame.error().message();
        ASSERT_EQ((*frame)->width, bounds.width());
        ASSERT_EQ((*frame)->height, bounds.height());
        seen.push_back(centreOf(**frame));
      }
    });
    log = logFile.text();
  }
  const int unavailable = countOf(log, "capture: DXGI unavailable (");
  const int active = countOf(log, "capture: DXGI Desktop Duplication active");
  EXPECT_EQ(unavailable + active, 1) << log;
  if (unavailable == 1) {
    EXPECT_EQ(countOf(log, "), using GDI fallback"), 1) << log;
    EXPECT_EQ(bounds.text(), grabBounds().text());
    std::printf("duplication is unavailable here: %s", log.substr(log.find("capture: DXGI")).c_str());
  }
  EXPECT_EQ(countOf(log, "kelto-agent: capture attached to desktop \""), 1) << log;
  EXPECT_EQ(countOf(log, "kelto-agent: capture attached to desktop \"Default\""), 1) << log;
  EXPECT_EQ(seen, std::vector<Rgb>(3, want));
}

TEST(CaptureProbe, WritesTheScreenAsAPngThatDecodes) {
  TempFolder dir;
  TestWindow window(kWindowAt, RGB(30, 160, 90));
  const Rgb want{30, 160, 90};
  ASSERT_TRUE(showing(want));
  const Rect screen = grabBounds();
  struct Case {
    const char* name;
    std::function<base::Result<void>(const std::string&)> run;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"probe", [](const std::string& p) { return captureProbe(p); },
       "capture-probe: bounds = " + screen.text() + "\n"},
      {"loop", [](const std::string& p) { return captureProbeLoop(p, 3); },
       "capture-probe-loop: bounds = " + screen.text() + ", frames = 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string png = dir.path(std::string(c.name) + ".png");
    base::Result<void> result;
    {
      LogFile quiet(dir.path(std::string(c.name) + ".log"));
      StdoutToFile out(dir.path(std::string(c.name) + ".out"));
      onFreshThread([&] { result = c.run(png); });
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(readText(dir.path(std::string(c.name) + ".out")), c.said);
    EXPECT_EQ(readText(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    Decoded image = decodePng(png);
    EXPECT_TRUE(image.png);
    ASSERT_EQ(image.width, screen.width());
    ASSERT_EQ(image.height, screen.height());
    ASSERT_FALSE(image.rgba.empty());
    const int cx = (kWindowAt.left + kWindowAt.right) / 2, cy = (kWindowAt.top + kWindowAt.bottom) / 2;
    EXPECT_EQ(pixel(image.rgba.data(), image.width, cx, cy), want);
    EXPECT_EQ(image.rgba[(static_cast<std::size_t>(cy) * image.width + cx) * 4 + 3], 255);
  }
}

TEST(CaptureProbe, AFileThatCannotBeCreatedIsNamedInTheError) {
  TempFolder dir;
  const std::string path = dir.path("missing\\probe.png");
  base::Result<void> result;
  {
    LogFile quiet(dir.path("log.txt"));
    StdoutToFile out(dir.path("out.txt"));
    onFreshThread([&] { result = captureProbe(path); });
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("open " + path + ": ", 0), 0u) << result.error().message();
}

}  // namespace
}  // namespace kelto::remote
