// The remote desktop's video cost: CPU time per frame of capture, colour conversion and H.264
// encoding, beside ffmpeg's x11grab + libx264 with the same settings on the same screen.
//
// Each case starts its own Xvfb and a painter thread that puts prepared content on the root window
// thirty times a second with XShmPutImage. The painter's CPU time is taken out of ours; the X
// server's is in neither figure (it copies pixels for both). Our figure is the process's CPU time
// over a window of frames of the real capture-and-encode loop; ffmpeg's is the CPU time its process
// reports to wait4, the difference of two runs of different lengths so that its start-up drops out.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "remote/capture.h"
#include "remote/capture_loop.h"
#include "remote/convert.h"
#include "remote/encoder.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelto;

constexpr int kWarmupFrames = 30;
constexpr int kMeasuredFrames = 150;
constexpr int kRounds = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What goes on the screen: one tall BGRX image, and for frame i the strips of it to put where.
struct Strip {
  int srcY, dstY, height;
};
struct Content {
  std::string name;
  int width = 0, height = 0, tallHeight = 0;
  std::function<void(std::uint32_t* pixels)> fill;  // tallHeight rows of width pixels
  std::function<std::vector<Strip>(int frame)> strips;
};

std::uint32_t rgb(int r, int g, int b) {
  auto c = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  return (c(r) << 16) | (c(g) << 8) | c(b);
}

// A terminal: light glyphs in 8x16 cells on a flat dark background. The screen is drawn once; then
// every frame the bottom text line is replaced by another one, as when output is being written.
Content terminalContent(int w, int h) {
  constexpr int kCellW = 8, kCellH = 16, kExtraLines = 32;
  Content c{"terminal", w, h, h + kExtraLines * kCellH, {}, {}};
  c.fill = [w, tall = c.tallHeight](std::uint32_t* px) {
    std::mt19937 rng(7);
    // 94 glyphs of a few strokes each, like the letters of a monospaced font.
    std::vector<std::array<std::uint16_t, kCellH>> glyphs(94);
    for (auto& g : glyphs) {
      g.fill(0);
      for (int s = 0; s < 3; ++s) {
        if (rng() % 2) {
          const int x = 1 + static_cast<int>(rng() % 6), y0 = 3 + static_cast<int>(rng() % 4);
          for (int y = y0; y < y0 + 7 + static_cast<int>(rng() % 3); ++y) g[y] |= std::uint16_t(1u << x);
        } else {
          const int y = 3 + static_cast<int>(rng() % 10), x0 = 1 + static_cast<int>(rng() % 3);
          for (int x = x0; x < x0 + 3 + static_cast<int>(rng() % 3); ++x) g[y] |= std::uint16_t(1u << x);
        }
      }
    }
    const std::uint32_t bg = rgb(30, 30, 30), fg = rgb(204, 204, 204), prompt = rgb(80, 200, 120);
    std::fill(px, px + static_cast<std::size_t>(w) * tall, bg);
    const int cols = w / kCellW;
    for (int line = 0; line < tall / kCellH; ++line) {
      const int len = static_cast<int>(rng() % static_cast<unsigned>(cols));
      for (int col = 0; col < len; ++col) {
        if (rng() % 6 == 0) continue;  // a space between words
        const auto& g = glyphs[rng() % glyphs.size()];
        const std::uint32_t colour = col < 12 && line % 5 == 0 ? prompt : fg;
        for (int y = 0; y < kCellH; ++y) {
          for (int x = 0; x < kCellW; ++x) {
            if (g[y] & (1u << x)) px[static_cast<std::size_t>(line * kCellH + y) * w + col * kCellW + x] = colour;
          }
        }
      }
    }
  };
  c.strips = [h](int frame) {
    if (frame == 0) return std::vector<Strip>{{0, 0, h}};
    const int line = h + (frame % kExtraLines) * kCellH;
    return std::vector<Strip>{{line, (h / kCellH - 1) * kCellH, kCellH}};
  };
  return c;
}

// A photograph-like scene: smooth value noise over gradients, with a little grain, that drifts a
// little from one frame to the next (eight frames in a loop).
Content photoContent(int w, int h) {
  constexpr int kFrames = 8;
  Content c{"photo", w, h, h * kFrames, {}, {}};
  c.fill = [w, h](std::uint32_t* px) {
    std::mt19937 rng(11);
    constexpr int kGrid = 64;
    const int gw = w / kGrid + 2, gh = h / kGrid + 2;
    auto field = [&] {
      std::vector<float> f(static_cast<std::size_t>(gw) * gh);
      for (auto& v : f) v = static_cast<float>(rng() % 1000) / 1000.0f;
      return f;
    };
    const std::vector<float> a[3] = {field(), field(), field()}, b[3] = {field(), field(), field()};
    auto sample = [&](const std::vector<float>& f, int x, int y) {
      const float fx = static_cast<float>(x) / kGrid, fy = static_cast<float>(y) / kGrid;
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
      const float tx = fx - ix, ty = fy - iy;
      auto at = [&](int i, int j) { return f[static_cast<std::size_t>(j) * gw + i]; };
      return (at(ix, iy) * (1 - tx) + at(ix + 1, iy) * tx) * (1 - ty) +
             (at(ix, iy + 1) * (1 - tx) + at(ix + 1, iy + 1) * tx) * ty;
    };
    for (int k = 0; k < kFrames; ++k) {
      const float phase = 6.2831853f * static_cast<float>(k) / kFrames;
      const float ca = 0.15f * std::cos(phase), sb = 0.15f * std::sin(phase);
      for (int y = 0; y < h; ++y) {
        std::uint32_t* row = px + (static_cast<std::size_t>(k) * h + y) * w;
        for (int x = 0; x < w; ++x) {
          int ch[3];
          for (int i = 0; i < 3; ++i) {
            const float base = 0.5f * static_cast<float>(x + (i == 1 ? y : 0)) / static_cast<float>(w + h) +
                               0.5f * sample(a[i], x, y);
            ch[i] = static_cast<int>(255.0f * (base + ca * sample(b[i], x, y) + sb * sample(a[(i + 1) % 3], x, y))) +
                    static_cast<int>(rng() % 5) - 2;
          }
          row[x] = rgb(ch[0], ch[1], ch[2]);
        }
      }
    }
  };
  c.strips = [h](int frame) { return std::vector<Strip>{{(frame % kFrames) * h, 0, h}}; };
  return c;
}

// Puts the content on the root window at 30 frames a second from a shared-memory image, on a thread
// of its own whose CPU time it keeps, so that it can be taken out of the process's.
class Painter {
 public:
  Painter(const std::string& display, const Content& content) : content_(content) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    const int screen = DefaultScreen(dpy_);
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned>(DefaultDepth(dpy_, screen)),
                             ZPixmap, nullptr, &shm_, static_cast<unsigned>(content.width),
                             static_cast<unsigned>(content.tallHeight));
    if (image_ == nullptr) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) return;
    content.fill(reinterpret_cast<std::uint32_t*>(image_->data));
    XShmAttach(dpy_, &shm_);
    gc_ = XCreateGC(dpy_, DefaultRootWindow(dpy_), 0, nullptr);
    XSync(dpy_, False);
    ok_ = true;
  }
  ~Painter() {
    stop();
    if (dpy_ == nullptr) return;
    if (ok_) {
      XShmDetach(dpy_, &shm_);
      XFreeGC(dpy_, gc_);
    }
    if (image_ != nullptr) XDestroyImage(image_);
    if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    XCloseDisplay(dpy_);
  }
  bool ok() const { return ok_; }

  void draw(int frame) {
    for (const Strip& s : content_.strips(frame)) {
      XShmPutImage(dpy_, DefaultRootWindow(dpy_), gc_, image_, 0, s.srcY, 0, s.dstY,
                   static_cast<unsigned>(content_.width), static_cast<unsigned>(s.height), False);
    }
    XSync(dpy_, False);
  }

  void start() {
    thread_ = std::thread([this] {
      auto next = Clock::now();
      for (int frame = 0; !stop_; ++frame) {
        const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        draw(frame);
        cpu_ = cpu_ + (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before);
        next += std::chrono::nanoseconds(remote::kFramePeriodNs);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    stop_ = false;
  }
  double cpu() const { return cpu_; }

 private:
  const Content& content_;
  Display* dpy_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  GC gc_{};
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
};

struct LoopFigure {
  double cpuPerFrame = 0;  // seconds
  double wallFps = 0;
  std::string err;
};

// The real capture-and-encode loop over kMeasuredFrames units after a warm-up.
LoopFigure measureLoop(Painter& painter) {
  struct Mark {
    double process, painter;
    Clock::time_point wall;
  };
  Mark start{}, end{};
  int units = 0;
  auto ctx = base::Context::background()->withTimeout(120s);
  painter.start();
  base::Error err = remote::captureEncodeLoop(ctx, [&](std::span<const std::uint8_t>) -> std::optional<base::Error> {
    ++units;
    if (units == kWarmupFrames) start = {cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), painter.cpu(), Clock::now()};
    if (units == kWarmupFrames + kMeasuredFrames) {
      end = {cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), painter.cpu(), Clock::now()};
      ctx->cancel();
    }
    return std::nullopt;
  });
  painter.stop();
  LoopFigure f;
  if (units < kWarmupFrames + kMeasuredFrames) {
    f.err = err.message();
    return f;
  }
  f.cpuPerFrame = ((end.process - start.process) - (end.painter - start.painter)) / kMeasuredFrames;
  f.wallFps = kMeasuredFrames / std::chrono::duration<double>(end.wall - start.wall).count();
  return f;
}

// Where our time goes, stage by stage, on the same content: capture to RGBA, RGBA to I420 alone,
// and encoding (which converts again, into the encoder's own planes).
struct Breakdown {
  double capture = 0, convert = 0, encode = 0;
};
std::optional<Breakdown> measureStages(Painter& painter, int w, int h) {
  auto capturer = remote::newCapturer();
  auto encoder = remote::newEncoder(w - w % 2, h - h % 2, 30);
  if (!encoder) return std::nullopt;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(w) * h), u(y.size() / 4), v(y.size() / 4);
  remote::Frame scratch;
  Breakdown b;
  const int frames = 60;
  for (int i = 0; i < frames; ++i) {
    painter.draw(i);
    const double t0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto frame = capturer->capture();
    if (!frame) return std::nullopt;
    const double t1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const remote::Frame& fitted = remote::toEncodable(**frame, w - w % 2, h - h % 2, scratch);
    remote::rgbaToI420(fitted, {y.data(), fitted.width, u.data(), fitted.width / 2, v.data(), fitted.width / 2});
    const double t2 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (!(*encoder)->encode(fitted)) return std::nullopt;
    const double t3 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    b.capture += t1 - t0;
    b.convert += t2 - t1;
    b.encode += t3 - t2;
  }
  b.capture /= frames;
  b.convert /= frames;
  b.encode /= frames;
  return b;
}

// ffmpeg's CPU time (user + system) for a run of frames, or nothing when it failed.
std::optional<double> ffmpegRun(const std::string& display, int w, int h, int frames, std::string& why) {
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string count = std::to_string(frames);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "fatal", "-f", "x11grab", "-video_size", size.c_str(),
           "-framerate", "30", "-i", display.c_str(), "-c:v", "libx264", "-preset", "ultrafast", "-tune",
           "zerolatency", "-profile:v", "baseline", "-crf", "23", "-g", "30", "-pix_fmt", "yuv420p", "-frames:v", count.c_str(), "-f",
           "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) {
    why = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30 + frames / 10);
  int status = 0;
  rusage ru{};
  for (;;) {
    const pid_t got = wait4(pid, &status, WNOHANG, &ru);
    if (got == pid) break;
    if (Clock::now() > deadline) {
      kill(-pid, SIGKILL);
      wait4(pid, &status, 0, &ru);
      why = "ffmpeg did not finish in time";
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "ffmpeg is not installed" : "ffmpeg failed";
    return std::nullopt;
  }
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

std::optional<double> ffmpegPerFrame(Painter& painter, const std::string& display, int w, int h, std::string& why) {
  painter.start();
  auto shortRun = ffmpegRun(display, w, h, kWarmupFrames, why);
  auto longRun = shortRun ? ffmpegRun(display, w, h, kWarmupFrames + kMeasuredFrames, why) : std::nullopt;
  painter.stop();
  if (!longRun) return std::nullopt;
  return (*longRun - *shortRun) / kMeasuredFrames;
}

void runCase(int w, int h, Content (*make)(int, int)) {
  const Content content = make(w, h);
  kelto::testing::Xvfb xvfb(w, h);
  if (xvfb.display().empty()) {
    std::printf("remote %dx%d %s: no Xvfb: %s\n", w, h, content.name.c_str(), xvfb.why().c_str());
    return;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  Painter painter(xvfb.display(), content);
  if (!painter.ok()) {
    std::printf("remote %dx%d %s: the painter could not set up shared memory\n", w, h, content.name.c_str());
    return;
  }
  painter.draw(0);
  // The machine's other work moves single runs by a fifth or more; the median of a few rounds,
  // ours and ffmpeg's taken in turn, holds still.
  std::vector<double> ourRuns, ffmpegRuns;
  double wallFps = 0;
  std::string why;
  for (int round = 0; round < kRounds; ++round) {
    const LoopFigure ours = measureLoop(painter);
    if (!ours.err.empty()) {
      std::printf("remote %dx%d %s: the capture loop failed: %s\n", w, h, content.name.c_str(), ours.err.c_str());
      return;
    }
    ourRuns.push_back(ours.cpuPerFrame);
    wallFps = std::max(wallFps, ours.wallFps);
    if (auto f = ffmpegPerFrame(painter, xvfb.display(), w, h, why)) ffmpegRuns.push_back(*f);
  }
  const auto stages = measureStages(painter, w, h);
  const double ours = median(ourRuns);

  std::printf("remote %dx%d %-8s: ours %.2f ms CPU/frame (%.0f frames per CPU-second, %.1f fps delivered)", w, h,
              content.name.c_str(), ours * 1e3, 1.0 / ours, wallFps);
  if (!ffmpegRuns.empty()) {
    const double ffmpeg = median(ffmpegRuns);
    std::printf("; ffmpeg x11grab+libx264 %.2f ms CPU/frame; ratio %.2f (goal <= 0.60)", ffmpeg * 1e3, ours / ffmpeg);
  } else {
    std::printf("; ffmpeg peer unavailable: %s", why.c_str());
  }
  std::printf("; 30 fps on one core: %s\n", 1.0 / ours >= 30 ? "yes" : "no");
  if (stages) {
    std::printf("    stages: capture to RGBA %.2f ms, RGBA to I420 %.2f ms, encode (converting again) %.2f ms\n",
                stages->capture * 1e3, stages->convert * 1e3, stages->encode * 1e3);
  }
  std::fflush(stdout);
}

}  // namespace

int main() {
  (void)base::log::toFile("/dev/null");  // the capturer's progress lines are not figures
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1366, 768}}) {
    runCase(w, h, terminalContent);
    runCase(w, h, photoContent);
  }
  return 0;
}
