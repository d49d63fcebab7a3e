// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/unique_fd.h"
#include "devgw/device_registry.h"
#include "devgw/fleet_api.h"
#include "devgw/gateway.h"
#include "enroll/enroll.h"
#include "services.h"
#include "transport/session.h"

namespace kelto::devgw {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/fleet_test.XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

 private:
  std::string path_;
};

// The soak's side of the fleet socket: requests out, events in, each event returned once.
class FleetClient {
 public:
  explicit FleetClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  bool sendLine(const std::string& line) {
    const std::string text = line + "\n";
    return ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  bool send(const Json& request) { return sendLine(base::dumpJson(request)); }

  // The oldest event not yet returned that matches, waiting for more up to the timeout.
  std::optional<Json> next(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (!match(*it)) continue;
        Json found = std::move(*it);
        events_.erase(it);
        return found;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !readSome(left)) return std::nullopt;
    }
  }
  std::optional<Json> event(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    return next([&](const Json& e) { return e.value("event", "") == name; }, timeout);
  }
  std::optional<Json> answer(const std::string& id, std::chrono::milliseconds timeout = 30s) {
    return next([&](const Json& e) { return e.value("event", "") == "answer" && e.value("id", "") == id; }, timeout);
  }
  // Events received so far and not returned.
  std::vector<Json> unclaimed() {
    while (readSome(0ms)) {
    }
    return {events_.begin(), events_.end()};
  }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    partial_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
      events_.push_back(Json::parse(partial_.substr(0, nl)));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  base::UniqueFd fd_;
  bool connected_ = false;
  std::string partial_;
  std::deque<Json> events_;
};

struct Identity {
  std::string certPem;
  std::string keyPem;
};

Identity issue(const CertAuthority& ca, const std::string& hostname) {
  auto made = enroll::generateKeyAndCSR(hostname);
  EXPECT_TRUE(made) << made.error().message();
  auto csr = CertAuthority::parseCsr(made->csrPEM);
  EXPECT_TRUE(csr) << csr.error().message();
  auto cert = ca.issueClientCert(*csr);
  EXPECT_TRUE(cert) << cert.error().message();
  return {*cert, made->keyPEM};
}

class FleetApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fleet_ = std::make_shared<FleetApi>(FleetApiOptions{tmp_.path("fleet.sock"), tmp_.path("gateway")});
    GatewayOptions options;
    options.dataDir = tmp_.path("gateway");
    options.keepAgents = false;
    options.observer = fleet_;
    gateway_ = std::make_unique<Gateway>(options);
    auto started = gateway_->start();
    ASSERT_TRUE(started) << started.error().message();
    auto fleetStarted = fleet_->start();
    ASSERT_TRUE(fleetStarted) << fleetStarted.error().message();
    identity_ = issue(gateway_->ca(), "build-host-7");
    // As enrollment would have recorded it, so that the agent goes by its device id.
    ASSERT_TRUE(DeviceRegistry(tmp_.path("gateway")).record(identity_.certPem, "device-7", "build-host-7"));
    client_ = std::make_unique<FleetClient>(tmp_.path("fleet.sock"));
    ASSERT_TRUE(client_->connected());
    auto hello = client_->event("hello");
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["agents"], 0);
  }
  void TearDown() override {
    agentCtx_->cancel();
    gateway_->stop();
    fleet_->stop();
  }

  // The project's own agent session with the host services, until stopped.
  void startAgent() {
    transport::Config cfg;
    cfg.url = gateway_->connectUrl();
    cfg.clientCertPEM = identity_.certPem;
    cfg.clientKeyPEM = identity_.keyPem;
    cfg.gatewayCAPEM = gateway_->caPem();
    agent::addHostServices(cfg);
    agentEnd_ = std::async(std::launch::async, [ctx = agentCtx_, cfg] { return transport::run(ctx, cfg).message(); });
    auto up = client_->event("up");
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)["agent"], "device-7");
    EXPECT_EQ((*up)["name"], "build-host-7");
  }
  void stopAgent() {
    agentCtx_->cancel();
    if (agentEnd_.valid()) agentEnd_.wait_for(30s);
  }

  ScratchDir tmp_;
  std::shared_ptr<FleetApi> fleet_;
  std::unique_ptr<Gateway> gateway_;
  Identity identity_;
  std::unique_ptr<FleetClient> client_;
  base::ContextPtr agentCtx_ = base::Context::background()->withTimeout(90s);
  std::future<std::string> agentEnd_;
};

std::string decoded(const Json& answer) {
  auto bytes = base::base64Decode(answer.value("data", ""));
  return bytes ? *bytes : "<" + bytes.error().message() + ">";
}

TEST_F(FleetApiTest, AnswersEveryOperationOfARealAgentOnce) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  std::string content(150 * 1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  ASSERT_TRUE(base::writeFile(tmp_.path("data.bin"), content, 0600));
  const std::string upload = "bytes for the agent\n";

  struct Case {
    Json request;
    const char* outcome;
    std::function<void(const Json&)> check;
  };
  auto field = [](const char* key, Json want) {
    return [key, want](const Json& a) { EXPECT_EQ(a.value(key, Json()), want) << a.dump(); };
  };
  auto errorHas = [](std::string text) {
    return [text](const Json& a) { EXPECT_NE(a.value("error", "").find(text), std::string::npos) << a.dump(); };
  };
  const std::vector<Case> cases = {
      {{{"op", "job"}, {"command", "echo hi; echo oops >&2"}}, "ok",
       [](const Json& a) {
         EXPECT_EQ(a["stdout"], "hi\n");
         EXPECT_EQ(a["stderr"], "oops\n");
         EXPECT_EQ(a["exitCode"], 0);
       }},
      {{{"op", "job"}, {"command", "exit 3"}}, "ok", field("exitCode", 3)},
      {{{"op", "term"}, {"shell", "/bin/sh"}, {"input", "echo A$((40+2))B"}, {"expect", "A42B"}}, "ok",
       field("exitCode", -1)},
      {{{"op", "term"}, {"shell", "/bin/sh"}, {"input", "exit 3"}, {"expect", "never"}}, "error",
       errorHas("terminal ended with code 3 before printing \"never\"")},
      {{{"op", "ls"}, {"path", tmp_.path()}}, "ok",
       [](const Json& a) {
         const auto& names = a["entries"];
         EXPECT_NE(std::find(names.begin(), names.end(), "data.bin"), names.end()) << a.dump();
       }},
      {{{"op", "ls"}, {"path", tmp_.path("missing")}}, "error", errorHas(tmp_.path("missing"))},
      {{{"op", "get"}, {"path", tmp_.path("data.bin")}}, "ok",
       [&](const Json& a) {
         EXPECT_EQ(a["size"], content.size());
         EXPECT_EQ(decoded(a), content);
       }},
      {{{"op", "get"}, {"path", tmp_.path("data.bin")}, {"maxBytes", 1000}}, "error",
       errorHas("the file is larger than 1000 bytes")},
      {{{"op", "get"}, {"path", tmp_.path("missing")}}, "error", errorHas(tmp_.path("missing"))},
      {{{"op", "put"}, {"path", tmp_.path("uploaded")}, {"data", base::base64Encode(upload)}}, "ok",
       [&](const Json&) { EXPECT_EQ(base::readFile(tmp_.path("uploaded")).value_or("<none>"), upload); }},
      {{{"op", "put"}, {"path", tmp_.path("missing/uploaded")}, {"data", base::base64Encode(upload)}}, "error",
       errorHas(tmp_.path("missing/uploaded"))},
      {{{"op", "job"}}, "refused", errorHas("missing command")},
      {{{"op", "reboot"}}, "refused", errorHas("unknown op \"reboot\"")},
      {{{"op", "get"}, {"path", "/x"}, {"maxBytes", 0}}, "refused", errorHas("maxBytes")},
      {{{"op", "put"}, {"path", "/x"}, {"data", "not base64!"}}, "refused", errorHas("data: illegal base64")},
      {{{"agent", "device-8"}, {"op", "ls"}, {"path", "/"}}, "unreachable", errorHas("\"device-8\" is not connected")},
  };
  // All at once: the agent runs them side by side, and each answer finds its request.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json request = cases[i].request;
    request["id"] = "r" + std::to_string(i);
    if (!request.contains("agent")) request["agent"] = "device-7";
    ASSERT_TRUE(client_->send(request));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request.dump());
    auto answer = client_->answer("r" + std::to_string(i));
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["outcome"], cases[i].outcome) << answer->dump();
    cases[i].check(*answer);
  }

  // The failed upload's answers to its chunk and its end came before this upload's, in frame order,
  // and are not taken for second answers.
  ASSERT_TRUE(client_->send({{"id", "after"}, {"agent", "device-7"}, {"op", "put"}, {"path", tmp_.path("again")},
                             {"data", base::base64Encode(upload)}}));
  auto after = client_->answer("after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["outcome"], "ok") << after->dump();

  ASSERT_TRUE(client_->send({{"id", "r0"}, {"agent", "device-7"}, {"op", "ls"}, {"path", "/"}}));
  auto reused = client_->answer("r0");
  ASSERT_TRUE(reused);
  EXPECT_EQ((*reused)["outcome"], "refused");
  EXPECT_EQ((*reused)["error"], "request id \"r0\" was used already");
  ASSERT_TRUE(client_->sendLine("not json"));
  ASSERT_TRUE(client_->send({{"agent", "device-7"}, {"op", "ls"}, {"path", "/"}}));
  for (const char* want : {"request: invalid JSON", "request without a valid id"}) {
    auto error = client_->event("error");
    ASSERT_TRUE(error);
    EXPECT_NE((*error)["error"].get<std::string>().find(want), std::string::npos) << error->dump();
  }
  for (const Json& e : client_->unclaimed()) ADD_FAILURE() << "unexpected event " << e.dump();
}

TEST_F(FleetApiTest, ATimedOutRequestsLateAnswerAndADisconnectAreReported) {
  startAgent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(client_->send({{"id", "slow"}, {"agent", "device-7"}, {"op", "job"}, {"command", "sleep 1; echo done"},
                             {"timeoutMs", 100}}));
  auto slow = client_->answer("slow");
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["outcome"], "timeout");
  EXPECT_EQ((*slow)["error"], "no answer within 100ms");
  auto late = client_->next([](const Json& e) { return e.value("event", "") == "late" && e.value("type", "") == "job_result"; },
                            30s);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["id"], "slow");
  EXPECT_EQ((*late)["answered"], "timeout");

  ASSERT_TRUE(client_->send({{"id", "cut"}, {"agent", "device-7"}, {"op", "job"}, {"command", "sleep 60"}}));
  // The agent reads frames in order: once the second is answered, the first runs.
  ASSERT_TRUE(client_->send({{"id", "ping"}, {"agent", "device-7"}, {"op", "job"}, {"command", "true"}}));
  ASSERT_TRUE(client_->answer("ping"));
  stopAgent();
  auto cut = client_->answer("cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["outcome"], "disconnected");
  EXPECT_EQ((*cut)["error"], "agent device-7 disconnected");
  auto down = client_->event("down");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["agent"], "device-7");
}

// An agent that answers twice cannot be made from the real one: this session is driven by hand, as
// the gateway's io thread would drive it.
class HandDrivenAgent {
 public:
  HandDrivenAgent(FleetApi& fleet, const Identity& id) : fleet_(fleet) {
    Json response{{"type", "auth_response"}, {"cert", id.certPem}};
    AgentIdentity identity;
    identity.commonName = "hand-host";
    conn_ = std::make_shared<AgentConnection>(identity, base::dumpJson(response), false);
    // Called under the connection's lock: it takes only its own.
    conn_->attach([this] {
      {
        std::lock_guard lock(mu_);
        queued_ = true;
      }
      queuedChanged_.notify_all();
    });
    fleet_.agentAuthenticated(conn_);
  }
  ~HandDrivenAgent() { disconnect(); }
  void disconnect() {
    if (gone_) return;
    gone_ = true;
    conn_->finish({});
    fleet_.agentDisconnected(*conn_);
  }
  // The next frame the fleet API sent to this agent.
  std::optional<Json> sent(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto out = conn_->takeOutgoing()) return Json::parse(out->data);
      std::unique_lock lock(mu_);
      if (!queuedChanged_.wait_until(lock, deadline, [this] { return queued_; })) return std::nullopt;
      queued_ = false;
    }
  }
  bool answer(const Json& frame) { return fleet_.takeFrame(*conn_, base::dumpJson(frame)); }

 private:
  FleetApi& fleet_;
  std::shared_ptr<AgentConnection> conn_;
  std::mutex mu_;
  std::condition_variable queuedChanged_;
  bool queued_ = false;
  bool gone_ = false;
};

TEST_F(FleetApiTest, ASecondAnswerIsReportedAndATerminalStopsOnlyOnItsText) {
  HandDrivenAgent agent(*fleet_, identity_);
  auto up = client_->event("up");
  ASSERT_TRUE(up);
  EXPECT_EQ((*up)["agent"], "device-7");

  ASSERT_TRUE(client_->send({{"id", "j"}, {"agent", "device-7"}, {"op", "job"}, {"command", "echo x"}}));
  auto job = agent.sent();
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["type"], "job");
  const std::string jobId = (*job)["jobId"];
  const Json result{{"type", "job_result"}, {"jobId", jobId}, {"exitCode", 0}};
  EXPECT_TRUE(agent.answer({{"type", "job_output"}, {"jobId", jobId}, {"stream", "stdout"}, {"data", "x\n"}}));
  EXPECT_TRUE(agent.answer(result));
  auto answer = client_->answer("j");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["stdout"], "x\n");
  EXPECT_TRUE(agent.answer(result));
  auto late = client_->event("late");
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, (Json{{"event", "late"}, {"id", "j"}, {"type", "job_result"}, {"answered", "ok"}}));

  EXPECT_TRUE(agent.answer({{"type", "fs_end"}, {"opId", "fleet-0000-1-elsewhere"}}));
  auto stray = client_->event("stray");
  ASSERT_TRUE(stray);
  EXPECT_EQ((*stray)["frameId"], "fleet-0000-1-elsewhere");
  EXPECT_FALSE(agent.answer({{"type", "heartbeat"}, {"metrics", Json::object()}})) << "left to the gateway";
  EXPECT_FALSE(agent.answer({{"type", "job_result"}, {"jobId", "console-1"}})) << "not a fleet id";

  ASSERT_TRUE(client_->send({{"id", "t"}, {"agent", "device-7"}, {"op", "term"}, {"input", "echo A$((40+2))B"},
                             {"expect", "A42B"}}));
  auto start = agent.sent();
  auto typed = agent.sent();
  ASSERT_TRUE(start && typed);
  EXPECT_EQ((*start)["type"], "term_start");
  EXPECT_EQ((*typed)["data"], "echo A$((40+2))B\n");
  const std::string sessionId = (*start)["sessionId"];
  // The typed line's echo is not the text, and the text may come in two pieces.
  for (const char* piece : {"$ echo A$((40+2))B\r\nA4", "2B\r\n$ "}) {
    EXPECT_FALSE(agent.sent(0ms)) << "stopped before its text";
    EXPECT_TRUE(agent.answer({{"type", "term_stdout"}, {"sessionId", sessionId}, {"data", piece}}));
  }
  auto stop = agent.sent();
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, (Json{{"type", "term_stop"}, {"sessionId", sessionId}}));
  EXPECT_TRUE(agent.answer({{"type", "term_exit"}, {"sessionId", sessionId}, {"exitCode", -1}}));
  auto term = client_->answer("t");
  ASSERT_TRUE(term);
  EXPECT_EQ((*term)["outcome"], "ok");

  // A request in flight when the session ends is answered at once.
  ASSERT_TRUE(client_->send({{"id", "g"}, {"agent", "device-7"}, {"op", "get"}, {"path", "/x"}}));
  ASSERT_TRUE(agent.sent());
  agent.disconnect();
  auto cut = client_->answer("g");
  ASSERT_TRUE(cut);
  EXPECT_EQ((*cut)["outcome"], "disconnected");
  EXPECT_TRUE(client_->event("down"));
  for (const Json& e : client_->unclaimed()) ADD_FAILURE() << "unexpected event " << e.dump();
}

TEST(FleetApiSocket, TakesOverAStaleSocketButNotALiveOne) {
  ScratchDir tmp;
  const std::string path = tmp.path("fleet.sock");
  {
    // What a killed gateway leaves behind: the file of a socket nobody listens on.
    base::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(dead.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  FleetApi first(FleetApiOptions{path, tmp.path()});
  auto started = first.start();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(FleetClient(path).connected());

  FleetApi second(FleetApiOptions{path, tmp.path()});
  auto refused = second.start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fleet socket " + path + ": another program serves it");
  EXPECT_TRUE(FleetClient(path).connected()) << "the first still serves";

  first.stop();
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(base::writeFile(path, "", 0600));
  auto notSocket = FleetApi(FleetApiOptions{path, tmp.path()}).start();
  ASSERT_FALSE(notSocket);
  EXPECT_EQ(notSocket.error().message(), "fleet socket " + path + ": the file exists and is no socket");
}

}  // namespace
}  // namespace kelto::devgw
