// Windows input: SendInput records for the pointer (absolute over the primary screen), its buttons,
// both wheels and keys by virtual-key code. The capture helper's injector first follows the input
// desktop, so that clicks and keys also reach the secure desktop.
#include <windows.h>

#include <memory>

#include "remote/capture.h"
#include "remote/input.h"

namespace kelto::remote {
namespace {

static_assert(sizeof(INPUT) == 40, "one INPUT record is 40 bytes on 64-bit Windows");

// The result of SendInput is not looked at: input the system refuses (a higher-integrity window in
// front, a locked desktop without the follower) is lost, as it would be for a real device.
void sendMouse(LONG dx, LONG dy, DWORD mouseData, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = mouseData;
  in.mi.dwFlags = flags;
  ::SendInput(1, &in, sizeof(INPUT));
}

// Without MOUSEEVENTF_VIRTUALDESK the absolute range covers the primary screen, the one captured.
constexpr DWORD kMoveAbsolute = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;

class WinInjector final : public Injector {
 public:
  void button(int button, bool down, double x, double y) override {
    DWORD flag = 0;
    switch (button) {
      case 0:
        flag = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        break;
      case 1:
        flag = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
        break;
      case 2:
        flag = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        break;
      default:
        return;
    }
    auto [ax, ay] = absXY(x, y);
    sendMouse(ax, ay, 0, flag | kMoveAbsolute);
  }

  void key(const std::string& code, bool down) override {
    auto vk = codeToVK(code);
    if (!vk) return;
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk->vk;
    in.ki.dwFlags = (vk->extended ? KEYEVENTF_EXTENDEDKEY : 0) | (down ? 0 : KEYEVENTF_KEYUP);
    ::SendInput(1, &in, sizeof(INPUT));
  }

  void move(double x, double y) override {
    auto [ax, ay] = absXY(x, y);
    sendMouse(ax, ay, 0, kMoveAbsolute);
  }

  // The DOM's amounts as they are (120 a notch on most systems); DOM's positive dy scrolls down,
  // Windows' positive wheel scrolls up.
  void wheel(int dx, int dy) override {
    // Negated in unsigned arithmetic: -dy overflows for the lowest int.
    if (dy != 0) sendMouse(0, 0, 0u - static_cast<DWORD>(dy), MOUSEEVENTF_WHEEL);
    if (dx != 0) sendMouse(0, 0, static_cast<DWORD>(dx), MOUSEEVENTF_HWHEEL);
  }
};

class DeskInjector final : public Injector {
 public:
  DeskInjector() : follower_(newDesktopAttacher()) {}

  void button(int button, bool down, double x, double y) override {
    if (follower_->ensure()) plain_.button(button, down, x, y);
  }
  void key(const std::string& code, bool down) override {
    if (follower_->ensure()) plain_.key(code, down);
  }
  void move(double x, double y) override {
    if (follower_->ensure()) plain_.move(x, y);
  }
  void wheel(int dx, int dy) override {
    if (follower_->ensure()) plain_.wheel(dx, dy);
  }

 private:
  std::unique_ptr<DesktopAttacher> follower_;
  WinInjector plain_;
};

}  // namespace

std::unique_ptr<Injector> newInjector() { return std::make_unique<WinInjector>(); }

std::unique_ptr<Injector> newDesktopInjector() { return std::make_unique<DeskInjector>(); }

}  // namespace kelto::remote
