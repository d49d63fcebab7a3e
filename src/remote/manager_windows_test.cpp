#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/context.h"
#include "remote/manager.h"
#include "remote/test_window_windows.h"

namespace kelto::remote {
namespace {

using testing::countOf;
using testing::LogFile;
using testing::TempFolder;

class CountingDriver : public SessionDriver {
 public:
  void input(std::string_view) override { ++inputs; }
  void stream(const base::ContextPtr&, VideoTrack&) override { ++streams; }
  std::atomic<int> inputs{0};
  std::atomic<int> streams{0};
};

// This build has no WebRTC: a session start fails as any start whose connection cannot be made,
// with a line that says why, and leaves nothing behind.
TEST(ManagerWithoutWebRtc, RefusesEverySessionAndSaysWhy) {
  TempFolder dir;
  auto driver = std::make_shared<CountingDriver>();
  std::atomic<int> emitted{0};
  std::string log;
  {
    LogFile logFile(dir.path("log.txt"));
    Manager manager([driver] { return driver; });
    auto ctx = base::Context::background()->withCancel();
    for (const char* ice : {"", R"([{"urls":["stun:stun.example:3478"]}])"}) {
      manager.start(ctx, "s1", ice, [&](const std::string&, const std::string&) { ++emitted; });
    }
    manager.signal("s1", R"({"kind":"answer","sdp":"v=0"})");
    manager.stop("s1");
    Manager byDefault;
    byDefault.start(ctx, "s2", "", [&](const std::string&, const std::string&) { ++emitted; });
    log = logFile.text();
  }
  EXPECT_EQ(emitted, 0);
  EXPECT_EQ(driver->streams, 0);
  EXPECT_EQ(countOf(log, "kelto-agent: remote session \"s1\": create peer connection: WebRTC is not part of this build"),
            2)
      << log;
  EXPECT_EQ(countOf(log, "kelto-agent: remote session \"s2\": create peer connection: WebRTC is not part of this build"),
            1)
      << log;
}

}  // namespace
}  // namespace kelto::remote
