#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "remote/au_stream.h"
#include "remote/input.h"
#include "remote/x11_errors.h"
#include "support/xvfb.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A screen with a window over all of it that has the focus and writes down the buttons and keys it
// receives, seen through a connection of the test's own.
class XInjection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << xvfb_.why();
    dpy_ = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(dpy_, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | ExposureMask;
    canvas_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(dpy_, canvas_);
    ASSERT_TRUE(waitUntil([&] {
      XEvent ev;
      return XCheckTypedWindowEvent(dpy_, canvas_, Expose, &ev) == True;
    }));
    XSetInputFocus(dpy_, canvas_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    injector_ = newInjector(xvfb_.display());
  }

  void TearDown() override {
    injector_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  struct Pointer {
    int x = -1, y = -1;
    unsigned mask = 0;
  };
  Pointer pointer() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, mask};
  }

  bool keyHeld(KeySym sym) {
    char keys[32];
    XQueryKeymap(dpy_, keys);
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
  }

  // The canvas's button and key events up to a press and release of F12, which every test sends last
  // as its marker: events are delivered in the order they were injected.
  std::vector<std::string> eventsUntilMarker() {
    std::vector<std::string> seen;
    bool marker = waitUntil([&] {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          seen.push_back((ev.type == ButtonPress ? "press " : "release ") + std::to_string(ev.xbutton.button));
        } else if (ev.type == KeyPress || ev.type == KeyRelease) {
          KeySym sym = XLookupKeysym(&ev.xkey, 0);
          if (sym == XK_F12) {
            if (ev.type == KeyRelease) return true;
            continue;
          }
          const char* name = XKeysymToString(sym);
          seen.push_back((ev.type == KeyPress ? "key down " : "key up ") + std::string(name ? name : "?"));
        }
      }
      return false;
    });
    EXPECT_TRUE(marker) << "the marker never arrived";
    return seen;
  }
  void sendMarker() {
    injector_->key("F12", true);
    injector_->key("F12", false);
  }

  testing::Xvfb xvfb_{kWidth, kHeight};
  Display* dpy_ = nullptr;
  Window canvas_ = 0;
  std::unique_ptr<Injector> injector_;
};

TEST_F(XInjection, MovesLandOnThePixelOfTheirPosition) {
  struct Case {
    double x, y;
    int px, py;
  };
  const Case cases[] = {
      {0, 0, 0, 0}, {1, 1, kWidth - 1, kHeight - 1}, {0.5, 0.5, 320, 240}, {0.25, 0.75, 160, 359}, {1, 0, 639, 0},
  };
  for (const Case& c : cases) {
    injector_->move(c.x, c.y);
    EXPECT_TRUE(waitUntil([&] {
      auto p = pointer();
      return p.x == c.px && p.y == c.py;
    })) << c.x << "," << c.y << " is at " << pointer().x << "," << pointer().y;
  }
}

TEST_F(XInjection, ButtonsMoveThereAndPressAndRelease) {
  const unsigned masks[] = {Button1Mask, Button2Mask, Button3Mask};
  for (int b = 0; b < 3; ++b) {
    injector_->button(b, true, 0.25, 0.75);
    EXPECT_TRUE(waitUntil([&] {
      auto p = pointer();
      return (p.mask & masks[b]) != 0 && p.x == 160 && p.y == 359;
    })) << "button " << b << " press";
    injector_->button(b, false, 0.5, 0.5);
    EXPECT_TRUE(waitUntil([&] {
      auto p = pointer();
      return (p.mask & masks[b]) == 0 && p.x == 320 && p.y == 240;
    })) << "button " << b << " release";
  }
  // Unknown buttons do nothing, not even a move.
  injector_->move(0, 0);
  injector_->button(3, true, 1, 1);
  injector_->button(-1, true, 1, 1);
  sendMarker();
  EXPECT_EQ(eventsUntilMarker(), (std::vector<std::string>{"press 1", "release 1", "press 2", "release 2",
                                                           "press 3", "release 3"}));
  EXPECT_EQ(pointer().x, 0);
}

TEST_F(XInjection, WheelTurnsAreClicksOfButtonsFourToSeven) {
  injector_->wheel(0, 120);
  injector_->wheel(0, -360);
  injector_->wheel(-120, 0);
  injector_->wheel(240, 0);
  injector_->wheel(0, 60);      // less than a notch is still one click
  injector_->wheel(30, -30);    // vertical first: up, then right
  injector_->wheel(0, 0);
  sendMarker();
  std::vector<std::string> want;
  for (int button : {5, 4, 4, 4, 6, 7, 7, 5, 4, 7}) {
    want.push_back("press " + std::to_string(button));
    want.push_back("release " + std::to_string(button));
  }
  EXPECT_EQ(eventsUntilMarker(), want);

  // A hostile amount is capped, not turned into millions of clicks.
  injector_->wheel(INT_MIN, INT_MAX);
  sendMarker();
  auto clicks = eventsUntilMarker();
  EXPECT_EQ(clicks.size(), 400u);
  EXPECT_EQ(clicks.front(), "press 5");
  EXPECT_EQ(clicks.back(), "release 6");
}

TEST_F(XInjection, KeysArePressedAndReleasedAsPhysicalKeys) {
  injector_->key("KeyA", true);
  EXPECT_TRUE(waitUntil([&] { return keyHeld(XK_a); }));
  injector_->key("ShiftLeft", true);
  injector_->key("KeyA", false);
  EXPECT_TRUE(waitUntil([&] { return !keyHeld(XK_a) && keyHeld(XK_Shift_L); }));
  injector_->key("ShiftLeft", false);
  injector_->key("Keya", true);  // no such code: dropped
  injector_->key("NumpadEnter", true);
  injector_->key("NumpadEnter", false);
  injector_->key("Enter", true);
  injector_->key("Enter", false);
  sendMarker();
  EXPECT_EQ(eventsUntilMarker(),
            (std::vector<std::string>{"key down a", "key down Shift_L", "key up a", "key up Shift_L",
                                      "key down KP_Enter", "key up KP_Enter", "key down Return", "key up Return"}));
}

// The numbers in the keysym table against the X server's own names and keymap.
TEST_F(XInjection, EveryKnownCodeIsAKeyOfTheDefaultKeymap) {
  std::vector<std::string> codes = {
      "Enter", "Escape", "Backspace", "Tab", "Space", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash",
      "Semicolon", "Quote", "Backquote", "Comma", "Period", "Slash", "CapsLock", "ShiftLeft", "ShiftRight",
      "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight", "ContextMenu", "ArrowUp",
      "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown", "Insert", "Delete",
      "NumpadMultiply", "NumpadAdd", "NumpadSubtract", "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumLock",
      "ScrollLock", "PrintScreen", "Pause"};
  for (int i = 1; i <= 12; ++i) codes.push_back("F" + std::to_string(i));
  for (int i = 0; i <= 9; ++i) codes.push_back("Numpad" + std::to_string(i));
  for (char ch = 'A'; ch <= 'Z'; ++ch) codes.push_back(std::string("Key") + ch);
  for (char ch = '0'; ch <= '9'; ++ch) codes.push_back(std::string("Digit") + ch);
  for (const std::string& code : codes) {
    auto sym = codeToKeysym(code);
    ASSERT_TRUE(sym.has_value()) << code;
    EXPECT_NE(XKeysymToString(*sym), nullptr) << code;
    EXPECT_NE(XKeysymToKeycode(dpy_, *sym), 0) << code;
  }
  struct Named {
    const char* code;
    const char* keysym;
  };
  const Named names[] = {{"KeyQ", "q"},           {"Digit7", "7"},        {"Quote", "apostrophe"},
                         {"Backquote", "grave"},  {"MetaLeft", "Super_L"}, {"ContextMenu", "Menu"},
                         {"PrintScreen", "Print"}, {"PageUp", "Prior"},    {"Numpad0", "KP_0"},
                         {"NumpadDecimal", "KP_Decimal"}, {"F12", "F12"},  {"Delete", "Delete"}};
  for (const Named& n : names) EXPECT_STREQ(XKeysymToString(*codeToKeysym(n.code)), n.keysym) << n.code;
}

TEST_F(XInjection, KeysAndButtonsStillDownAreReleasedWhenTheInjectorEnds) {
  injector_->key("ControlLeft", true);
  injector_->button(2, true, 0.5, 0.5);
  ASSERT_TRUE(waitUntil([&] { return keyHeld(XK_Control_L) && (pointer().mask & Button3Mask) != 0; }));
  injector_.reset();
  EXPECT_TRUE(waitUntil([&] { return !keyHeld(XK_Control_L) && (pointer().mask & Button3Mask) == 0; }));
}

// Writes units to a pipe from a thread of its own, so that the reader can take more than the pipe
// holds; the stream ends when the writer has written everything (or tears it if asked).
class UnitWriter {
 public:
  UnitWriter(std::vector<std::string> payloads, std::string tail) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readFd_ = fds[0];
    thread_ = std::jthread([fd = fds[1], payloads = std::move(payloads), tail = std::move(tail)] {
      for (const std::string& p : payloads) {
        writeAU(fd, std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()), "test stream");
      }
      if (!tail.empty()) (void)!::write(fd, tail.data(), tail.size());
      ::close(fd);
    });
  }
  ~UnitWriter() {
    thread_.join();
    ::close(readFd_);
  }
  int fd() const { return readFd_; }

 private:
  int readFd_ = -1;
  std::jthread thread_;
};

TEST_F(XInjection, ServeInputAppliesEveryGoodEventAndEndsWithTheStream) {
  std::vector<std::string> units = {
      "not json",
      std::string(1 << 20, '{'),
      R"({"t":"m","x":"text","y":0})",
      std::string("\xff\x00\x01", 3),
      R"({"t":"k","c":"KeyB","d":true})",
      R"({"t":"m","x":0.25,"y":0.75})",
  };
  {
    UnitWriter writer(units, "");
    EXPECT_EQ(serveInput(writer.fd(), *injector_, "input stream"), std::nullopt);
  }
  EXPECT_TRUE(waitUntil([&] { return keyHeld(XK_b) && pointer().x == 160 && pointer().y == 359; }));

  // A stream torn inside a unit's length ends the loop with an error, after the events before it.
  UnitWriter torn({R"({"t":"k","c":"KeyB","d":false})", R"({"t":"m","x":1,"y":1})"}, std::string("\x00\x00", 2));
  auto err = serveInput(torn.fd(), *injector_, "input stream");
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(waitUntil([&] { return !keyHeld(XK_b) && pointer().x == kWidth - 1; }));
}

// The lines the log gets while fn runs.
std::vector<std::string> logLinesDuring(const std::function<void()>& fn) {
  char path[] = "/tmp/kelto-input-log-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(base::log::toFile(path).has_value());
  fn();
  base::log::toStderr();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ::unlink(path);
  return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(XInjectionWithoutDisplay, EventsAreDroppedAndTheFailureLoggedOnce) {
  auto lines = logLinesDuring([] {
    auto injector = newInjector(":5999");
    for (int i = 0; i < 50; ++i) {
      injector->move(0.5, 0.5);
      injector->button(0, true, 0.5, 0.5);
      injector->wheel(0, 120);
      injector->key("KeyA", true);
    }
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], R"(kelto-agent: input: open display ":5999": )")) << lines[0];

  // DISPLAY unset: the same, under the empty name.
  std::optional<std::string> saved;
  if (const char* d = std::getenv("DISPLAY")) saved = d;
  ::unsetenv("DISPLAY");
  lines = logLinesDuring([] { newInjector()->move(0, 0); });
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], R"(kelto-agent: input: open display "": )")) << lines[0];
}

// Xvfb on a display number chosen by the test, which the fixture cannot do; ready once it says so.
class XvfbOn {
 public:
  explicit XvfbOn(const std::string& display) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::setpgid(0, 0);
      const std::string fd = std::to_string(ready[1]);
      ::execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "320x200x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The number comes in more than one write; closing before its line feed would kill Xvfb.
    std::string said;
    pollfd p{ready[0], POLLIN, 0};
    char buf[16];
    ssize_t n = 0;
    while (pid_ > 0 && said.find('\n') == std::string::npos && ::poll(&p, 1, 20'000) == 1 &&
           (n = ::read(ready[0], buf, sizeof buf)) > 0) {
      said.append(buf, static_cast<std::size_t>(n));
    }
    ok_ = said.find('\n') != std::string::npos;
    ::close(ready[0]);
  }
  ~XvfbOn() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(XInjectionWithoutDisplay, AFailedOpenIsRetriedAfterFiveSecondsNotSooner) {
  // Far above the numbers that Xvfb -displayfd hands out from 0 up to other tests running meanwhile.
  int number = 500 + ::getpid() % 400;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
         ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) {
    ++number;
  }
  const std::string name = ":" + std::to_string(number);
  auto injector = newInjector(name);
  std::chrono::steady_clock::time_point failed, reached;
  auto lines = logLinesDuring([&] {
    injector->move(0, 0);  // nothing listens there yet
    failed = std::chrono::steady_clock::now();
    XvfbOn again(name);
    ASSERT_TRUE(again.ok()) << "Xvfb could not take " << name;
    Display* probe = XOpenDisplay(name.c_str());
    ASSERT_NE(probe, nullptr);
    auto at = [&] {
      Window root, child;
      int rx = -1, ry = -1, wx, wy;
      unsigned mask;
      XQueryPointer(probe, DefaultRootWindow(probe), &root, &child, &rx, &ry, &wx, &wy, &mask);
      return std::make_pair(rx, ry);
    };
    // A fresh server puts the pointer in the middle; the move sends it to the corner.
    EXPECT_TRUE(waitUntil(
        [&] {
          injector->move(1, 1);
          return at() == std::make_pair(319, 199);
        },
        8000ms));
    reached = std::chrono::steady_clock::now();
    injector.reset();
    XCloseDisplay(probe);
  });
  EXPECT_GE(reached - failed, 4900ms);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(contains(lines[0], "kelto-agent: input: open display \"" + name + "\": ")) << lines[0];
  EXPECT_TRUE(contains(lines[1], "kelto-agent: input: display \"" + name + "\" opened")) << lines[1];
}

TEST(XInjectionWithoutDisplay, AServerThatGoesAwayEndsNothingButItsEvents) {
  auto xvfb = std::make_unique<testing::Xvfb>(320, 200);
  ASSERT_FALSE(xvfb->display().empty()) << xvfb->why();
  const std::string name = xvfb->display();
  auto injector = newInjector(name);
  auto lines = logLinesDuring([&] {
    injector->key("ShiftLeft", true);  // held when the server dies: nothing to release any more
    injector->move(0.5, 0.5);
    xvfb.reset();
    for (int i = 0; i < 50; ++i) {
      injector->move(0.1, 0.1);
      injector->button(1, i % 2 == 0, 0.5, 0.5);
      injector->wheel(120, 120);
      injector->key("KeyA", i % 2 == 0);
    }
    injector.reset();
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(contains(lines[0], "kelto-agent: input: display \"" + name + "\" lost")) << lines[0];
}

TEST(X11Errors, AProtocolErrorIsRecordedNotFatal) {
  testing::Xvfb xvfb(64, 64);
  ASSERT_FALSE(xvfb.display().empty()) << xvfb.why();
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(d, nullptr);
  x11::guardDisplay(d);
  XMapWindow(d, 0x7ffffff);  // no such window
  XSync(d, False);
  EXPECT_EQ(x11::takeError(d), BadWindow);
  EXPECT_EQ(x11::takeError(d), 0);
  EXPECT_FALSE(x11::displayLost(d));
  x11::releaseDisplay(d);
  XCloseDisplay(d);
}

TEST(X11Errors, SigpipeFromAWriteIsHeldBackAndDiscarded) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  {
    x11::SigpipeBlock block;
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  ::close(fds[1]);
  sigset_t pending, mask;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);  // the thread's mask is as it was
}

}  // namespace
}  // namespace kelto::remote
