#include "remote/helper_driver.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "remote/encoder.h"
#include "support/xvfb.h"

// Last: Xlib defines macros (None, Bool) that clash with the names above.
#include <X11/Xlib.h>

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;

// The driver starts "<this program> capture-helper"; this test binary plays that program.
[[maybe_unused]] const bool kActsAsHelper = [] {
  std::ifstream cmdline("/proc/self/cmdline");
  std::string program, mode;
  std::getline(cmdline, program, '\0');
  std::getline(cmdline, mode, '\0');
  if (mode != "capture-helper") return false;
  // A helper gone wrong: it announces a unit larger than any the agent accepts, then hangs.
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && std::string(display) == "oversized") {
    const unsigned char header[4] = {0x01, 0x00, 0x00, 0x01};
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, header, sizeof header);
    ::pause();
  }
  auto ctx = base::Context::background()->withCancel();
  runCaptureHelper(ctx, STDOUT_FILENO, STDIN_FILENO);
  std::_Exit(1);
}();

// Collects what the driver writes to the track.
class RecordingTrack : public VideoTrack {
 public:
  std::optional<base::Error> writeSample(std::span<const std::uint8_t> unit, std::chrono::nanoseconds d) override {
    std::lock_guard lock(mu_);
    ++units_;
    if (d != std::chrono::nanoseconds(33'333'333)) wrongDuration_ = true;
    for (const NalUnit& n : splitAnnexB(unit)) {
      if (!n.nal.empty() && (n.nal[0] & 0x1f) == 5) ++keyframes_;
    }
    return std::nullopt;
  }
  bool takeKeyframeRequest() override { return false; }
  int units() {
    std::lock_guard lock(mu_);
    return units_;
  }
  int keyframes() {
    std::lock_guard lock(mu_);
    return keyframes_;
  }
  bool wrongDuration() {
    std::lock_guard lock(mu_);
    return wrongDuration_;
  }

 private:
  std::mutex mu_;
  int units_ = 0;
  int keyframes_ = 0;
  bool wrongDuration_ = false;
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 15s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The helper's process: the child of this process whose command line names the mode.
pid_t helperPid() {
  pid_t found = -1;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc != nullptr ? ::readdir(proc) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    std::ifstream cmdline(std::string("/proc/") + e->d_name + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (ppid == ::getpid() && state != 'Z' && args.find("capture-helper") != std::string::npos) {
      found = std::atoi(e->d_name);
    }
  }
  if (proc != nullptr) ::closedir(proc);
  return found;
}

class HelperDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << xvfb_.why();
    ::setenv("KELTO_HELPER_DISPLAY", xvfb_.display().c_str(), 1);
    ::unsetenv("KELTO_BASE_DIR");
    // Tests run side by side in processes of their own: each logs to a file of its own.
    logPath_ = ::testing::TempDir() + "helper_driver_test." + std::to_string(::getpid()) + "." +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(logPath_.c_str());
    ASSERT_TRUE(base::log::toFile(logPath_));
  }
  void TearDown() override {
    base::log::toStderr();
    std::remove(logPath_.c_str());
    ::unsetenv("KELTO_HELPER_DISPLAY");
  }

  testing::Xvfb xvfb_{320, 240};
  std::string logPath_;
};

TEST_F(HelperDriverTest, RelaysUnitsAndInputAndRestartsAHelperThatDies) {
  HelperDriver driver;
  RecordingTrack track;
  auto ctx = base::Context::background()->withCancel();
  std::thread stream([&] { driver.stream(ctx, track); });

  ASSERT_TRUE(eventually([&] { return track.keyframes() > 0 && track.units() > 3; }))
      << "units from the helper: " << track.units() << "\n" << readAll(logPath_);
  EXPECT_FALSE(track.wrongDuration());

  // Input goes through the helper into the helper's display.
  Display* dpy = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(dpy, nullptr);
  auto pointer = [&] {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return std::pair(rx, ry);
  };
  EXPECT_TRUE(eventually([&] {
    driver.input(R"({"t":"m","x":0.5,"y":0.25})");
    driver.input("garbage between events");
    return pointer() == std::pair(160, 60);
  })) << pointer().first << "," << pointer().second;
  XCloseDisplay(dpy);

  pid_t first = helperPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return count(readAll(logPath_), "kelto-agent: capture helper launched") == 2; }))
      << readAll(logPath_);
  int before = track.units();
  EXPECT_TRUE(eventually([&] { return track.units() > before + 3; })) << "the new helper streams";
  std::string log = readAll(logPath_);
  EXPECT_NE(log.find("kelto-agent: remote stream starting"), std::string::npos) << log;
  EXPECT_NE(log.find("kelto-agent: capture helper exited (code=0x89)"), std::string::npos)
      << "a death by SIGKILL is 128 + 9\n" << log;

  // The session's end stops the running helper at once.
  ctx->cancel();
  stream.join();
  EXPECT_NE(readAll(logPath_).find("kelto-agent: capture helper stopped while still running"), std::string::npos);
  EXPECT_TRUE(eventually([] { return helperPid() < 0; }, 5s)) << "no helper left behind";
  driver.input(R"({"t":"m","x":0,"y":0})");  // no helper: dropped
}

TEST_F(HelperDriverTest, AnOversizedUnitEndsTheRunAndTheHelperIsReplaced) {
  ::setenv("KELTO_HELPER_DISPLAY", "oversized", 1);
  HelperDriver driver;
  RecordingTrack track;
  auto ctx = base::Context::background()->withCancel();
  std::thread stream([&] { driver.stream(ctx, track); });
  EXPECT_TRUE(eventually([&] { return count(readAll(logPath_), "kelto-agent: capture helper launched") >= 2; }))
      << readAll(logPath_);
  ctx->cancel();
  stream.join();
  std::string log = readAll(logPath_);
  EXPECT_NE(log.find("kelto-agent: capture helper output: access unit too large: 16777217 bytes"), std::string::npos)
      << log;
  EXPECT_NE(log.find("kelto-agent: capture helper stopped while still running"), std::string::npos) << log;
  EXPECT_EQ(track.units(), 0);
  EXPECT_TRUE(eventually([] { return helperPid() < 0; }, 5s)) << "no helper left behind";
}

TEST_F(HelperDriverTest, ALaunchThatFailsIsRetried) {
  ::setenv("KELTO_HELPER_DISPLAY", "", 1);
  // No login manager runs here, so there is no graphical session to show in.
  HelperDriver driver;
  RecordingTrack track;
  auto ctx = base::Context::background()->withCancel();
  std::thread stream([&] { driver.stream(ctx, track); });
  EXPECT_TRUE(eventually([&] {
    return count(readAll(logPath_), "kelto-agent: capture helper launch failed: no active graphical session") >= 2;
  }, 10s)) << readAll(logPath_);
  ctx->cancel();
  stream.join();
  EXPECT_EQ(track.units(), 0);
}

}  // namespace
}  // namespace kelto::remote
