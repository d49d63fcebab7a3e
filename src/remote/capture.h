// Screen capture: one display grabbed as RGBA frames. On X11 the capturer prefers MIT-SHM and falls
// back to plain XGetImage; XDamage tells whether anything changed since the last frame. On Windows it
// prefers DXGI desktop duplication and falls back to a GDI copy of the primary screen.
//
// THREAD-SAFETY: a capturer is used by one thread from creation to the end.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "remote/frame.h"

namespace kelto::remote {

// Given by the fast path when the screen did not change within its wait.
extern const base::Error ErrNoNewImage;

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  // "(0,0)-(1920,1080)"
  std::string text() const;
};

// Keeps the calling thread on the desktop that receives input. X11 has one desktop per display, so
// its follower does nothing; the interface stays for platforms that switch desktops.
class DesktopAttacher {
 public:
  virtual ~DesktopAttacher() = default;
  virtual base::Result<void> ensure() = 0;
};
std::unique_ptr<DesktopAttacher> newDesktopAttacher();

class Capturer {
 public:
  virtual ~Capturer() = default;
  // The capture rectangle; empty when no display can be opened.
  virtual Rect bounds() = 0;
  // One frame. The fast path returns the same buffer every time, so a caller finishes with a frame
  // before it captures the next one.
  virtual base::Result<const Frame*> capture() = 0;
};

// On Windows: output 0 under DXGI, the primary screen under GDI, the thread following the input
// desktop; duplication is tried at the first bounds() or capture(), once.
// Elsewhere: the display named by DISPLAY; nothing is opened until the first bounds() or capture(). Set
// KELTO_CAPTURE_NO_SHM=1 to keep a capturer off shared memory (plain XGetImage for every frame), for
// X servers whose MIT-SHM misbehaves and for tests of that path. A display that is lost is opened
// again at a later capture().
std::unique_ptr<Capturer> newCapturer();

// Binds the calling task to one system thread for the rest of its life (threads are already that
// here; kept for platforms whose desktop attachment belongs to a thread).
void pinCaptureThread();

// The probe run modes: capture one frame, or count frames 33 ms apart, and write (the last) one as
// PNG at path. Progress goes to standard output.
base::Result<void> captureProbe(const std::string& path);
base::Result<void> captureProbeLoop(const std::string& path, int count);

}  // namespace kelto::remote
