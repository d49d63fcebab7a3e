#include "remote/x11_errors.h"

#include <X11/Xlib.h>
#include <pthread.h>
#include <time.h>

#include <mutex>
#include <unordered_map>

namespace kelto::remote::x11 {
namespace {

struct DisplayState {
  bool lost = false;
  int error = 0;
};

std::mutex& tableMutex() {
  static std::mutex mu;
  return mu;
}

// Only displays guarded here; Xlib calls the handlers with its own lock held, so they touch this
// table and nothing else.
std::unordered_map<Display*, DisplayState>& table() {
  static std::unordered_map<Display*, DisplayState> displays;
  return displays;
}

int onProtocolError(Display* display, XErrorEvent* event) {
  std::lock_guard lock(tableMutex());
  if (auto it = table().find(display); it != table().end()) it->second.error = event->error_code;
  return 0;
}

void markLost(Display* display) {
  std::lock_guard lock(tableMutex());
  if (auto it = table().find(display); it != table().end()) it->second.lost = true;
}

// Returning is what keeps the process alive: Xlib then calls the display's exit hook, and when that
// returns too, the failed call unwinds and the display stays dead.
int onIOError(Display* display) {
  markLost(display);
  return 0;
}

void onIOErrorExit(Display* display, void*) { markLost(display); }

}  // namespace

void guardDisplay(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XSetErrorHandler(onProtocolError);
    XSetIOErrorHandler(onIOError);
  });
  {
    std::lock_guard lock(tableMutex());
    table()[display] = DisplayState{};
  }
  XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
}

void releaseDisplay(Display* display) {
  std::lock_guard lock(tableMutex());
  table().erase(display);
}

bool displayLost(Display* display) {
  std::lock_guard lock(tableMutex());
  auto it = table().find(display);
  return it != table().end() && it->second.lost;
}

int takeError(Display* display) {
  std::lock_guard lock(tableMutex());
  auto it = table().find(display);
  if (it == table().end()) return 0;
  int code = it->second.error;
  it->second.error = 0;
  return code;
}

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
  sigset_t pending;
  sigpending(&pending);
  if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace kelto::remote::x11
