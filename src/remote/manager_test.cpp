#include "remote/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/webrtc_peer.h"

namespace kelto::remote {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// What the manager sent to the viewer, in order.
class Viewer {
 public:
  Emit emit() {
    return [this](const std::string& id, const std::string& payload) {
      std::lock_guard lock(mu_);
      sent_.push_back({id, payload});
      cv_.notify_all();
    };
  }
  // Waits until pred holds for the payloads sent so far; false at the deadline.
  template <class Pred>
  bool await(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(sent_); });
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// A driver that streams nothing and tells when its stream starts and ends.
struct ProbeDriver : SessionDriver {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  void input(std::string_view) override {}
  void stream(const base::ContextPtr& ctx, VideoTrack&) override {
    ++started;
    ctx->wait();
    ++ended;
  }
};

int countKind(const std::vector<std::pair<std::string, std::string>>& sent, const std::string& kind) {
  int n = 0;
  for (const auto& [id, payload] : sent) n += json::parse(payload)["kind"] == kind ? 1 : 0;
  return n;
}

TEST(Manager, OffersVideoBeforeTheInputChannelAndTricklesCandidatesAfterTheOffer) {
  auto driver = std::make_shared<ProbeDriver>();
  Manager manager([driver] { return driver; });
  Viewer viewer;
  auto ctx = base::Context::background()->withCancel();
  manager.start(ctx, "s1", "", viewer.emit());

  ASSERT_TRUE(viewer.await([](auto& sent) { return countKind(sent, "ice") > 0; }))
      << "no candidate within 10 s";
  auto sent = viewer.sent();
  json offer = json::parse(sent.front().second);
  EXPECT_EQ(sent.front().first, "s1");
  ASSERT_EQ(offer["kind"], "offer") << "the offer goes before any candidate";
  EXPECT_EQ(offer.size(), 2u);
  const std::string sdp = offer["sdp"];
  auto video = sdp.find("m=video");
  auto app = sdp.find("m=application");
  ASSERT_NE(video, std::string::npos) << sdp;
  ASSERT_NE(app, std::string::npos) << sdp;
  EXPECT_LT(video, app) << "the video section comes first";
  EXPECT_NE(sdp.find("H264/90000"), std::string::npos);
  EXPECT_NE(sdp.find("a=sendonly"), std::string::npos);
  EXPECT_EQ(countKind(sent, "offer"), 1);

  json ice = json::parse(sent[1].second);
  ASSERT_EQ(ice["kind"], "ice");
  const json& c = ice["candidate"];
  ASSERT_TRUE(c.is_object());
  std::vector<std::string> keys;
  for (auto it = c.begin(); it != c.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}));
  EXPECT_EQ(c["candidate"].get<std::string>().rfind("candidate:", 0), 0u) << c;
  EXPECT_EQ(c["sdpMLineIndex"], 0) << "one bundled transport";
  EXPECT_TRUE(c["sdpMid"].is_string()) << c;
  EXPECT_TRUE(c["usernameFragment"].is_null());
  for (const auto& [id, payload] : sent) {
    json p = json::parse(payload);
    if (p["kind"] == "ice") {
      EXPECT_FALSE(p["candidate"]["candidate"].get<std::string>().empty());
    }
  }

  EXPECT_EQ(driver->started, 1);
  manager.stop("s1");
  EXPECT_EQ(driver->ended, 1) << "stop ends the stream before it returns";
}

TEST(Manager, ReplacingASessionEndsTheOldStreamAndOffersAgain) {
  std::vector<std::shared_ptr<ProbeDriver>> drivers;
  Manager manager([&] {
    drivers.push_back(std::make_shared<ProbeDriver>());
    return drivers.back();
  });
  Viewer viewer;
  auto ctx = base::Context::background()->withCancel();
  manager.start(ctx, "same", "[]", viewer.emit());
  ASSERT_TRUE(viewer.await([](auto& sent) { return countKind(sent, "offer") == 1; }));
  manager.start(ctx, "same", "[]", viewer.emit());
  ASSERT_TRUE(viewer.await([](auto& sent) { return countKind(sent, "offer") == 2; }));
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_EQ(drivers[0]->ended, 1) << "the replaced session's stream ended";
  EXPECT_EQ(drivers[1]->ended, 0);
  auto sent = viewer.sent();
  EXPECT_NE(json::parse(sent.front().second)["sdp"], json::parse(sent.back().second)["sdp"]) << "a new connection";

  // The gateway session's end ends the stream; the peer stays until a stop.
  ctx->cancel();
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       drivers[1]->ended == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(drivers[1]->ended, 1);
  manager.stop("same");
}

TEST(Manager, SignalsThatDoNotApplyChangeNothing) {
  auto driver = std::make_shared<ProbeDriver>();
  Manager manager([driver] { return driver; });
  Viewer viewer;
  auto ctx = base::Context::background()->withCancel();

  // Nothing is live: every request is a no-op.
  manager.signal("nobody", R"({"kind":"answer","sdp":"v=0"})");
  manager.stop("nobody");
  EXPECT_TRUE(viewer.sent().empty());

  manager.start(ctx, "s", R"([{"urls":["stun:127.0.0.1:9"]}, 5, {"urls":"bad"}])", viewer.emit());
  ASSERT_TRUE(viewer.await([](auto& sent) { return countKind(sent, "offer") == 1; }));
  for (const char* signal : {
           "", "not json", "[]", R"({"kind":"offer","sdp":"v=0"})", R"({"kind":"answer"})",
           R"({"kind":"answer","sdp":42})", R"({"kind":"answer","sdp":"garbage"})", R"({"kind":"ice"})",
           R"({"kind":"ice","candidate":"x"})", R"({"kind":"ice","candidate":{"candidate":7}})",
           R"({"kind":"ice","candidate":{"candidate":"candidate:1 1 UDP 1 10.0.0.1 9 typ host","sdpMLineIndex":70000}})",
           R"({"kind":"ice","candidate":{"candidate":"garbage","sdpMid":"nope","sdpMLineIndex":null}})",
           R"({"kind":"ice","candidate":{"candidate":"candidate:1 1 UDP 1 x.local 9 typ host","sdpMLineIndex":0}})",
           R"({"kind":"ice","candidate":{"candidate":"","sdpMLineIndex":0}})",
           R"({"kind":"bye"})",
       }) {
    manager.signal("s", signal);
  }
  EXPECT_EQ(countKind(viewer.sent(), "offer"), 1) << "the agent never answers an offer";
  EXPECT_EQ(driver->started, 1);
  EXPECT_EQ(driver->ended, 0) << "the session goes on";
  manager.stop("s");
  manager.stop("s");
  EXPECT_EQ(driver->ended, 1);
  manager.signal("s", R"({"kind":"answer","sdp":"v=0"})");
}

TEST(IceServers, KeepWhatParses) {
  auto servers = parseIceServers(
      R"([{"urls":["stun:a:3478","turn:b:3478?transport=udp"],"username":"u","credential":"p@ss"},)"
      R"({"urls":"stun:c:1"}, {"urls":[1,"turns:d:5349"],"credential":{"oauth":1}}, "x"])");
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].urls, (std::vector<std::string>{"stun:a:3478", "turn:b:3478?transport=udp"}));
  EXPECT_EQ(servers[0].username, "u");
  EXPECT_EQ(servers[0].credential, "p@ss");
  EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"stun:c:1"}));
  EXPECT_EQ(servers[2].urls, (std::vector<std::string>{"turns:d:5349"}));
  EXPECT_EQ(servers[2].credential, "");
  EXPECT_TRUE(parseIceServers("{").empty());
  EXPECT_TRUE(parseIceServers(R"({"urls":[]})").empty());
}

}  // namespace
}  // namespace kelto::remote
