// X11 capture: MIT-SHM images of the root window, XDamage to learn whether anything changed, plain
// XGetImage when shared memory cannot be used.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/quote.h"
#include "remote/capture.h"
#include "remote/x11_errors.h"

// Last: Xlib's headers define macros (None, Status, True) that other headers must not see.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

namespace kelto::remote {

namespace {

class NoopAttacher final : public DesktopAttacher {
 public:
  base::Result<void> ensure() override { return {}; }
};

}  // namespace

std::unique_ptr<DesktopAttacher> newDesktopAttacher() { return std::make_unique<NoopAttacher>(); }

void pinCaptureThread() {}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDamageWait = std::chrono::milliseconds(100);

// One connection to the X server, guarded so that neither a protocol error nor a broken connection
// (the server ended, the session logged out) ends the process: a lost connection makes every later
// Xlib call on it fail at once, and the capturer then drops it and opens the display again.
struct Connection {
  Display* dpy = nullptr;
  std::string name;
  Window root = 0;

  explicit Connection(Display* d) : dpy(d), name(DisplayString(d)), root(DefaultRootWindow(d)) {
    x11::guardDisplay(dpy);
  }
  ~Connection() {
    x11::releaseDisplay(dpy);
    XCloseDisplay(dpy);  // safe on a lost connection: Xlib sends nothing more on it
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool lost() const { return x11::displayLost(dpy); }
  base::Error lostError() const { return base::Error("capture display " + base::quote(name) + ": connection lost"); }
  // The protocol error reported since the last call, as X names it, or empty.
  std::string takeError() const {
    const int code = x11::takeError(dpy);
    if (code == 0) return {};
    char text[128] = {};
    XGetErrorText(dpy, code, text, sizeof text);
    return text;
  }
  // Why op failed: the connection, the protocol error it got, or nothing known.
  base::Error opError(const std::string& op) const {
    if (lost()) return lostError();
    const std::string why = takeError();
    return base::Error(op + ": " + (why.empty() ? "failed" : why));
  }
};

// Where each 8-bit channel sits in a 32-bit pixel, as a right shift.
struct PixelLayout {
  unsigned red = 16, green = 8, blue = 0;
  bool swapBytes = false;  // the server's byte order differs from ours
};

base::Result<PixelLayout> layoutOf(const XImage& img) {
  auto shiftOf = [](unsigned long mask) -> int {
    const int bits = std::popcount(mask);
    return bits < 8 ? -1 : std::countr_zero(mask) + bits - 8;  // the top 8 bits of wider channels
  };
  const int r = shiftOf(img.red_mask), g = shiftOf(img.green_mask), b = shiftOf(img.blue_mask);
  if (img.bits_per_pixel != 32 || r < 0 || g < 0 || b < 0) {
    return base::fail(base::str("unsupported pixel format (depth ", img.depth, ", ", img.bits_per_pixel,
                                " bits per pixel)"));
  }
  const bool hostLsb = std::endian::native == std::endian::little;
  return PixelLayout{unsigned(r), unsigned(g), unsigned(b), (img.byte_order == LSBFirst) != hostLsb};
}

// Not under ThreadSanitizer: it instruments the clones' resolver, which the dynamic loader runs before
// the sanitizer's runtime is set up, and the program dies at load.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KELTO_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELTO_VECTOR_CLONES
#endif

template <int N, bool Swap>
[[gnu::always_inline]] inline void pixelsToRgba(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst,
                                                unsigned r, unsigned g, unsigned b) {
  for (int i = 0; i < N; ++i) {
    std::uint32_t p;
    std::memcpy(&p, src + 4 * i, 4);
    if constexpr (Swap) p = __builtin_bswap32(p);
    std::uint32_t o = ((p >> r) & 0xff) | (((p >> g) & 0xff) << 8) | (((p >> b) & 0xff) << 16) | 0xff000000u;
    if constexpr (std::endian::native == std::endian::big) o = __builtin_bswap32(o);
    std::memcpy(dst + 4 * i, &o, 4);
  }
}

// Fixed blocks, so that -O2's vectoriser takes the loop (see convert.cpp); the byte swap is decided
// outside it, since a test inside keeps the loop scalar.
template <bool Swap>
KELTO_VECTOR_CLONES void rowToRgba(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, int width,
                                   PixelLayout l) {
  const unsigned r = l.red, g = l.green, b = l.blue;
  int x = 0;
  for (; x + 32 <= width; x += 32) pixelsToRgba<32, Swap>(src + 4 * x, dst + 4 * x, r, g, b);
  for (; x < width; ++x) pixelsToRgba<1, Swap>(src + 4 * x, dst + 4 * x, r, g, b);
}

void imageToFrame(const XImage& img, PixelLayout layout, Frame& frame) {
  auto convert = layout.swapBytes ? &rowToRgba<true> : &rowToRgba<false>;
  for (int y = 0; y < frame.height; ++y) {
    convert(reinterpret_cast<const std::uint8_t*>(img.data) + static_cast<std::ptrdiff_t>(y) * img.bytes_per_line,
            frame.row(y), frame.width, layout);
  }
}

// The fast path: the server copies the root window into a shared segment; XDamage says when there
// is something new to copy.
class ShmGrabber {
 public:
  static base::Result<std::unique_ptr<ShmGrabber>> make(Connection& conn) {
    Display* dpy = conn.dpy;
    if (const char* off = std::getenv("KELTO_CAPTURE_NO_SHM"); off != nullptr && std::string(off) == "1") {
      return base::fail("disabled by KELTO_CAPTURE_NO_SHM=1");
    }
    if (!XShmQueryExtension(dpy)) return base::fail("the X server has no MIT-SHM extension");
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, conn.root, &attrs)) return base::fail(conn.opError("XGetWindowAttributes"));
    if (attrs.width <= 0 || attrs.height <= 0) {
      return base::fail(base::str("no screen dimensions (", attrs.width, "x", attrs.height, ")"));
    }
    std::unique_ptr<ShmGrabber> g(new ShmGrabber(conn));
    g->image_ = XShmCreateImage(dpy, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, nullptr, &g->shm_,
                                static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height));
    if (g->image_ == nullptr) return base::fail("XShmCreateImage failed");
    auto layout = layoutOf(*g->image_);
    if (!layout) return base::fail(layout.error());
    g->layout_ = *layout;
    const std::size_t bytes = static_cast<std::size_t>(g->image_->bytes_per_line) * g->image_->height;
    g->shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (g->shm_.shmid < 0) return base::fail("shmget: " + base::errnoText(errno));
    void* addr = shmat(g->shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      const int err = errno;
      shmctl(g->shm_.shmid, IPC_RMID, nullptr);
      return base::fail("shmat: " + base::errnoText(err));
    }
    g->shm_.shmaddr = g->image_->data = static_cast<char*>(addr);
    g->shm_.readOnly = False;
    conn.takeError();
    const bool attached = XShmAttach(dpy, &g->shm_);
    XSync(dpy, False);
    // Marked for removal as soon as the server holds it: the segment goes away with the last user,
    // even when this process dies without cleaning up.
    shmctl(g->shm_.shmid, IPC_RMID, nullptr);
    if (conn.lost()) return base::fail(conn.lostError());
    if (std::string why = conn.takeError(); !attached || !why.empty()) {
      return base::fail("XShmAttach: " + (why.empty() ? std::string("failed") : why));
    }
    g->attached_ = true;

    int errorBase = 0;
    if (XDamageQueryExtension(dpy, &g->damageEventBase_, &errorBase)) {
      g->damage_ = XDamageCreate(dpy, conn.root, XDamageReportNonEmpty);
      XSync(dpy, False);
      if (!conn.takeError().empty()) g->damage_ = 0;
    }
    return g;
  }

  ~ShmGrabber() {
    if (!conn_.lost()) {
      if (damage_ != 0) XDamageDestroy(conn_.dpy, damage_);
      if (attached_) XShmDetach(conn_.dpy, &shm_);
      XSync(conn_.dpy, False);
    }
    if (image_ != nullptr) XDestroyImage(image_);  // frees the header only; the segment is ours
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
  }
  ShmGrabber(const ShmGrabber&) = delete;
  ShmGrabber& operator=(const ShmGrabber&) = delete;

  int width() const { return image_->width; }
  int height() const { return image_->height; }

  // Fills frame with the next image. Unless fresh is set (frame holds no image yet), it waits up to
  // 100 ms for a change and gives ErrNoNewImage when none came.
  std::optional<base::Error> frame(Frame& frame, bool fresh) {
    if (damage_ != 0) {
      if (fresh) {
        // Taken as it is, so the reports queued so far are spent, among them the whole-window one
        // that a new damage object starts with.
        while (!conn_.lost() && XPending(conn_.dpy) > 0) {
          XEvent ev;
          XNextEvent(conn_.dpy, &ev);
        }
        if (conn_.lost()) return conn_.lostError();
      } else if (auto err = waitForDamage()) {
        return err;
      }
      // Cleared before the copy, so a change made while it runs is reported for the next one.
      XDamageSubtract(conn_.dpy, damage_, None, None);
    }
    conn_.takeError();
    if (!XShmGetImage(conn_.dpy, conn_.root, image_, 0, 0, AllPlanes)) return conn_.opError("XShmGetImage");
    imageToFrame(*image_, layout_, frame);
    return std::nullopt;
  }

 private:
  explicit ShmGrabber(Connection& conn) : conn_(conn) { shm_.shmid = -1; }

  std::optional<base::Error> waitForDamage() {
    Display* dpy = conn_.dpy;
    const auto deadline = Clock::now() + kDamageWait;
    bool damaged = false;
    for (;;) {
      while (!conn_.lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == damageEventBase_ + XDamageNotify) damaged = true;
      }
      if (conn_.lost()) return conn_.lostError();
      if (damaged) return std::nullopt;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return ErrNoNewImage;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return base::Error("poll display " + base::quote(conn_.name) + ": " + base::errnoText(errno));
      }
    }
  }

  Connection& conn_;
  XShmSegmentInfo shm_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
  PixelLayout layout_;
  Damage damage_ = 0;
  int damageEventBase_ = 0;
};

// THREAD-SAFETY: none; one thread from creation to the end, as the interface says.
class X11Capturer final : public Capturer {
 public:
  X11Capturer() : attacher_(newDesktopAttacher()) {}
  ~X11Capturer() override {
    x11::SigpipeBlock quiet;  // closing writes to the server, which may have died
    shm_.reset();
    conn_.reset();
  }
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  // Every entry holds SIGPIPE back: a write to a server that died would otherwise end the process
  // before Xlib could report the lost connection.
  Rect bounds() override {
    x11::SigpipeBlock quiet;
    if (attacher_) (void)attacher_->ensure();
    if (connect()) return {};
    setUp();
    if (shm_) return {0, 0, shm_->width(), shm_->height()};
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(conn_->dpy, conn_->root, &attrs) || conn_->lost()) return {};
    return {0, 0, attrs.width, attrs.height};
  }

  base::Result<const Frame*> capture() override {
    x11::SigpipeBlock quiet;
    if (attacher_) {
      if (auto ok = attacher_->ensure(); !ok) return base::fail(ok.error());
    }
    if (auto err = connect()) return base::fail(*err);
    setUp();
    if (!shm_) return grabFrame();
    if (frameBuf_.width != shm_->width() || frameBuf_.height != shm_->height()) {
      frameBuf_ = Frame(shm_->width(), shm_->height());
      haveFrame_ = false;
    }
    auto err = shm_->frame(frameBuf_, !haveFrame_);
    if (err) {
      if (base::is(*err, ErrNoNewImage) && haveFrame_) return &frameBuf_;
      if (conn_->lost()) return base::fail(dropConnection());
      return grabFrame();
    }
    if (!announced_) {
      base::log::print(base::str("capture: MIT-SHM delivering frames (", frameBuf_.width, "x", frameBuf_.height, ")"));
      announced_ = true;
    }
    haveFrame_ = true;
    return &frameBuf_;
  }

 private:
  // Opens the display when it is not open: at the first call, and again after the connection was
  // lost, so that capture resumes when a display comes back.
  std::optional<base::Error> connect() {
    if (conn_ && conn_->lost()) dropConnection();
    if (conn_) return std::nullopt;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return base::Error("open display: DISPLAY is not set");
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return base::Error("open display " + base::quote(name) + ": cannot connect");
    conn_ = std::make_unique<Connection>(dpy);
    setUpTried_ = false;
    return std::nullopt;
  }

  // Tears down everything on a lost connection and says so.
  base::Error dropConnection() {
    base::Error err = conn_->lostError();
    base::log::print("capture: connection to display " + base::quote(conn_->name) + " lost");
    shm_.reset();
    conn_.reset();
    haveFrame_ = false;
    return err;
  }

  // Decides once per connection whether shared memory is used.
  void setUp() {
    if (setUpTried_) return;
    setUpTried_ = true;
    auto grabber = ShmGrabber::make(*conn_);
    if (!grabber) {
      base::log::print("capture: MIT-SHM unavailable (" + grabber.error().message() + "), using XGetImage fallback");
      return;
    }
    shm_ = std::move(*grabber);
    base::log::print("capture: MIT-SHM capture active");
  }

  // One plain XGetImage frame, in a frame of its own.
  base::Result<const Frame*> grabFrame() {
    Display* dpy = conn_->dpy;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, conn_->root, &attrs)) {
      if (conn_->lost()) return base::fail(dropConnection());
      return base::fail(conn_->opError("XGetWindowAttributes"));
    }
    if (attrs.width <= 0 || attrs.height <= 0) {
      return base::fail(base::str("no screen dimensions (", attrs.width, "x", attrs.height, ")"));
    }
    conn_->takeError();
    std::unique_ptr<XImage, int (*)(XImage*)> img(
        XGetImage(dpy, conn_->root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                  AllPlanes, ZPixmap),
        [](XImage* i) { return XDestroyImage(i); });
    if (!img) {
      if (conn_->lost()) return base::fail(dropConnection());
      return base::fail(conn_->opError("XGetImage"));
    }
    auto layout = layoutOf(*img);
    if (!layout) return base::fail(layout.error());
    auto frame = std::make_unique<Frame>(attrs.width, attrs.height);
    imageToFrame(*img, *layout, *frame);
    grabbed_ = std::move(frame);
    return grabbed_.get();
  }

  std::unique_ptr<DesktopAttacher> attacher_;
  std::unique_ptr<Connection> conn_;
  bool setUpTried_ = false;
  std::unique_ptr<ShmGrabber> shm_;  // declared after conn_: released before the display closes
  Frame frameBuf_;
  bool haveFrame_ = false;
  bool announced_ = false;
  std::unique_ptr<Frame> grabbed_;
};

}  // namespace

std::unique_ptr<Capturer> newCapturer() { return std::make_unique<X11Capturer>(); }

}  // namespace kelto::remote
