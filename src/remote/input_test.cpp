#include "remote/input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelto::remote {
namespace {

// Writes each call down in one line, coordinates already as absolute ones.
class RecordingInjector : public Injector {
 public:
  void button(int button, bool down, double x, double y) override {
    auto [ax, ay] = absXY(x, y);
    calls.push_back("button " + std::to_string(button) + (down ? " down " : " up ") + std::to_string(ax) + " " +
                    std::to_string(ay));
  }
  void key(const std::string& code, bool down) override { calls.push_back("key " + code + (down ? " down" : " up")); }
  void move(double x, double y) override {
    auto [ax, ay] = absXY(x, y);
    calls.push_back("move " + std::to_string(ax) + " " + std::to_string(ay));
  }
  void wheel(int dx, int dy) override { calls.push_back("wheel " + std::to_string(dx) + " " + std::to_string(dy)); }

  std::vector<std::string> calls;
};

std::vector<std::string> apply(std::string_view message) {
  RecordingInjector rec;
  handleInput(rec, message);
  return rec.calls;
}

using Calls = std::vector<std::string>;

TEST(HandleInput, DecodesEachKindAndDropsWhatDoesNotParse) {
  struct Case {
    const char* message;
    Calls want;
  };
  const Case cases[] = {
      {R"({"t":"m","x":0.5,"y":0.5})", {"move 32768 32768"}},
      {R"({"t":"m","x":1.5,"y":-0.2})", {"move 65535 0"}},
      {R"({"t":"m","x":0.25,"y":0.75,"extra":[1,{"a":"b"}],"X":"text"})", {"move 16384 49151"}},
      {R"({"t":"m","x":null,"y":1})", {"move 0 65535"}},
      {R"({"t":"b","b":0,"d":true,"x":0,"y":0})", {"button 0 down 0 0"}},
      {R"({"t":"b","b":2,"x":1,"y":1})", {"button 2 up 65535 65535"}},
      // Passed on: the injector decides that button 3 does nothing.
      {R"({"t":"b","b":3,"d":true,"x":0,"y":0})", {"button 3 down 0 0"}},
      {R"({"t":"w","dx":0,"dy":120})", {"wheel 0 120"}},
      {R"({"t":"w","dx":-120,"dy":0})", {"wheel -120 0"}},
      {R"({"t":"w","dy":-2147483648})", {"wheel 0 -2147483648"}},
      {R"({"t":"w"})", {"wheel 0 0"}},
      {R"({"t":"k","c":"KeyA","d":true})", {"key KeyA down"}},
      {R"({"t":"k","c":"Keya"})", {"key Keya up"}},
      // The kind must be one character; any other is dropped, as is an unknown one.
      {R"({"t":"mm"})", {}},
      {R"({"t":""})", {}},
      {R"({})", {}},
      {R"({"t":"é","x":0.5,"y":0.5})", {}},
      {R"({"t":"z"})", {}},
      {R"({"T":"m","x":0.5,"y":0.5})", {}},
      {R"({"t":"k","d":true})", {}},
      {R"({"t":"k","c":"","d":true})", {}},
      // A wrong type in any key of the event drops it as a whole, even a key its kind does not use.
      {R"({"t":"m","x":"0.5","y":0.5})", {}},
      {R"({"t":"k","c":"Enter","d":true,"x":"0"})", {}},
      {R"({"t":"m","x":0.5,"y":0.5,"c":5})", {}},
      {R"({"t":"m","x":0.5,"y":0.5,"b":1.5})", {}},
      {R"({"t":109})", {}},
      {R"({"t":"b","b":1.0,"d":true})", {}},
      {R"({"t":"b","b":0,"d":1})", {}},
      {R"({"t":"w","dy":2147483648})", {}},
      {R"({"t":"w","dx":-2147483649})", {}},
      {R"({"t":"w","dy":1e2})", {}},
      {R"({"t":"m","x":1e400,"y":0})", {}},
      {R"(["t","m"])", {}},
      {R"("m")", {}},
      {R"(null)", {}},
      {R"({"t":"m","x":0.5,"y":0.5)", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(apply(c.message), c.want) << c.message;
}

TEST(HandleInput, NestingIsHarmlessUpToTheLimitAndDroppedBeyondIt) {
  auto nested = [](int depth) {
    return R"({"t":"m","x":0.5,"y":0.5,"n":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(apply(nested(10)), Calls{"move 32768 32768"});
  EXPECT_EQ(apply(nested(100'000)), Calls{});
  EXPECT_EQ(apply(std::string(1'000'000, '[')), Calls{});
}

TEST(HandleInput, LargeAndBrokenMessagesAreDroppedWithoutHarm) {
  const std::string big(1 << 20, 'A');
  EXPECT_EQ(apply(R"({"t":")" + big + R"("})"), Calls{});
  // A long key name is the injector's to refuse; decoding keeps it whole.
  auto calls = apply(R"({"t":"k","d":true,"c":")" + big + R"("})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "key " + big + " down");

  // Every cut of a valid message short of its end is dropped.
  const std::string valid = R"({"t":"b","b":1,"d":true,"x":0.5,"y":0.5})";
  for (std::size_t n = 0; n < valid.size(); ++n) EXPECT_EQ(apply(valid.substr(0, n)), Calls{}) << n;
  EXPECT_EQ(apply(valid), Calls{"button 1 down 32768 32768"});

  // Random bytes and random mutations of a valid message: no crash, at most one call each.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string msg = valid;
    if (i % 2 == 0) {
      msg.assign(rng() % 64, '\0');
      for (char& ch : msg) ch = static_cast<char>(rng());
    } else {
      for (int k = 0; k < 3; ++k) msg[rng() % msg.size()] = static_cast<char>(rng());
    }
    EXPECT_LE(apply(msg).size(), 1u);
  }
}

TEST(InputCoordinates, ClampAndScale) {
  EXPECT_EQ(clampNorm(-0.2), 0);
  EXPECT_EQ(clampNorm(1.5), 1);
  EXPECT_EQ(clampNorm(0.3), 0.3);

  EXPECT_EQ(absXY(0, 1), std::make_pair(0, 65535));
  // 32767.5 rounds away from zero.
  EXPECT_EQ(absXY(0.5, 0.5), std::make_pair(32768, 32768));
  EXPECT_EQ(absXY(32766.5 / 65535, 0.25), std::make_pair(32767, 16384));
  // Every step of 1/65535 is its own value, so no position is lost on the way.
  for (int k = 0; k <= 65535; ++k) {
    ASSERT_EQ(absXY(k / 65535.0, 0).first, k) << k;
  }
  EXPECT_EQ(absXY(-3, 7), std::make_pair(0, 65535));
}

TEST(InputCoordinates, ScreenPixels) {
  struct Case {
    std::int32_t ax, ay;
    int width, height;
    int px, py;
  };
  const Case cases[] = {
      {0, 0, 1920, 1080, 0, 0},
      {65535, 65535, 1920, 1080, 1919, 1079},
      {32768, 32768, 1920, 1080, 960, 540},
      {65535, 0, 1, 1, 0, 0},
      {65535, 65535, 65536, 2, 65535, 1},
      {-5, 70000, 100, 100, 0, 99},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screenXY(c.ax, c.ay, c.width, c.height), std::make_pair(c.px, c.py)) << c.ax << "," << c.ay;
  }
  // The pixel a viewer points at on a screen of the same size is the pixel that is reached.
  for (int width : {2, 3, 1366, 1920, 4096}) {
    for (int p = 0; p < width; ++p) {
      auto [ax, ay] = absXY(static_cast<double>(p) / (width - 1), 0);
      ASSERT_EQ(screenXY(ax, ay, width, 1).first, p) << width << " " << p;
    }
  }
}

// The named keys with their virtual key and extended flag.
struct NamedKey {
  std::string code;
  std::uint16_t vk;
  bool extended;
};

std::vector<NamedKey> namedKeys() {
  std::vector<NamedKey> keys = {
      {"Enter", 0x0D, false},         {"Escape", 0x1B, false},        {"Backspace", 0x08, false},
      {"Tab", 0x09, false},           {"Space", 0x20, false},         {"Minus", 0xBD, false},
      {"Equal", 0xBB, false},         {"BracketLeft", 0xDB, false},   {"BracketRight", 0xDD, false},
      {"Backslash", 0xDC, false},     {"Semicolon", 0xBA, false},     {"Quote", 0xDE, false},
      {"Backquote", 0xC0, false},     {"Comma", 0xBC, false},         {"Period", 0xBE, false},
      {"Slash", 0xBF, false},         {"CapsLock", 0x14, false},      {"ShiftLeft", 0xA0, false},
      {"ShiftRight", 0xA1, false},    {"ControlLeft", 0xA2, false},   {"ControlRight", 0xA3, true},
      {"AltLeft", 0xA4, false},       {"AltRight", 0xA5, true},       {"MetaLeft", 0x5B, true},
      {"MetaRight", 0x5C, true},      {"ContextMenu", 0x5D, true},    {"ArrowUp", 0x26, true},
      {"ArrowDown", 0x28, true},      {"ArrowLeft", 0x25, true},      {"ArrowRight", 0x27, true},
      {"Home", 0x24, true},           {"End", 0x23, true},            {"PageUp", 0x21, true},
      {"PageDown", 0x22, true},       {"Insert", 0x2D, true},         {"Delete", 0x2E, true},
      {"NumpadMultiply", 0x6A, false}, {"NumpadAdd", 0x6B, false},    {"NumpadSubtract", 0x6D, false},
      {"NumpadDecimal", 0x6E, false}, {"NumpadDivide", 0x6F, true},   {"NumpadEnter", 0x0D, true},
      {"NumLock", 0x90, false},       {"ScrollLock", 0x91, false},    {"PrintScreen", 0x2C, true},
      {"Pause", 0x13, false},
  };
  for (int i = 0; i < 12; ++i) keys.push_back({"F" + std::to_string(i + 1), std::uint16_t(0x70 + i), false});
  for (int i = 0; i < 10; ++i) keys.push_back({"Numpad" + std::to_string(i), std::uint16_t(0x60 + i), false});
  return keys;
}

std::vector<NamedKey> allKeys() {
  auto keys = namedKeys();
  for (char ch = 'A'; ch <= 'Z'; ++ch) keys.push_back({std::string("Key") + ch, std::uint16_t(ch), false});
  for (char ch = '0'; ch <= '9'; ++ch) keys.push_back({std::string("Digit") + ch, std::uint16_t(ch), false});
  return keys;
}

// Names close to known ones that neither map knows.
const char* const kUnknownCodes[] = {"Keya", "KeyAB", "Key", "Key1", "Digit", "Digit10", "DigitA", "F0", "F13",
                                     "Numpad10", "NumpadEqual", "IntlBackslash", "enter", "ENTER", "Enter ",
                                     "OSLeft", "Fn", ""};

TEST(KeyMaps, VirtualKeysAreExactlyTheWindowsTable) {
  ASSERT_EQ(namedKeys().size(), 68u);
  for (const NamedKey& k : allKeys()) {
    auto vk = codeToVK(k.code);
    ASSERT_TRUE(vk.has_value()) << k.code;
    EXPECT_EQ(vk->vk, k.vk) << k.code;
    EXPECT_EQ(vk->extended, k.extended) << k.code;
  }
  for (const char* code : kUnknownCodes) EXPECT_FALSE(codeToVK(code).has_value()) << code;
  EXPECT_FALSE(codeToVK(std::string_view("ShiftLeft\0", 10)).has_value());
}

TEST(KeyMaps, KeysymsKnowTheSameNames) {
  for (const NamedKey& k : allKeys()) EXPECT_TRUE(codeToKeysym(k.code).has_value()) << k.code;
  for (const char* code : kUnknownCodes) EXPECT_FALSE(codeToKeysym(code).has_value()) << code;
  EXPECT_FALSE(codeToKeysym(std::string_view("ShiftLeft\0", 10)).has_value());

  // Physical keys: letters are the small letters, Shift is the keymap's business.
  EXPECT_EQ(codeToKeysym("KeyA"), 0x61u);  // XK_a
  EXPECT_EQ(codeToKeysym("KeyZ"), 0x7au);  // XK_z
  EXPECT_EQ(codeToKeysym("Digit0"), 0x30u);
  EXPECT_EQ(codeToKeysym("Enter"), 0xff0du);        // XK_Return
  EXPECT_EQ(codeToKeysym("NumpadEnter"), 0xff8du);  // XK_KP_Enter
}

}  // namespace
}  // namespace kelto::remote
