// x_canvas: a window over the whole X screen that end-to-end tests draw on and whose input they read.
//
// Standard input takes one command a line:
//   fill R G B              the whole window in one colour (0..255 each)
//   rect X Y W H R G B      a rectangle
//   quit
// Each command is answered on standard output with "ok" once the server has drawn it ("error" for a
// command it cannot read; the reason goes to standard error). Every input event the window receives
// is one JSON line on standard output:
//   {"ev":"motion","x":10,"y":20}
//   {"ev":"button","button":1,"down":true,"x":10,"y":20}
//   {"ev":"key","keysym":"a","down":true}
// "ready" is printed once the window is mapped, exposed and focused. The program ends when standard
// input ends, on "quit", or when the display goes away.
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A line longer than this is no command; it is refused rather than buffered without end.
constexpr std::size_t kMaxLine = 4096;

void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int onIOError(Display*) {
  std::fprintf(stderr, "x_canvas: the display connection was lost\n");
  std::exit(1);
}

class Canvas {
 public:
  explicit Canvas(Display* dpy) : dpy_(dpy) {
    const int screen = DefaultScreen(dpy_);
    width_ = DisplayWidth(dpy_, screen);
    height_ = DisplayHeight(dpy_, screen);
    visual_ = DefaultVisual(dpy_, screen);
    // The picture lives in a pixmap that is the window's background, so the server repaints any
    // exposed part by itself.
    pixmap_ = XCreatePixmap(dpy_, DefaultRootWindow(dpy_), width_, height_, DefaultDepth(dpy_, screen));
    gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = pixmap_;
    attrs.event_mask = ExposureMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                       KeyReleaseMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixmap | CWEventMask, &attrs);
    fill(0, 0, width_, height_, 0, 0, 0);
    XMapRaised(dpy_, window_);
  }

  Window window() const { return window_; }

  void fill(int x, int y, int w, int h, unsigned r, unsigned g, unsigned b) {
    XSetForeground(dpy_, gc_, pixel(r, g, b));
    XFillRectangle(dpy_, pixmap_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XClearWindow(dpy_, window_);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  // The visual's masks say where each channel goes (TrueColor; Xvfb's depth 24 is one).
  unsigned long pixel(unsigned r, unsigned g, unsigned b) const {
    auto place = [](unsigned long value, unsigned long mask) {
      const int bits = std::popcount(mask);
      const int shift = std::countr_zero(mask);
      return (bits >= 8 ? value << (shift + bits - 8) : value >> (8 - bits) << shift) & mask;
    };
    return place(r, visual_->red_mask) | place(g, visual_->green_mask) | place(b, visual_->blue_mask);
  }

  Display* dpy_;
  Visual* visual_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  Window window_ = 0;
};

bool inByte(long v) { return v >= 0 && v <= 255; }

// Runs one command line; false for "quit".
bool runCommand(Display* dpy, Canvas& canvas, const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  std::vector<long> args;
  for (long v; in >> v;) args.push_back(v);
  const bool trailing = !in.eof();
  auto refuse = [&](const char* why) {
    std::fprintf(stderr, "x_canvas: command \"%s\": %s\n", line.c_str(), why);
    emit("error");
    return true;
  };
  if (word == "quit") {
    if (args.empty() && !trailing) return false;
    return refuse("wants no arguments");
  }
  if (trailing) return refuse("arguments must be whole numbers");
  if (word == "fill") {
    if (args.size() != 3) return refuse("wants R G B");
    if (!inByte(args[0]) || !inByte(args[1]) || !inByte(args[2])) return refuse("colours run from 0 to 255");
    canvas.fill(0, 0, canvas.width(), canvas.height(), args[0], args[1], args[2]);
  } else if (word == "rect") {
    if (args.size() != 7) return refuse("wants X Y W H R G B");
    if (!inByte(args[4]) || !inByte(args[5]) || !inByte(args[6])) return refuse("colours run from 0 to 255");
    if (args[0] < 0 || args[1] < 0 || args[2] < 0 || args[3] < 0 || args[0] > 65535 || args[1] > 65535 ||
        args[2] > 65535 || args[3] > 65535) {
      return refuse("position and size run from 0 to 65535");
    }
    canvas.fill(args[0], args[1], args[2], args[3], args[4], args[5], args[6]);
  } else {
    return refuse("unknown command");
  }
  XSync(dpy, False);
  emit("ok");
  return true;
}

void report(const XEvent& ev) {
  nlohmann::ordered_json line;
  switch (ev.type) {
    case MotionNotify:
      line = {{"ev", "motion"}, {"x", ev.xmotion.x}, {"y", ev.xmotion.y}};
      break;
    case ButtonPress:
    case ButtonRelease:
      line = {{"ev", "button"},
              {"button", ev.xbutton.button},
              {"down", ev.type == ButtonPress},
              {"x", ev.xbutton.x},
              {"y", ev.xbutton.y}};
      break;
    case KeyPress:
    case KeyRelease: {
      XKeyEvent key = ev.xkey;
      const char* name = XKeysymToString(XLookupKeysym(&key, 0));
      line = {{"ev", "key"}, {"keysym", name != nullptr ? name : ""}, {"down", ev.type == KeyPress}};
      break;
    }
    default:
      return;
  }
  emit(line.dump());
}

// Waits until the window can be seen, then gives it the keyboard: nothing manages windows on a bare
// X server, so no one else would.
bool waitExposed(Display* dpy, Window window) {
  for (int waited = 0; waited < 10'000; waited += 10) {
    XEvent ev;
    if (XCheckTypedWindowEvent(dpy, window, Expose, &ev)) {
      XSetInputFocus(dpy, window, RevertToPointerRoot, CurrentTime);
      XSync(dpy, False);
      return true;
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    ::poll(&p, 1, 10);
  }
  return false;
}

}  // namespace

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "x_canvas: cannot open display \"%s\"\n", XDisplayName(nullptr));
    return 1;
  }
  XSetIOErrorHandler(onIOError);
  Canvas canvas(dpy);
  if (!waitExposed(dpy, canvas.window())) {
    std::fprintf(stderr, "x_canvas: the window was not exposed within 10 s\n");
    return 1;
  }
  emit("ready");

  std::string pending;
  bool skipping = false;  // inside a line that was too long, until its end
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      report(ev);
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "x_canvas: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds[0].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At the end of input a last line without its line feed still counts.
    if (n <= 0) pending += '\n';
    else pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (std::exchange(skipping, false)) continue;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (!runCommand(dpy, canvas, line)) {
        XCloseDisplay(dpy);
        return 0;
      }
    }
    if (n <= 0) break;
    if (pending.size() > kMaxLine) {
      if (!skipping) {
        std::fprintf(stderr, "x_canvas: a command line longer than %zu bytes was dropped\n", kMaxLine);
        emit("error");
      }
      pending.clear();
      skipping = true;
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
