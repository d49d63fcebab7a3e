// The capture probe run modes: a frame from the capturer written as PNG, to check capture by eye.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "remote/capture.h"
#include "remote/png.h"

namespace kelto::remote {

namespace {

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

base::Result<void> captureProbe(const std::string& path) {
  pinCaptureThread();
  auto capturer = newCapturer();
  say("capture-probe: bounds = " + capturer->bounds().text() + "\n");
  auto frame = capturer->capture();
  if (!frame) return base::fail(frame.error());
  return writePng(path, **frame);
}

base::Result<void> captureProbeLoop(const std::string& path, int count) {
  pinCaptureThread();
  auto capturer = newCapturer();
  say(base::str("capture-probe-loop: bounds = ", capturer->bounds().text(), ", frames = ", count, "\n"));
  // A copy: the capturer may reuse or drop its buffer in a later capture that fails. After the first
  // copy each one reuses the same memory.
  Frame last;
  bool captured = false;
  for (int i = 0; i < count; ++i) {
    auto frame = capturer->capture();
    if (frame) {
      last.width = (*frame)->width;
      last.height = (*frame)->height;
      last.rgba.assign((*frame)->rgba.begin(), (*frame)->rgba.end());
      captured = true;
    } else {
      say(base::str("frame ", i, ": ", frame.error().message(), "\n"));
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(33'000'000));
  }
  if (!captured) return base::fail("no frame captured");
  return writePng(path, last);
}

}  // namespace kelto::remote
