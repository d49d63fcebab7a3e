#include "remote/input.h"

#include <array>
#include <cmath>

#include "base/json.h"

namespace kelto::remote {
namespace {

// One decoded message. Keys absent or null keep these zero values.
struct InputEvent {
  std::string t;
  double x = 0;
  double y = 0;
  int b = 0;
  bool d = false;
  int dx = 0;
  int dy = 0;
  std::string c;
};

// A coordinate is any finite number; 1e400 parses to infinity, which no viewer sends.
bool bindNumber(const base::Json& object, const char* key, double& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  double v = it->get<double>();
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

// Every key of the event is bound whatever the kind, so a wrong type anywhere drops the message as a
// whole. Integers must be integers in int's range: 1.5, 1.0 and 2^31 are refused, not truncated.
std::optional<InputEvent> decode(std::string_view message) {
  auto parsed = base::parseJsonObject(message);
  if (!parsed) return std::nullopt;
  InputEvent ev;
  base::JsonBinder bind(*parsed);
  bind.text("t", ev.t).integer("b", ev.b).boolean("d", ev.d).integer("dx", ev.dx).integer("dy", ev.dy).text("c", ev.c);
  if (!bind.ok() || !bindNumber(*parsed, "x", ev.x) || !bindNumber(*parsed, "y", ev.y)) return std::nullopt;
  return ev;
}

// Characters, not bytes: the parser admits only well-formed UTF-8, so every byte that does not
// continue a sequence starts a character.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

struct KeyEntry {
  std::string_view code;
  std::uint16_t vk;
  bool extended;
  std::uint32_t keysym;
};

// The named keys with their Windows virtual key and their X keysym. Keysyms are those of
// X11/keysymdef.h, kept as numbers so that this file builds where X is absent. They name physical
// keys: the X server's keymap applies Shift, as Windows does for virtual keys.
constexpr std::array<KeyEntry, 68> kKeyMap{{
    {"Enter", 0x0D, false, 0xff0d},           // XK_Return
    {"Escape", 0x1B, false, 0xff1b},          // XK_Escape
    {"Backspace", 0x08, false, 0xff08},       // XK_BackSpace
    {"Tab", 0x09, false, 0xff09},             // XK_Tab
    {"Space", 0x20, false, 0x0020},           // XK_space
    {"Minus", 0xBD, false, 0x002d},           // XK_minus
    {"Equal", 0xBB, false, 0x003d},           // XK_equal
    {"BracketLeft", 0xDB, false, 0x005b},     // XK_bracketleft
    {"BracketRight", 0xDD, false, 0x005d},    // XK_bracketright
    {"Backslash", 0xDC, false, 0x005c},       // XK_backslash
    {"Semicolon", 0xBA, false, 0x003b},       // XK_semicolon
    {"Quote", 0xDE, false, 0x0027},           // XK_apostrophe
    {"Backquote", 0xC0, false, 0x0060},       // XK_grave
    {"Comma", 0xBC, false, 0x002c},           // XK_comma
    {"Period", 0xBE, false, 0x002e},          // XK_period
    {"Slash", 0xBF, false, 0x002f},           // XK_slash
    {"CapsLock", 0x14, false, 0xffe5},        // XK_Caps_Lock
    {"ShiftLeft", 0xA0, false, 0xffe1},       // XK_Shift_L
    {"ShiftRight", 0xA1, false, 0xffe2},      // XK_Shift_R
    {"ControlLeft", 0xA2, false, 0xffe3},     // XK_Control_L
    {"ControlRight", 0xA3, true, 0xffe4},     // XK_Control_R
    {"AltLeft", 0xA4, false, 0xffe9},         // XK_Alt_L
    {"AltRight", 0xA5, true, 0xffea},         // XK_Alt_R
    {"MetaLeft", 0x5B, true, 0xffeb},         // XK_Super_L
    {"MetaRight", 0x5C, true, 0xffec},        // XK_Super_R
    {"ContextMenu", 0x5D, true, 0xff67},      // XK_Menu
    {"ArrowUp", 0x26, true, 0xff52},          // XK_Up
    {"ArrowDown", 0x28, true, 0xff54},        // XK_Down
    {"ArrowLeft", 0x25, true, 0xff51},        // XK_Left
    {"ArrowRight", 0x27, true, 0xff53},       // XK_Right
    {"Home", 0x24, true, 0xff50},             // XK_Home
    {"End", 0x23, true, 0xff57},              // XK_End
    {"PageUp", 0x21, true, 0xff55},           // XK_Prior
    {"PageDown", 0x22, true, 0xff56},         // XK_Next
    {"Insert", 0x2D, true, 0xff63},           // XK_Insert
    {"Delete", 0x2E, true, 0xffff},           // XK_Delete
    {"F1", 0x70, false, 0xffbe},              // XK_F1
    {"F2", 0x71, false, 0xffbf},              // XK_F2
    {"F3", 0x72, false, 0xffc0},              // XK_F3
    {"F4", 0x73, false, 0xffc1},              // XK_F4
    {"F5", 0x74, false, 0xffc2},              // XK_F5
    {"F6", 0x75, false, 0xffc3},              // XK_F6
    {"F7", 0x76, false, 0xffc4},              // XK_F7
    {"F8", 0x77, false, 0xffc5},              // XK_F8
    {"F9", 0x78, false, 0xffc6},              // XK_F9
    {"F10", 0x79, false, 0xffc7},             // XK_F10
    {"F11", 0x7A, false, 0xffc8},             // XK_F11
    {"F12", 0x7B, false, 0xffc9},             // XK_F12
    {"Numpad0", 0x60, false, 0xffb0},         // XK_KP_0
    {"Numpad1", 0x61, false, 0xffb1},         // XK_KP_1
    {"Numpad2", 0x62, false, 0xffb2},         // XK_KP_2
    {"Numpad3", 0x63, false, 0xffb3},         // XK_KP_3
    {"Numpad4", 0x64, false, 0xffb4},         // XK_KP_4
    {"Numpad5", 0x65, false, 0xffb5},         // XK_KP_5
    {"Numpad6", 0x66, false, 0xffb6},         // XK_KP_6
    {"Numpad7", 0x67, false, 0xffb7},         // XK_KP_7
    {"Numpad8", 0x68, false, 0xffb8},         // XK_KP_8
    {"Numpad9", 0x69, false, 0xffb9},         // XK_KP_9
    {"NumpadMultiply", 0x6A, false, 0xffaa},  // XK_KP_Multiply
    {"NumpadAdd", 0x6B, false, 0xffab},       // XK_KP_Add
    {"NumpadSubtract", 0x6D, false, 0xffad},  // XK_KP_Subtract
    {"NumpadDecimal", 0x6E, false, 0xffae},   // XK_KP_Decimal
    {"NumpadDivide", 0x6F, true, 0xffaf},     // XK_KP_Divide
    {"NumpadEnter", 0x0D, true, 0xff8d},      // XK_KP_Enter
    {"NumLock", 0x90, false, 0xff7f},         // XK_Num_Lock
    {"ScrollLock", 0x91, false, 0xff14},      // XK_Scroll_Lock
    {"PrintScreen", 0x2C, true, 0xff61},      // XK_Print
    {"Pause", 0x13, false, 0xff13},           // XK_Pause
}};

// "KeyA".."KeyZ" and "Digit0".."Digit9" as their character ('A', '0'); 0 for anything else.
char letterOrDigit(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return code[3];
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return code[5];
  return 0;
}

const KeyEntry* findKey(std::string_view code) {
  for (const KeyEntry& k : kKeyMap) {
    if (k.code == code) return &k;
  }
  return nullptr;
}

std::int32_t toAbs(double v) {
  // Callers pass clamped values; NaN, which no JSON carries, still lands on the edge, not on UB.
  if (!(v > 0)) return 0;
  if (v >= 1) return 65535;
  return static_cast<std::int32_t>(std::lround(v * 65535));
}

int toPixel(std::int32_t a, int size) {
  if (size <= 1 || a <= 0) return 0;
  if (a >= 65535) return size - 1;
  return static_cast<int>((static_cast<std::int64_t>(a) * (size - 1) + 32767) / 65535);
}

}  // namespace

void handleInput(Injector& injector, std::string_view message) {
  auto ev = decode(message);
  if (!ev || characters(ev->t) != 1) return;
  switch (ev->t[0]) {
    case 'm':
      injector.move(clampNorm(ev->x), clampNorm(ev->y));
      break;
    case 'b':
      injector.button(ev->b, ev->d, clampNorm(ev->x), clampNorm(ev->y));
      break;
    case 'w':
      injector.wheel(ev->dx, ev->dy);
      break;
    case 'k':
      if (!ev->c.empty()) injector.key(ev->c, ev->d);
      break;
    default:
      break;
  }
}

double clampNorm(double v) {
  if (v < 0) return 0;
  if (v > 1) return 1;
  return v;
}

std::pair<std::int32_t, std::int32_t> absXY(double x, double y) { return {toAbs(x), toAbs(y)}; }

std::pair<int, int> screenXY(std::int32_t ax, std::int32_t ay, int width, int height) {
  return {toPixel(ax, width), toPixel(ay, height)};
}

std::optional<VirtualKey> codeToVK(std::string_view code) {
  if (char ch = letterOrDigit(code)) return VirtualKey{static_cast<std::uint16_t>(ch), false};
  if (const KeyEntry* k = findKey(code)) return VirtualKey{k->vk, k->extended};
  return std::nullopt;
}

std::optional<std::uint32_t> codeToKeysym(std::string_view code) {
  // Letter keysyms are the small letters (XK_a is 0x61): a capital would ask X for Shift+key.
  if (char ch = letterOrDigit(code)) return static_cast<std::uint32_t>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (const KeyEntry* k = findKey(code)) return k->keysym;
  return std::nullopt;
}

}  // namespace kelto::remote
