// Keeps X errors from ending the process. Xlib's default handlers exit on any protocol error and on a
// lost connection; a remote-desktop agent must outlive the X server it serves, so every display it
// opens is guarded here and its errors are recorded per display instead.
//
// THREAD-SAFETY: all functions may be called from any thread.
#pragma once

#include <csignal>

struct _XDisplay;

namespace kelto::remote::x11 {

// Installs the process-wide handlers (once, whoever calls first) and arms display's own exit hook, so
// that a broken connection makes Xlib calls on it fail instead of exiting. Call right after
// XOpenDisplay, before any other call on the display.
void guardDisplay(_XDisplay* display);

// Forgets display; call it before XCloseDisplay.
void releaseDisplay(_XDisplay* display);

// True once display's connection broke. Every later call on it fails at once; close it and open
// another.
bool displayLost(_XDisplay* display);

// The code of the last protocol error reported on display since the previous call (0 when none),
// and forgets it. Errors arrive asynchronously: XSync first to collect those of earlier requests.
int takeError(_XDisplay* display);

// Writing to a connection whose server died raises SIGPIPE, which ends a process that does not
// ignore it. While a SigpipeBlock lives, the calling thread's SIGPIPE is held back; one raised in the
// meantime is discarded at the end (the write itself fails with EPIPE and Xlib reports a lost
// connection).
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace kelto::remote::x11
