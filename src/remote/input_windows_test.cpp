#include <windows.h>
#include <windowsx.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "remote/au_stream.h"
#include "remote/capture.h"
#include "remote/input.h"
#include "remote/remote_windows.h"
#include "remote/test_window_windows.h"

namespace kelto::remote {
namespace {

using testing::countOf;
using testing::LogFile;
using testing::TempFolder;
using testing::TestWindow;
using testing::WindowMessage;
using Messages = std::vector<WindowMessage>;

constexpr RECT kWindowAt{100, 100, 500, 400};

bool isKey(UINT msg) { return msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_SYSKEYDOWN || msg == WM_SYSKEYUP; }

// A key the tests end each step with: once the window has it, everything sent before has arrived.
constexpr const char* kMarkerDown = R"({"t":"k","c":"F8","d":true})";
constexpr const char* kMarkerUp = R"({"t":"k","c":"F8","d":false})";

bool hasMarker(const Messages& m) {
  for (const auto& w : m) {
    if (w.msg == WM_KEYUP && w.w == VK_F8) return true;
  }
  return false;
}

// Sends messages and then the marker, and returns what the window got before the marker.
Messages deliver(TestWindow& window, Injector& injector, const std::vector<std::string>& messages) {
  window.clear();
  for (const std::string& m : messages) handleInput(injector, m);
  handleInput(injector, kMarkerDown);
  handleInput(injector, kMarkerUp);
  EXPECT_TRUE(window.await(hasMarker)) << "the window never got the marker key";
  Messages got;
  for (const auto& w : window.messages()) {
    if (isKey(w.msg) && w.w == VK_F8) break;
    got.push_back(w);
  }
  return got;
}

std::string at(double x, double y) { return base::str(R"("x":)", x, R"(,"y":)", y); }

// Where a normalised position lands, in the window's client coordinates.
POINT clientPoint(double x, double y) {
  const Rect screen = grabBounds();
  auto [ax, ay] = absXY(x, y);
  auto [px, py] = screenXY(ax, ay, screen.width(), screen.height());
  return {px - kWindowAt.left, py - kWindowAt.top};
}

class SendInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_.emplace(kWindowAt, RGB(90, 90, 200));
    window_->activate();
    const Rect screen = grabBounds();
    w_ = screen.width();
    h_ = screen.height();
  }
  // The normalised position of the window's pixel (x, y).
  double nx(int x) const { return static_cast<double>(kWindowAt.left + x) / (w_ - 1); }
  double ny(int y) const { return static_cast<double>(kWindowAt.top + y) / (h_ - 1); }

  std::optional<TestWindow> window_;
  int w_ = 0, h_ = 0;
};

TEST_F(SendInputTest, PointerMovesAndButtonsLandWhereTheViewerPointed) {
  auto injector = newInjector();
  const double x = nx(150), y = ny(120);
  Messages got = deliver(*window_, *injector, {R"({"t":"m",)" + at(x, y) + "}"});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().msg, static_cast<UINT>(WM_MOUSEMOVE));
  const POINT want = clientPoint(x, y);
  EXPECT_NEAR(GET_X_LPARAM(got.back().l), want.x, 1);
  EXPECT_NEAR(GET_Y_LPARAM(got.back().l), want.y, 1);

  struct Case {
    int button;
    UINT down, up;
  };
  for (const Case& c : {Case{0, WM_LBUTTONDOWN, WM_LBUTTONUP}, Case{1, WM_MBUTTONDOWN, WM_MBUTTONUP},
                        Case{2, WM_RBUTTONDOWN, WM_RBUTTONUP}}) {
    SCOPED_TRACE(c.button);
    // Each press is somewhere else: the record that presses also moves there.
    const double bx = nx(40 + 60 * c.button), by = ny(200 + 20 * c.button);
    got = deliver(*window_, *injector,
                  {base::str(R"({"t":"b","b":)", c.button, R"(,"d":true,)", at(bx, by), "}"),
                   base::str(R"({"t":"b","b":)", c.button, R"(,"d":false,)", at(bx, by), "}")});
    std::vector<UINT> buttons;
    std::optional<POINT> pressedAt;
    for (const auto& m : got) {
      if (m.msg == WM_MOUSEMOVE) continue;
      buttons.push_back(m.msg);
      if (m.msg == c.down) pressedAt = POINT{GET_X_LPARAM(m.l), GET_Y_LPARAM(m.l)};
    }
    EXPECT_EQ(buttons, (std::vector<UINT>{c.down, c.up}));
    ASSERT_TRUE(pressedAt);
    const POINT wantAt = clientPoint(bx, by);
    EXPECT_NEAR(pressedAt->x, wantAt.x, 1);
    EXPECT_NEAR(pressedAt->y, wantAt.y, 1);
  }

  // A button the viewer numbers 3 (its "back" button) is nothing here: no press, no move.
  got = deliver(*window_, *injector, {R"({"t":"b","b":3,"d":true,)" + at(nx(10), ny(10)) + "}"});
  EXPECT_TRUE(got.empty()) << got.size() << " messages, the first " << got.front().msg;
}

TEST_F(SendInputTest, WheelsTurnByTheAmountsSentDownwardsBeingNegative) {
  auto injector = newInjector();
  struct Case {
    const char* message;
    std::vector<std::pair<UINT, int>> want;  // message and wheel delta
  };
  const std::vector<Case> cases = {
      {R"({"t":"w","dx":0,"dy":120})", {{WM_MOUSEWHEEL, -120}}},
      {R"({"t":"w","dx":0,"dy":-240})", {{WM_MOUSEWHEEL, 240}}},
      {R"({"t":"w","dx":-120,"dy":0})", {{WM_MOUSEHWHEEL, -120}}},
      {R"({"t":"w","dx":120,"dy":120})", {{WM_MOUSEWHEEL, -120}, {WM_MOUSEHWHEEL, 120}}},
      {R"({"t":"w","dx":0,"dy":0})", {}},
  };
  // Wheels turn the window under the pointer: it goes there first, as a viewer's pointer does.
  deliver(*window_, *injector, {R"({"t":"m",)" + at(nx(200), ny(150)) + "}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::pair<UINT, int>> got;
    for (const auto& m : deliver(*window_, *injector, {c.message})) {
      if (m.msg == WM_MOUSEWHEEL || m.msg == WM_MOUSEHWHEEL) got.emplace_back(m.msg, GET_WHEEL_DELTA_WPARAM(m.w));
    }
    EXPECT_EQ(got, c.want);
  }
}

struct KeyCase {
  const char* code;
  WPARAM vk;  // as the window sees it: left and right modifiers arrive as the plain one
  bool extended;
};

// The keys of the table, and the letter and digit rules, as the window gets them.
const KeyCase kKeys[] = {
    {"KeyA", 'A', false},         {"KeyZ", 'Z', false},           {"Digit0", '0', false},
    {"Digit7", '7', false},       {"Enter", VK_RETURN, false},    {"NumpadEnter", VK_RETURN, true},
    {"ArrowLeft", VK_LEFT, true}, {"Home", VK_HOME, true},        {"Delete", VK_DELETE, true},
    {"F5", VK_F5, false},         {"F12", VK_F12, false},         {"Numpad3", VK_NUMPAD3, false},
    {"Slash", VK_OEM_2, false},   {"NumpadDivide", VK_DIVIDE, true}, {"Backquote", VK_OEM_3, false},
    {"ShiftLeft", VK_SHIFT, false}, {"ControlRight", VK_CONTROL, true}, {"Escape", VK_ESCAPE, false},
};

bool extendedBit(LPARAM l) { return (l & (1 << 24)) != 0; }

void expectKeys(const Messages& got, const KeyCase& k) {
  std::vector<std::pair<UINT, WPARAM>> keys;
  for (const auto& m : got) {
    if (!isKey(m.msg)) continue;
    keys.emplace_back(m.msg, m.w);
    EXPECT_EQ(extendedBit(m.l), k.extended) << "message " << m.msg;
  }
  EXPECT_EQ(keys, (std::vector<std::pair<UINT, WPARAM>>{{WM_KEYDOWN, k.vk}, {WM_KEYUP, k.vk}}));
}

TEST_F(SendInputTest, KeysArriveAsTheirVirtualKeysWithTheExtendedFlag) {
  auto injector = newInjector();
  for (const KeyCase& k : kKeys) {
    SCOPED_TRACE(k.code);
    expectKeys(deliver(*window_, *injector,
                       {base::str(R"({"t":"k","c":")", k.code, R"(","d":true})"),
                        base::str(R"({"t":"k","c":")", k.code, R"(","d":false})")}),
               k);
  }
  // Names outside the table and the two rules send nothing.
  for (const char* code : {"Keya", "KeyAB", "Digit", "Digit10", "F13", "enter", "Unidentified"}) {
    SCOPED_TRACE(code);
    Messages got = deliver(*window_, *injector, {base::str(R"({"t":"k","c":")", code, R"(","d":true})")});
    EXPECT_TRUE(got.empty());
  }
}

// The capture helper's side: events arrive as units on its standard input, and its injector
// follows the input desktop on the thread that reads them.
TEST_F(SendInputTest, TheHelpersInputStreamInjectsFromItsOwnThreadUntilTheStreamEnds) {
  TempFolder dir;
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  base::UniqueFd readEnd(::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY));
  base::UniqueFd writeEnd(::_open_osfhandle(reinterpret_cast<intptr_t>(w), 0));
  ASSERT_TRUE(readEnd && writeEnd);

  std::optional<base::Error> ended = base::Error("not ended");
  std::string log;
  {
    LogFile logFile(dir.path("log.txt"));
    std::thread reader([&] { ended = injectFromStream(readEnd.get(), "stdin"); });
    auto send = [&](const std::string& m) {
      EXPECT_EQ(writeAU(writeEnd.get(), std::span(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()), "pipe"),
                std::nullopt);
    };
    window_->clear();
    for (const KeyCase& k : {kKeys[0], kKeys[5], kKeys[6]}) {
      send(base::str(R"({"t":"k","c":")", k.code, R"(","d":true})"));
      send(base::str(R"({"t":"k","c":")", k.code, R"(","d":false})"));
    }
    send("not an event");
    send(kMarkerDown);
    send(kMarkerUp);
    EXPECT_TRUE(window_->await(hasMarker));
    writeEnd.reset();
    reader.join();
    log = logFile.text();
  }
  EXPECT_EQ(ended, std::nullopt) << ended->message();
  Messages got = window_->messages();
  std::vector<WPARAM> downs;
  for (const auto& m : got) {
    if (m.msg == WM_KEYDOWN) downs.push_back(m.w);
  }
  EXPECT_EQ(downs, (std::vector<WPARAM>{'A', VK_RETURN, VK_LEFT, VK_F8}));
  EXPECT_EQ(countOf(log, "kelto-agent: capture attached to desktop \""), 1) << log;
}

}  // namespace
}  // namespace kelto::remote
