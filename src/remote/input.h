// The viewer's pointer and keyboard events, as JSON messages on the "input" data channel, decoded
// and replayed on this machine through an Injector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kelto::remote {

// Replays events. Coordinates run from 0 to 1 over the captured screen; button numbers are the DOM's
// (0 left, 1 middle, 2 right); wheel amounts are the DOM's (120 per notch, positive dy scrolls down).
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void button(int button, bool down, double x, double y) = 0;
  virtual void key(const std::string& code, bool down) = 0;
  virtual void move(double x, double y) = 0;
  virtual void wheel(int dx, int dy) = 0;
};

// Decodes one message and applies it; anything malformed is dropped without a trace.
void handleInput(Injector& injector, std::string_view message);

double clampNorm(double v);
// x and y scaled to 0..65535, halves rounded away from zero.
std::pair<std::int32_t, std::int32_t> absXY(double x, double y);
// The pixel of absolute coordinates (from absXY) on a screen of width x height: 0 is the first
// pixel and 65535 the last, halves rounded away from zero.
std::pair<int, int> screenXY(std::int32_t ax, std::int32_t ay, int width, int height);

// A W3C `code` name as a Windows virtual-key code with its extended flag; nothing when unknown.
struct VirtualKey {
  std::uint16_t vk = 0;
  bool extended = false;
};
std::optional<VirtualKey> codeToVK(std::string_view code);

// The same name as an X keysym; nothing when unknown.
std::optional<std::uint32_t> codeToKeysym(std::string_view code);

// Injects into this machine's screen: with SendInput on Windows; elsewhere through XTest into the
// display named by DISPLAY, opened at the first event, events being dropped while it cannot be.
std::unique_ptr<Injector> newInjector();
// X11 only: the same for the display named display (":1").
std::unique_ptr<Injector> newInjector(const std::string& display);

// The capture helper's injector: before each event it attaches the calling thread to the desktop
// that receives input, and drops the event when it cannot (X11 has one desktop: newInjector()).
std::unique_ptr<Injector> newDesktopInjector();

// Applies every input event read from a stream of units (see au_stream.h); returns what the read
// returns.
std::optional<base::Error> serveInput(int fd, Injector& injector, const std::string& name);
// The capture helper's input loop over fd, with an injector of its own.
std::optional<base::Error> injectFromStream(int fd, const std::string& name);

}  // namespace kelto::remote
