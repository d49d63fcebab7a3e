// The X11 injector: the viewer's events replayed as XTest input on the display's default screen, the
// one that capture grabs.
#include "remote/input.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/quote.h"
#include "remote/x11_errors.h"

// Last: Xlib's macros (None, Status, True) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kelto::remote {
namespace {

using Clock = std::chrono::steady_clock;

// A display that cannot be opened is tried again no sooner than this, whatever the event rate.
constexpr auto kRetryInterval = std::chrono::seconds(5);
// A hostile dy of 2^31 must not become millions of fake clicks; 100 notches is more than any wheel
// turns between two messages.
constexpr long long kMaxWheelClicks = 100;

// X buttons 1 to 3 for the DOM's left, middle and right; 0 for any other number.
unsigned xButton(int button) { return button >= 0 && button <= 2 ? static_cast<unsigned>(button) + 1 : 0; }

// One click per notch of 120, at least one for any turn.
long long wheelClicks(int amount) {
  return std::clamp<long long>(std::llabs(static_cast<long long>(amount)) / 120, 1, kMaxWheelClicks);
}

// THREAD-SAFETY: the four operations may be called from any thread; one runs at a time.
class XTestInjector final : public Injector {
 public:
  explicit XTestInjector(std::optional<std::string> name) : name_(std::move(name)) {}

  ~XTestInjector() override {
    std::lock_guard lock(mu_);
    x11::SigpipeBlock sigpipe;
    if (display_ != nullptr && !x11::displayLost(display_)) releaseHeld();
    close();
  }

  void button(int button, bool down, double x, double y) override {
    unsigned xb = xButton(button);
    if (xb == 0) return;
    std::lock_guard lock(mu_);
    x11::SigpipeBlock sigpipe;
    Display* d = ready();
    if (d == nullptr) return;
    moveTo(d, x, y);
    XTestFakeButtonEvent(d, xb, down ? True : False, CurrentTime);
    buttons_[xb] = down;
    XFlush(d);
  }

  void key(const std::string& code, bool down) override {
    auto keysym = codeToKeysym(code);
    if (!keysym) return;
    std::lock_guard lock(mu_);
    x11::SigpipeBlock sigpipe;
    Display* d = ready();
    if (d == nullptr) return;
    // A keysym the current keymap has no key for cannot be typed as a physical key.
    KeyCode keycode = XKeysymToKeycode(d, *keysym);
    if (keycode == 0) return;
    XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
    keys_[keycode] = down;
    XFlush(d);
  }

  void move(double x, double y) override {
    std::lock_guard lock(mu_);
    x11::SigpipeBlock sigpipe;
    Display* d = ready();
    if (d == nullptr) return;
    moveTo(d, x, y);
    XFlush(d);
  }

  void wheel(int dx, int dy) override {
    if (dx == 0 && dy == 0) return;
    std::lock_guard lock(mu_);
    x11::SigpipeBlock sigpipe;
    Display* d = ready();
    if (d == nullptr) return;
    // Vertical before horizontal; X has no wheel amounts, only buttons 4 to 7 clicked per notch.
    if (dy != 0) click(d, dy < 0 ? 4 : 5, wheelClicks(dy));
    if (dx != 0) click(d, dx < 0 ? 6 : 7, wheelClicks(dx));
    XFlush(d);
  }

 private:
  std::string displayName() const { return name_ ? *name_ : XDisplayName(nullptr); }

  // The open display, or null while there is none. Opens at most once per kRetryInterval, logs the
  // first failure of a run of them, and notices a server that went away.
  Display* ready() {
    if (display_ != nullptr) {
      drainEvents();
      if (!x11::displayLost(display_)) return display_;
      base::log::print(base::str("kelto-agent: input: display ", base::quote(displayName()),
                                 " lost; events are dropped until it can be opened again"));
      close();
      failing_ = true;
      lastAttempt_ = Clock::now();
      return nullptr;
    }
    const auto now = Clock::now();
    if (lastAttempt_ && now - *lastAttempt_ < kRetryInterval) return nullptr;
    lastAttempt_ = now;
    if (auto why = open()) {
      if (!failing_) {
        base::log::print(base::str("kelto-agent: input: open display ", base::quote(displayName()), ": ", *why));
      }
      failing_ = true;
      return nullptr;
    }
    if (failing_) base::log::print(base::str("kelto-agent: input: display ", base::quote(displayName()), " opened"));
    failing_ = false;
    return display_;
  }

  // Why the display cannot be used, or nothing once display_ is open.
  std::optional<std::string> open() {
    Display* d = XOpenDisplay(name_ ? name_->c_str() : nullptr);
    if (d == nullptr) return "cannot connect to the X server";
    x11::guardDisplay(d);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
      x11::releaseDisplay(d);
      XCloseDisplay(d);
      return "the X server has no XTEST extension";
    }
    display_ = d;
    // Fixed for the connection, as the capture size is for the capture loop: positions are fractions
    // of what the viewer sees.
    screen_ = DefaultScreen(d);
    width_ = DisplayWidth(d, screen_);
    height_ = DisplayHeight(d, screen_);
    return std::nullopt;
  }

  void close() {
    if (display_ == nullptr) return;
    x11::releaseDisplay(display_);
    XCloseDisplay(display_);
    display_ = nullptr;
    keys_.reset();
    buttons_.reset();
  }

  // Nothing is selected, but the server still sends MappingNotify after a keymap change, and reading
  // is what reveals a server that closed the connection.
  void drainEvents() {
    while (!x11::displayLost(display_) && XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  void moveTo(Display* d, double x, double y) {
    auto [ax, ay] = absXY(x, y);
    auto [px, py] = screenXY(ax, ay, width_, height_);
    XTestFakeMotionEvent(d, screen_, px, py, CurrentTime);
  }

  void click(Display* d, unsigned xb, long long count) {
    for (long long i = 0; i < count; ++i) {
      XTestFakeButtonEvent(d, xb, True, CurrentTime);
      XTestFakeButtonEvent(d, xb, False, CurrentTime);
    }
  }

  // A viewer that leaves with a key or button down would leave it stuck for the local user.
  void releaseHeld() {
    for (unsigned k = 0; k < keys_.size(); ++k) {
      if (keys_[k]) XTestFakeKeyEvent(display_, k, False, CurrentTime);
    }
    for (unsigned b = 0; b < buttons_.size(); ++b) {
      if (buttons_[b]) XTestFakeButtonEvent(display_, b, False, CurrentTime);
    }
    XFlush(display_);
  }

  std::mutex mu_;
  const std::optional<std::string> name_;  // nothing: DISPLAY
  Display* display_ = nullptr;
  int screen_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::optional<Clock::time_point> lastAttempt_;
  bool failing_ = false;  // a failure was logged and nothing opened since
  std::bitset<256> keys_;
  std::bitset<4> buttons_;
};

}  // namespace

std::unique_ptr<Injector> newInjector() { return std::make_unique<XTestInjector>(std::nullopt); }

std::unique_ptr<Injector> newInjector(const std::string& display) { return std::make_unique<XTestInjector>(display); }

std::unique_ptr<Injector> newDesktopInjector() { return newInjector(); }

}  // namespace kelto::remote
