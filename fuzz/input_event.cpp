// The viewer's input messages as handleInput applies them, to an injector that only writes calls
// down: a message makes at most one call, that call carries the message's own values (coordinates
// clamped to the screen), and the call written back as a message makes the same call again. Key names
// then go through both key tables, which must agree on what they know.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "remote/input.h"

using kelto::base::Json;
using kelto::fuzz::check;

namespace {

struct Call {
  char kind = 0;  // the message's t: 'm', 'b', 'w' or 'k'
  double x = 0;
  double y = 0;
  int b = 0;
  bool d = false;
  int dx = 0;
  int dy = 0;
  std::string c;

  bool operator==(const Call&) const = default;
};

class RecordingInjector : public kelto::remote::Injector {
 public:
  void button(int button, bool down, double x, double y) override {
    calls.push_back({.kind = 'b', .x = x, .y = y, .b = button, .d = down});
  }
  void key(const std::string& code, bool down) override { calls.push_back({.kind = 'k', .d = down, .c = code}); }
  void move(double x, double y) override { calls.push_back({.kind = 'm', .x = x, .y = y}); }
  void wheel(int dx, int dy) override { calls.push_back({.kind = 'w', .dx = dx, .dy = dy}); }

  std::vector<Call> calls;
};

std::vector<Call> apply(std::string_view message) {
  RecordingInjector rec;
  kelto::remote::handleInput(rec, message);
  return rec.calls;
}

// The message's value for key, or fallback when the key is absent or null.
template <class T>
T valueOr(const Json& message, const char* key, T fallback) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return fallback;
  return it->get<T>();
}

bool isCoordinate(double v) { return v >= 0 && v <= 1; }

void checkCall(const Call& call, const Json& message) {
  check(message.is_object(), "only an object makes a call");
  check(valueOr<std::string>(message, "t", "") == std::string(1, call.kind), "the call is of the message's kind");
  switch (call.kind) {
    case 'm':
    case 'b':
      check(isCoordinate(call.x) && isCoordinate(call.y), "coordinates lie on the screen");
      check(call.x == kelto::remote::clampNorm(valueOr<double>(message, "x", 0)) &&
                call.y == kelto::remote::clampNorm(valueOr<double>(message, "y", 0)),
            "coordinates are the message's, clamped");
      if (call.kind == 'b') {
        check(call.b == valueOr<std::int64_t>(message, "b", 0), "the button is the message's");
        check(call.d == valueOr<bool>(message, "d", false), "press or release is the message's");
      }
      break;
    case 'w':
      check(call.dx == valueOr<std::int64_t>(message, "dx", 0) && call.dy == valueOr<std::int64_t>(message, "dy", 0),
            "wheel amounts are the message's");
      break;
    case 'k':
      check(!call.c.empty(), "a key call names a key");
      check(call.c == valueOr<std::string>(message, "c", ""), "the key is the message's");
      check(kelto::base::isValidUtf8(call.c), "a key name is valid UTF-8");
      check(call.d == valueOr<bool>(message, "d", false), "press or release is the message's");
      break;
    default:
      check(false, "a call is one of the four kinds");
  }
}

// The message a viewer would send for call.
std::string messageFor(const Call& call) {
  Json m{{"t", std::string(1, call.kind)}};
  switch (call.kind) {
    case 'm':
      m["x"] = call.x;
      m["y"] = call.y;
      break;
    case 'b':
      m["b"] = call.b;
      m["d"] = call.d;
      m["x"] = call.x;
      m["y"] = call.y;
      break;
    case 'w':
      m["dx"] = call.dx;
      m["dy"] = call.dy;
      break;
    default:
      m["c"] = call.c;
      m["d"] = call.d;
  }
  return m.dump();
}

void checkKeyName(std::string_view code) {
  auto vk = kelto::remote::codeToVK(code);
  auto keysym = kelto::remote::codeToKeysym(code);
  check(vk.has_value() == keysym.has_value(), "both key tables know the same names");
  if (!vk) return;
  check(vk->vk != 0 && *keysym != 0, "a known key has codes");
  const bool letter = code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z';
  const bool digit = code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9';
  if (letter) {
    check(vk->vk == static_cast<std::uint16_t>(code[3]) && !vk->extended, "a letter key is its capital");
    check(*keysym == static_cast<std::uint32_t>(code[3] - 'A' + 'a'), "a letter keysym is its small letter");
  } else if (digit) {
    check(vk->vk == static_cast<std::uint16_t>(code[5]) && !vk->extended, "a digit key is its character");
    check(*keysym == static_cast<std::uint32_t>(code[5]), "a digit keysym is its character");
  } else {
    for (char ch : code) {
      const bool alnum = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
      check(alnum, "a named key is letters and digits");
    }
    check(!code.starts_with("Key") && !code.starts_with("Digit"), "no other name passes as a letter or digit");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);

  const auto calls = apply(message);
  check(calls.size() <= 1, "a message makes at most one call");
  if (!calls.empty()) {
    const Call& call = calls.front();
    checkCall(call, Json::parse(message, nullptr, false));
    check(apply(messageFor(call)) == calls, "the call written as a message makes the same call");
    if (call.kind == 'k') checkKeyName(call.c);
  }
  // Names straight from the input reach the tables without first having to form a key message.
  checkKeyName(message);
  return 0;
}
