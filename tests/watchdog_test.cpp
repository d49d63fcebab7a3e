// The watchdog end to end: real agent processes in its slots, release builds served over HTTP on
// 127.0.0.1, control messages on its socket. The test binary runs itself as the watchdog (the same
// run as `kelto-watchdog run`, with a test release key and short timings), so that it can be killed.
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "ipc/channel.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "run_watchdog.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "svc/signals.h"
#include "wdupdate/failsafe.h"
#include "wdupdate/store.h"
#include "wdupdate/systemd.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;

// Polls until pred holds; false at the time-out. The limit only ends a wait that would never end:
// the watchdog under test is this test program, which copies itself whole into slot A at its start,
// and a sanitizer build of it is hundreds of megabytes that a loaded machine copies slowly.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling the watchdog's files and processes
  }
  return true;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Gone, or a zombie that whoever inherited it has not reaped yet.
bool ended(pid_t pid) {
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close, 4, ") Z ") == 0;
}

size_t lineCount(const std::string& path) {
  auto text = base::readFile(path);
  return text ? static_cast<size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// A cgroup of the pids controller that one process is moved into, so that its number of tasks can be
// capped: the one honest way to make thread creation fail for a process of root, which no rlimit
// holds back. Empty (ok() false) where no such cgroup can be made.
class TaskLimit {
 public:
  explicit TaskLimit(pid_t pid) : pid_(pid) {
    for (std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      std::string dir = root + "/kelto-test-" + std::to_string(::getpid());
      if (::mkdir(dir.c_str(), 0755) != 0) continue;
      if (fs::exists(dir + "/pids.max") && write(dir + "/cgroup.procs", std::to_string(pid))) {
        root_ = root;
        dir_ = dir;
        return;
      }
      ::rmdir(dir.c_str());
    }
  }
  ~TaskLimit() {
    if (dir_.empty()) return;
    lift();
    write(root_ + "/cgroup.procs", std::to_string(pid_));
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return !dir_.empty(); }
  // No task more than there are now.
  bool freeze() {
    auto current = base::readFile(dir_ + "/pids.current");
    return current && write(dir_ + "/pids.max", *current);
  }
  void lift() { write(dir_ + "/pids.max", "max"); }

 private:
  static bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text << std::flush;
    return out.good();
  }
  pid_t pid_;
  std::string root_, dir_;
};

// A test agent: records each start (role and pid) beside itself, then waits or exits with a code.
std::string agentScript(const std::string& build, int exitCode = -1) {
  // The environment is written before the start is recorded, so a recorded start has its env file.
  std::string script = "#!/bin/sh\n# build " + build + "\n" +
                       "env > \"$(dirname \"$0\")/env-$KELTO_ROLE\"\n" +
                       "echo \"$KELTO_ROLE $$\" >> \"$(dirname \"$0\")/starts\"\n";
  script += exitCode >= 0 ? "exit " + std::to_string(exitCode) + "\n" : "exec sleep 600\n";
  return script;
}

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::makeDirs(base_ + "/bin/slots/A", 0755));
    ASSERT_TRUE(base::writeFile(base_ + "/bin/slots/A/kelto-agent", agentScript("1"), 0755));
  }
  void TearDown() override {
    if (watchdog_) {
      watchdog_->signal(SIGKILL);
      watchdog_->wait(10s);
    }
    for (const char* slot : {"A", "B"}) {
      for (auto& [role, pid] : starts(slot)) ::kill(pid, SIGKILL);
    }
  }

  void startWatchdog(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{{"KELTO_TEST_RUN_WATCHDOG", "1"},
                                           {"KELTO_TEST_IDLE_MS", "30000"},
                                           {"KELTO_TEST_BACKOFF_MS", "1000"},
                                           {"KELTO_BASE_DIR", base_},
                                           {"KELTO_CONTROL_SOCKET", socket_},
                                           {"KELTO_TEST_RELEASE_KEY", base::base64Encode(key_.publicKey())},
                                           {"KELTO_TEST_PROBATION_SECS", "90"},
                                           {"KELTO_TEST_TICK_MS", "200"},
                                           // Every start disarms the self-update's failsafe through systemctl.
                                           {"KELTO_UNIT_DIR", dir_.path("units")},
                                           {"KELTO_SYSTEMCTL", "/bin/true"}};
    for (auto& [k, v] : extra) env[k] = v;
    watchdog_ = std::make_unique<ChildProcess>("/proc/self/exe", std::vector<std::string>{}, env, dir_.path("watchdog.log"));
    ASSERT_TRUE(eventually([&] { return fs::exists(socket_); })) << watchdog_->log();
  }

  std::vector<std::pair<std::string, pid_t>> starts(const std::string& slot) {
    std::vector<std::pair<std::string, pid_t>> out;
    std::ifstream in(base_ + "/bin/slots/" + slot + "/starts");
    std::string role;
    pid_t pid;
    while (in >> role >> pid) out.emplace_back(role, pid);
    return out;
  }
  base::Json slots() {
    auto text = base::readFile(base_ + "/state/slots.json");
    auto j = base::parseJsonObject(text.value_or(""));
    return j ? *j : base::Json();
  }
  std::string phase() {
    auto s = slots();
    return s.contains("phase") ? s["phase"].get<std::string>() : "";
  }
  void send(ipc::Message m) {
    auto sent = ipc::send(base::Context::background(), m, socket_);
    ASSERT_TRUE(sent) << sent.error().message();
  }
  // An offer of build as a candidate, served at path.
  ipc::Message offer(const std::string& path, const std::string& build) {
    http_.set(path, testing::Reply{200, build, ""});
    return ipc::Message{ipc::kStageUpdate, "2.0.0", http_.url(path), releasesign::sha256Hex(build),
                        key_.signBase64(build)};
  }

  testing::TempDir dir_;
  std::string base_ = dir_.path("base");
  std::string socket_ = dir_.path("run/watchdog.sock");
  releasesign::TestKey key_;
  testing::HttpServer http_;
  std::unique_ptr<ChildProcess> watchdog_;
};

TEST_F(Watchdog, FirstBootStartsSlotAAsIncumbentWithItsEnvironment) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; })) << watchdog_->log();
  EXPECT_EQ(*base::readFile(base_ + "/state/slots.json"),
            "{\n  \"good\": \"A\",\n  \"active\": \"A\",\n  \"candidate\": \"\",\n  \"phase\": \"idle\",\n"
            "  \"restartCount\": 0\n}");
  std::string env = *base::readFile(base_ + "/bin/slots/A/env-incumbent");
  for (std::string entry : {"KELTO_STATE_DIR=" + base_ + "/identity", std::string("KELTO_GATEWAY_URL=\n"),
                            std::string("KELTO_ENROLL_URL=\n"), std::string("KELTO_ENROLL_TOKEN=\n"),
                            std::string("KELTO_GATEWAY_CA=\n"), std::string("KELTO_WATCHDOG_VERSION=1.2.0\n"),
                            std::string("KELTO_ROLE=incumbent\n")}) {
    EXPECT_NE(env.find(entry), std::string::npos) << entry << "\n" << env;
  }
  EXPECT_NE(watchdog_->log().find("watchdog: no config at " + base_ + "/config.json"), std::string::npos);

  // An incumbent killed from outside is started again at once.
  ::kill(starts("A")[0].second, SIGKILL);
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 2; }));
  EXPECT_EQ(starts("A")[1].first, "incumbent");
}

TEST_F(Watchdog, UpdateRunsTheCandidateBesideTheIncumbentUntilCommit) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  std::string build = agentScript("2");
  send(offer("/agent-2", build));
  ASSERT_TRUE(eventually([&] { return starts("B").size() == 1; })) << watchdog_->log();
  EXPECT_EQ(starts("B")[0].first, "candidate");
  EXPECT_EQ(*base::readFile(base_ + "/bin/slots/B/kelto-agent"), build);
  EXPECT_EQ(phase(), "probation");
  EXPECT_EQ(slots()["candidateVersion"], "2.0.0");
  pid_t incumbent = starts("A")[0].second;
  EXPECT_TRUE(alive(incumbent));

  send(ipc::Message{ipc::kCommit});
  ASSERT_TRUE(eventually([&] { return phase() == "idle"; })) << watchdog_->log();
  EXPECT_EQ(slots()["good"], "B");
  EXPECT_EQ(slots()["active"], "B");
  ASSERT_TRUE(eventually([&] { return !alive(incumbent) || fs::exists("/proc/" + std::to_string(incumbent)) == false; }));
  EXPECT_TRUE(alive(starts("B")[0].second));
  EXPECT_EQ(starts("A").size(), 1u) << "the stopped incumbent is not started again";
}

TEST_F(Watchdog, RejectedBuildsRollBackAndLeaveNothingBehind) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  std::string build = agentScript("2");
  std::string digestSig = key_.signBase64(releasesign::sha256Hex(build));
  releasesign::TestKey stranger;
  struct Case {
    std::string name;
    ipc::Message msg;
    std::string log;
  } cases[] = {
      {"wrong digest", offer("/a1", build), "candidate 2.0.0: sha256 mismatch"},
      {"wrong key", offer("/a2", build), "candidate 2.0.0: signature does not verify against release key"},
      {"signature over the digest", offer("/a3", build),
       "candidate 2.0.0: signature does not verify against release key"},
      {"404", offer("/a4", build), "download candidate 2.0.0: download " + http_.url("/a4") + ": status 404"},
      {"206", offer("/a5", build), "download candidate 2.0.0: download " + http_.url("/a5") + ": status 206"},
  };
  cases[0].msg.sha256 = releasesign::sha256Hex("something else");
  cases[1].msg.sig = stranger.signBase64(build);
  cases[2].msg.sig = digestSig;
  http_.set("/a4", testing::Reply{404, "gone", ""});
  http_.set("/a5", testing::Reply{206, build.substr(0, 10), ""});
  // Two cases end with the same line, so each waits for a line of its own before judging it.
  const std::string kOfferFailed = "watchdog: update offer: ";
  auto offerLines = [&] {
    std::vector<std::string> lines;
    std::string log = watchdog_->log();
    for (size_t at = log.find(kOfferFailed); at != std::string::npos; at = log.find(kOfferFailed, at + 1)) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      lines.push_back(log.substr(at, end - at));
    }
    return lines;
  };
  for (const auto& c : cases) {
    size_t before = offerLines().size();
    send(c.msg);
    ASSERT_TRUE(eventually([&] { return offerLines().size() > before; })) << c.name << "\n" << watchdog_->log();
    EXPECT_EQ(offerLines()[before], kOfferFailed + "stage candidate: " + c.log) << c.name;
    EXPECT_EQ(phase(), "rolled_back") << c.name << "\n" << watchdog_->log();
    EXPECT_FALSE(fs::exists(base_ + "/bin/slots/B/kelto-agent")) << c.name;
    if (fs::exists(base_ + "/bin/slots/B")) {
      for (auto& e : fs::directory_iterator(base_ + "/bin/slots/B")) ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  EXPECT_TRUE(starts("B").empty());
  EXPECT_TRUE(alive(starts("A")[0].second));
}

TEST_F(Watchdog, CandidateThatKeepsExitingIsRolledBackAtTheThirdExit) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  send(offer("/crash", agentScript("2", 3)));
  ASSERT_TRUE(eventually([&] { return phase() == "rolled_back"; })) << watchdog_->log();
  EXPECT_EQ(starts("B").size(), 3u);
  EXPECT_EQ(slots()["restartCount"], 0);
  EXPECT_TRUE(alive(starts("A")[0].second));
}

TEST_F(Watchdog, ProbationDeadlineRollsBack) {
  startWatchdog({{"KELTO_TEST_PROBATION_SECS", "1"}});
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  send(offer("/slow", agentScript("2")));
  ASSERT_TRUE(eventually([&] { return starts("B").size() == 1; }));
  pid_t candidate = starts("B")[0].second;
  ASSERT_TRUE(eventually([&] { return phase() == "rolled_back"; }, 30s)) << watchdog_->log();
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(candidate)); }));
}

TEST_F(Watchdog, RestartDuringProbationBootsOnlyTheGoodSlot) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  send(offer("/b", agentScript("2")));
  ASSERT_TRUE(eventually([&] { return starts("B").size() == 1; }));
  pid_t firstA = starts("A")[0].second, firstB = starts("B")[0].second;

  // Killing the watchdog ends every agent it started.
  watchdog_->signal(SIGKILL);
  watchdog_->wait(10s);
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(firstA)) && !fs::exists("/proc/" + std::to_string(firstB)); }));

  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 2; })) << watchdog_->log();
  EXPECT_EQ(phase(), "rolled_back");
  EXPECT_EQ(slots()["active"], "A");
  EXPECT_EQ(starts("B").size(), 1u) << "the abandoned candidate is not started again";
}

TEST_F(Watchdog, ControlConnectionsAreReadLineByLine) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  auto raw = [&](const std::string& bytes) {
    auto fd = ipc::dial(base::Context::background(), socket_);
    EXPECT_TRUE(fd);
    EXPECT_EQ(::write(fd->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd->get(), SHUT_WR);
    char c;
    EXPECT_EQ(::read(fd->get(), &c, 1), 0) << "the watchdog writes nothing and closes";
  };
  raw("{\"version\":\"9\"}\n{\"type\":\"commit\"}\n");  // the bad first line ends the connection
  auto m = offer("/ordered", agentScript("2"));
  raw("{\"type\":\"commit\"}\n" + ipc::encodeLine(m));
  ASSERT_TRUE(watchdog_->awaitLog("watchdog: commit: cannot commit from phase \"idle\"\n", 20s)) << watchdog_->log();
  ASSERT_TRUE(eventually([&] { return phase() == "probation"; })) << "then the offer, in order";
  std::string log = watchdog_->log();
  EXPECT_EQ(log.find("watchdog: commit:"), log.rfind("watchdog: commit:")) << "one commit event only";
}

TEST_F(Watchdog, AnIncumbentThatKeepsEndingIsStartedAgainAfterGrowingWaits) {
  ASSERT_TRUE(base::writeFile(base_ + "/bin/slots/A/kelto-agent", agentScript("1", 0), 0755));
  startWatchdog({{"KELTO_TEST_BACKOFF_MS", "100"}});
  // At once after the first end, then after 100 ms, then after 200 ms.
  ASSERT_TRUE(eventually([&] { return starts("A").size() >= 4; })) << watchdog_->log();
  for (const char* wait : {"100ms", "200ms"}) {
    EXPECT_NE(watchdog_->log().find(std::string("watchdog: agent slot A ended again soon after its start; starting it "
                                                "again in ") + wait + "\n"),
              std::string::npos)
        << watchdog_->log();
  }
}

TEST_F(Watchdog, ASecondWatchdogBesideARunningOneStopsBeforeItTouchesAnything) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  std::string state = *base::readFile(base_ + "/state/slots.json");

  ChildProcess second(KELTO_WATCHDOG_PROGRAM, {"run"},
                      {{"KELTO_BASE_DIR", base_}, {"KELTO_CONTROL_SOCKET", socket_}, {"INVOCATION_ID", ""}},
                      dir_.path("second.log"));
  EXPECT_EQ(second.wait(20s), 1) << second.log();
  EXPECT_NE(second.log().find("kelto-watchdog: listen unix " + socket_ + ": another process is listening on it\n"),
            std::string::npos)
      << second.log();
  EXPECT_EQ(starts("A").size(), 1u) << "the second started no agent";
  EXPECT_EQ(*base::readFile(base_ + "/state/slots.json"), state);

  // The first still serves its socket.
  send(ipc::Message{ipc::kCommit});
  EXPECT_TRUE(watchdog_->awaitLog("watchdog: commit: cannot commit from phase \"idle\"\n", 20s)) << watchdog_->log();
}

TEST_F(Watchdog, ACleanStopTakesWhatTheAgentsStartedWithIt) {
  // A job in a session of its own, as the agent starts terminals, and a child of that job.
  ASSERT_TRUE(base::writeFile(base_ + "/bin/slots/A/kelto-agent",
                              "#!/bin/sh\nd=\"$(dirname \"$0\")\"\n"
                              "setsid sh -c 'sleep 600 & echo $! > \"$0/grandchild.tmp\" && "
                              "mv \"$0/grandchild.tmp\" \"$0/grandchild\"; wait' \"$d\" &\n"
                              "echo $! > \"$d/job.tmp\" && mv \"$d/job.tmp\" \"$d/job\"\n"
                              "exec sleep 600\n",
                              0755));
  startWatchdog();
  std::string slot = base_ + "/bin/slots/A/";
  ASSERT_TRUE(eventually([&] { return fs::exists(slot + "job") && fs::exists(slot + "grandchild"); }))
      << watchdog_->log();
  pid_t job = std::stoi(*base::readFile(slot + "job"));
  pid_t grandchild = std::stoi(*base::readFile(slot + "grandchild"));
  ASSERT_FALSE(ended(job));
  ASSERT_FALSE(ended(grandchild));

  watchdog_->signal(SIGINT);
  EXPECT_EQ(watchdog_->wait(20s), 0) << watchdog_->log();
  EXPECT_TRUE(eventually([&] { return ended(job) && ended(grandchild); })) << watchdog_->log();
  for (pid_t pid : {job, grandchild}) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(Watchdog, ControlConnectionsLeaveNothingBehind) {
#if defined(__SANITIZE_THREAD__)
  // The count would take in the sanitizer's own memory, mapped for every thread it has seen and kept.
  GTEST_SKIP() << "mappings are not counted under ThreadSanitizer";
#endif
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  // A finished thread that nobody joins keeps its stack mapped: two mappings each.
  std::string maps = "/proc/" + std::to_string(watchdog_->pid()) + "/maps";
  for (int i = 0; i < 20; ++i) send(ipc::Message{"noop"});
  size_t before = lineCount(maps);
  for (int i = 0; i < 500; ++i) send(ipc::Message{"noop"});
  EXPECT_TRUE(eventually([&] { return lineCount(maps) <= before + 100; }))
      << lineCount(maps) - before << " more mappings after 500 connections";
}

TEST_F(Watchdog, ConnectionsBeyondTheLimitWaitAndIdleOnesAreClosed) {
  startWatchdog({{"KELTO_TEST_IDLE_MS", "300"}});
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  // Every client sends half a line and then nothing. A connection being read has had its byte taken
  // off its send queue; one the watchdog has closed reads as ended.
  constexpr size_t kLimit = 16;
  std::vector<ipc::UniqueFd> conns;
  for (size_t i = 0; i < kLimit + 8; ++i) {
    auto fd = ipc::dial(base::Context::background()->withTimeout(20s), socket_);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "{", 1), 1);
    conns.push_back(std::move(*fd));
  }
  auto taken = [](int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
  };
  auto closed = [](int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  };
  size_t mostAtOnce = 0;
  bool allClosed = eventually([&] {
    size_t open = 0, done = 0;
    for (const auto& fd : conns) {
      if (closed(fd.get())) {
        ++done;
      } else if (taken(fd.get())) {
        ++open;
      }
    }
    mostAtOnce = std::max(mostAtOnce, open);
    return done == conns.size();
  });
  EXPECT_TRUE(allClosed) << watchdog_->log();
  EXPECT_LE(mostAtOnce, kLimit);
  std::string log = watchdog_->log();
  size_t idle = 0;
  for (size_t at = log.find(": ipc: connection idle for 300ms\n"); at != std::string::npos;
       at = log.find(": ipc: connection idle for 300ms\n", at + 1)) {
    ++idle;
  }
  EXPECT_EQ(idle, conns.size()) << log;
}

TEST_F(Watchdog, AConnectionWhoseThreadCannotStartIsClosedAndTheWatchdogGoesOn) {
  startWatchdog();
  ASSERT_TRUE(eventually([&] { return starts("A").size() == 1; }));
  TaskLimit limit(watchdog_->pid());
  if (!limit.ok()) GTEST_SKIP() << "no pids cgroup can be made here to cap the watchdog's threads";
  ASSERT_TRUE(limit.freeze());

  auto fd = ipc::dial(base::Context::background(), socket_);
  ASSERT_TRUE(fd) << fd.error().message();
  // The write may already find the connection closed; either way its commit must never be handled.
  (void)ipc::encode(fd->get(), ipc::Message{ipc::kCommit});
  ASSERT_TRUE(watchdog_->awaitLog(": start thread: resource temporarily unavailable\n", 20s)) << watchdog_->log();
  pollfd pfd{fd->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20'000), 1);
  char c;
  ssize_t n = ::read(fd->get(), &c, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "closed with its message unread: " << n;

  limit.lift();
  send(ipc::Message{ipc::kCommit});
  ASSERT_TRUE(watchdog_->awaitLog("watchdog: commit: cannot commit from phase \"idle\"\n", 20s)) << watchdog_->log();
  std::string log = watchdog_->log();
  EXPECT_EQ(log.find("watchdog: commit:"), log.rfind("watchdog: commit:")) << "the refused commit was not handled";
}

TEST_F(Watchdog, UpdateTravelsFromTheGatewayThroughTheAgentAndIsCommitted) {
  testing::GatewayFixture gw;
  auto& gateway = gw.gateway();
  ASSERT_TRUE(base::writeFile(dir_.path("gateway-ca.pem"), gateway.caPem(), 0644));
  base::Json config{{"gatewayURL", gateway.connectUrl()},
                    {"enrollURL", gateway.url()},
                    {"token", *gateway.tokens().create()},
                    {"gatewayCA", dir_.path("gateway-ca.pem")}};
  ASSERT_TRUE(base::writeFile(base_ + "/config.json", base::dumpJson(config), 0600));
  std::string agent = *base::readFile(KELTO_AGENT_PROGRAM);
  ASSERT_TRUE(base::writeFile(base_ + "/bin/slots/A/kelto-agent", agent, 0755));
  startWatchdog();

  auto incumbent = gateway.awaitAgent(30s);
  ASSERT_TRUE(incumbent) << watchdog_->log() << *base::readFile(base_ + "/logs/agent-A.log");
  EXPECT_EQ((*base::parseJsonObject(incumbent->authResponse()))["role"], "incumbent");

  http_.set("/kelto-agent-2", testing::Reply{200, agent, ""});
  base::Json update{{"type", "update"},
                    {"version", "2.0.0"},
                    {"url", http_.url("/kelto-agent-2")},
                    {"sha256", releasesign::sha256Hex(agent)},
                    {"sig", key_.signBase64(agent)}};
  ASSERT_TRUE(incumbent->send(base::dumpJson(update)));
  auto candidate = gateway.awaitAgent(60s);
  ASSERT_TRUE(candidate) << watchdog_->log();
  EXPECT_EQ((*base::parseJsonObject(candidate->authResponse()))["role"], "candidate");
  EXPECT_EQ(phase(), "probation");

  ASSERT_TRUE(candidate->send(R"({"type":"commit"})"));
  ASSERT_TRUE(eventually([&] { return phase() == "idle"; })) << watchdog_->log();
  EXPECT_EQ(slots()["good"], "B");
  EXPECT_TRUE(incumbent->awaitClosed(20s)) << "the old incumbent was stopped";
  EXPECT_FALSE(candidate->awaitClosed(0ms)) << "the committed agent runs on";
}

class WatchdogProgram : public ::testing::Test {
 protected:
  // Runs kelto-watchdog with args; its unit directory and systemctl are the test's own (systemd
  // is not PID 1 here): the stand-in systemctl records its arguments.
  std::pair<int, std::string> run(std::vector<std::string> args, const std::string& program = KELTO_WATCHDOG_PROGRAM) {
    std::filesystem::remove(dir_.path("out.log"));
    ChildProcess p(program, args,
                   {{"KELTO_UNIT_DIR", dir_.path("units")},
                    {"KELTO_SYSTEMCTL", dir_.path("systemctl")},
                    {"KELTO_BASE_DIR", dir_.path("base")},
                    {"INVOCATION_ID", ""}},
                   dir_.path("out.log"));
    auto status = p.wait(20s);
    return {status.value_or(-1), p.log()};
  }
  void SetUp() override {
    ASSERT_TRUE(base::writeFile(dir_.path("systemctl"),
                                "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/systemctl.calls\"\n", 0755));
  }
  testing::TempDir dir_;
};

TEST_F(WatchdogProgram, CommandLine) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Install"}, {"start"}}) {
    auto [status, out] = run(args);
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("usage: kelto-watchdog install|uninstall|run\n"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path("units")));

  auto [installed, out] = run({"install"});
  EXPECT_EQ(installed, 0) << out;
  EXPECT_NE(out.find("installed kelto-watchdog\n"), std::string::npos) << out;
  std::string unit = *base::readFile(dir_.path("units/kelto-watchdog.service"));
  EXPECT_NE(unit.find("\nExecStart=" KELTO_WATCHDOG_PROGRAM "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRestart=on-failure\nRestartSec=5\n"), std::string::npos);
  // Not KillMode=process: the agents' jobs and terminals leave the agents' process groups, and only a
  // kill of the whole control group reaches them when the watchdog stops or crashes.
  EXPECT_NE(unit.find("\nKillMode=mixed\n"), std::string::npos) << unit;
  EXPECT_EQ(*base::readFile(dir_.path("systemctl.calls")), "daemon-reload\nenable kelto-watchdog.service\n");

  auto [again, againOut] = run({"install"});
  EXPECT_EQ(again, 1);
  EXPECT_NE(againOut.find("service kelto-watchdog already installed\n"), std::string::npos) << againOut;
  EXPECT_EQ(*base::readFile(dir_.path("units/kelto-watchdog.service")), unit) << "nothing changed";

  auto [removed, removedOut] = run({"uninstall"});
  EXPECT_EQ(removed, 0) << removedOut;
  EXPECT_NE(removedOut.find("uninstalled kelto-watchdog\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path("units/kelto-watchdog.service")));
  auto [missing, missingOut] = run({"uninstall"});
  EXPECT_EQ(missing, 1);
  EXPECT_NE(missingOut.find("open service: "), std::string::npos) << missingOut;
}

TEST_F(WatchdogProgram, InstallWritesTheProgramPathAsSystemdReadsIt) {
  struct Case {
    std::string dir;
    std::string execStart;  // empty: the install is refused
  } cases[] = {
      // systemd resolves %-specifiers in the program path and expands variables in the argv[0] made
      // from it; a ':' prefix turns the expansion off.
      {"bin 100%n$HOME", ":\"" + dir_.path("bin 100%%n$HOME") + "/kelto-watchdog\""},
      {"bin%%", dir_.path("bin%%%%") + "/kelto-watchdog"},
      // A program path with a backslash or a quote is refused by systemd however it is escaped.
      {"bin\\x", ""},
      {"bin\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string program = dir_.path(c.dir) + "/kelto-watchdog";
    ASSERT_TRUE(base::makeDirs(dir_.path(c.dir), 0755));
    fs::copy_file(KELTO_WATCHDOG_PROGRAM, program, fs::copy_options::overwrite_existing);
    fs::remove(dir_.path("units/kelto-watchdog.service"));

    auto [status, out] = run({"install"}, program);
    if (c.execStart.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_NE(out.find("create service: systemd cannot start a program whose path holds a backslash, a quote or "
                         "a control character: "),
                std::string::npos)
          << out;
      EXPECT_FALSE(fs::exists(dir_.path("units/kelto-watchdog.service")));
      continue;
    }
    EXPECT_EQ(status, 0) << out;
    auto unit = base::readFile(dir_.path("units/kelto-watchdog.service"));
    ASSERT_TRUE(unit) << out;
    EXPECT_NE(unit->find("\nExecStart=" + c.execStart + "\n"), std::string::npos) << *unit;
  }
}

TEST_F(WatchdogProgram, RunStartsTheGoodSlotAndStopsOnInterrupt) {
  std::string base = dir_.path("base");
  ASSERT_TRUE(base::makeDirs(base + "/bin/slots/A", 0755));
  ASSERT_TRUE(base::writeFile(base + "/bin/slots/A/kelto-agent", agentScript("1"), 0755));
  ASSERT_TRUE(base::writeFile(base + "/config.json", R"({"GATEWAYURL": 7, "token": "tok-1"})", 0600));
  ChildProcess p(KELTO_WATCHDOG_PROGRAM, {"run"},
                 {{"KELTO_BASE_DIR", base},
                  {"KELTO_CONTROL_SOCKET", dir_.path("run/wd.sock")},
                  {"KELTO_UNIT_DIR", dir_.path("units")},
                  {"KELTO_SYSTEMCTL", dir_.path("systemctl")},
                  {"INVOCATION_ID", ""}},
                 dir_.path("run.log"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(base + "/bin/slots/A/starts"); })) << p.log();
  std::string env = *base::readFile(base + "/bin/slots/A/env-incumbent");
  EXPECT_NE(env.find("KELTO_ENROLL_TOKEN=tok-1\n"), std::string::npos);
  EXPECT_NE(env.find("KELTO_GATEWAY_URL=\n"), std::string::npos);
  EXPECT_NE(p.log().find("watchdog: bad config: json: field gatewayURL is not a string\n"), std::string::npos)
      << p.log();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(20s), 0);
}

// The watchdog's own update, as the real programs carry it out: the watchdog's boot decision from
// the record the agent left, and the agent's swap helper. Systemd is the fixture's stand-in.
class SelfUpdateProgram : public WatchdogProgram {
 protected:
  void SetUp() override {
    WatchdogProgram::SetUp();
    ASSERT_TRUE(base::makeDirs(base_ + "/bin/slots/A", 0755));
    ASSERT_TRUE(base::writeFile(base_ + "/bin/slots/A/kelto-agent", agentScript("1"), 0755));
    // The restore script as the agent writes it before a swap, for this unit directory and systemctl.
    ::setenv("KELTO_UNIT_DIR", dir_.path("units").c_str(), 1);
    ::setenv("KELTO_SYSTEMCTL", dir_.path("systemctl").c_str(), 1);
    auto written = wdupdate::Failsafe(layout_).write(layout_.slotProgram("A"));
    ::unsetenv("KELTO_UNIT_DIR");
    ::unsetenv("KELTO_SYSTEMCTL");
    ASSERT_TRUE(written) << written.error().message();
  }
  std::unique_ptr<ChildProcess> startWatchdog(const std::string& program) {
    fs::remove(dir_.path("systemctl.calls"));
    return std::make_unique<ChildProcess>(program, std::vector<std::string>{"run"},
                                          std::map<std::string, std::string>{{"KELTO_BASE_DIR", base_},
                                                                             {"KELTO_CONTROL_SOCKET", socket_},
                                                                             {"KELTO_UNIT_DIR", dir_.path("units")},
                                                                             {"KELTO_SYSTEMCTL", dir_.path("systemctl")},
                                                                             {"INVOCATION_ID", ""}},
                                          dir_.path("watchdog.log"));
  }
  size_t agentStarts() { return lineCount(base_ + "/bin/slots/A/starts"); }
  std::string calls() { return base::readFile(dir_.path("systemctl.calls")).value_or(""); }
  std::string state() { return base::readFile(layout_.stateFile()).value_or(""); }
  void setState(const wdupdate::State& s) { ASSERT_TRUE(wdupdate::FileStore(layout_.stateFile()).save(s)); }
  bool restoredToA() {
    auto dropIn = wdupdate::dropInText(layout_.slotProgram("A"));
    return eventually([&] {
      return base::readFile(wdupdate::dropInPath(dir_.path("units"))).value_or("") == *dropIn &&
             calls().ends_with("disable kelto-wd-rollback.service\ndaemon-reload\n");
    });
  }

  std::string base_ = dir_.path("base");
  std::string socket_ = dir_.path("run/wd.sock");
  wdupdate::Layout layout_{base_};
};

TEST_F(SelfUpdateProgram, TheWatchdogActsOnItsBootDecision) {
  // Installed outside the slots, the watchdog counts as slot A: its first start writes the record and
  // disarms the failsafe left armed.
  ASSERT_TRUE(base::makeDirs(dir_.path("units"), 0755));
  ASSERT_TRUE(base::writeFile(wdupdate::rollbackUnitPath(dir_.path("units")), "[Unit]\n", 0644));
  auto installed = startWatchdog(KELTO_WATCHDOG_PROGRAM);
  ASSERT_TRUE(eventually([&] { return agentStarts() == 1; })) << installed->log();
  EXPECT_EQ(state(), wdupdate::encodeState(wdupdate::State::initial("A")));
  EXPECT_NE(calls().find("disable kelto-wd-rollback.service\n"), std::string::npos) << calls();
  EXPECT_FALSE(fs::exists(wdupdate::rollbackUnitPath(dir_.path("units"))));
  // A restore to slot A starts slot A's program: the watchdog installed elsewhere put itself there.
  EXPECT_EQ(base::readFile(layout_.slotProgram("A")).value_or("missing"), base::readFile(KELTO_WATCHDOG_PROGRAM).value_or(""));
  EXPECT_TRUE(installed->awaitLog("watchdog: copied ", 1s)) << installed->log();
  installed->signal(SIGINT);
  ASSERT_EQ(installed->wait(20s), 0) << installed->log();

  // The candidate in slot B, started 30 s into its probation, supervises the agent until the commit,
  // which makes B good and deletes slot A's program.
  ASSERT_TRUE(base::makeDirs(layout_.watchdogSlotsDir() + "/A", 0755));
  ASSERT_TRUE(base::makeDirs(layout_.watchdogSlotsDir() + "/B", 0755));
  ASSERT_TRUE(base::writeFile(layout_.slotProgram("A"), "the old watchdog", 0755));
  fs::copy_file(KELTO_WATCHDOG_PROGRAM, layout_.slotProgram("B"));
  const std::int64_t now = std::time(nullptr);
  setState(wdupdate::State{"A", "B", "B", "swapping", "2.0.0", "ab", now + 90});
  ASSERT_TRUE(base::writeFile(wdupdate::rollbackUnitPath(dir_.path("units")), "[Unit]\n", 0644));  // armed by the swap
  auto candidate = startWatchdog(layout_.slotProgram("B"));
  ASSERT_TRUE(candidate->awaitLog("watchdog: self-update candidate on probation; awaiting commit\n", 20s))
      << candidate->log();
  ASSERT_TRUE(eventually([&] { return agentStarts() == 2; })) << candidate->log();
  EXPECT_EQ(calls().find("disable"), std::string::npos) << "the failsafe stays armed: " << calls();
  auto sent = ipc::send(base::Context::background(), ipc::Message{ipc::kWatchdogCommit}, socket_);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_TRUE(candidate->awaitLog("kelto-watchdog: watchdog update committed; good slot is now B\n", 20s))
      << candidate->log();
  EXPECT_EQ(state(), wdupdate::encodeState(wdupdate::State::initial("B")));
  EXPECT_FALSE(fs::exists(layout_.slotProgram("A")));
  EXPECT_NE(calls().find("disable kelto-wd-rollback.service\n"), std::string::npos) << calls();
  // A second commit has nothing to commit.
  ASSERT_TRUE(ipc::send(base::Context::background(), ipc::Message{ipc::kWatchdogCommit}, socket_));
  EXPECT_TRUE(candidate->awaitLog("watchdog: self-update commit: wdupdate: cannot commit from phase \"idle\"\n", 20s))
      << candidate->log();
  candidate->signal(SIGINT);
  ASSERT_EQ(candidate->wait(20s), 0) << candidate->log();

  // A candidate that starts only after its deadline launches the restore and ends its run at once,
  // without an agent.
  setState(wdupdate::State{"A", "B", "B", "swapping", "3.0.0", "cd", now - 1});
  auto late = startWatchdog(layout_.slotProgram("B"));
  EXPECT_EQ(late->wait(20s), 0) << late->log();
  EXPECT_NE(late->log().find("watchdog: booted an unproven candidate past its deadline; reverting to good\n"),
            std::string::npos)
      << late->log();
  EXPECT_EQ(state(), wdupdate::encodeState(wdupdate::State{"A", "A", "", "rolled_back"}));
  EXPECT_TRUE(restoredToA()) << calls();
  EXPECT_EQ(agentStarts(), 2u);
}

TEST_F(SelfUpdateProgram, TheAgentsSwapModeRepointsTheUnitAndRevertsWhenItWillNotStart) {
  auto [usage, usageOut] = run({"wd-swap", "B"}, KELTO_AGENT_PROGRAM);
  EXPECT_EQ(usage, 1);
  EXPECT_NE(usageOut.find("usage: kelto-agent wd-swap <slot> <base>\n"), std::string::npos) << usageOut;

  // A unit that is stopped and refuses to start. No gateway setting is needed for this mode.
  ASSERT_TRUE(base::writeFile(dir_.path("systemctl"),
                              "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/systemctl.calls\"\n"
                              "case \"$1\" in\n"
                              "  is-active) echo inactive; exit 3 ;;\n"
                              "  start) echo \"Job for $2 failed.\" >&2; exit 1 ;;\n"
                              "esac\n",
                              0755));
  auto [status, out] = run({"wd-swap", "B", base_}, KELTO_AGENT_PROGRAM);
  EXPECT_EQ(status, 0) << "the restore now owns the outcome: " << out;
  std::string log = base::readFile(base_ + "/logs/wd-swap.log").value_or("");
  EXPECT_NE(log.find("wd-swap: repointing service to " + layout_.slotProgram("B") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("wd-swap: start failed: start kelto-watchdog: "), std::string::npos) << log;
  EXPECT_NE(log.find("; reverting to good\n"), std::string::npos) << log;
  EXPECT_TRUE(restoredToA()) << calls();
  EXPECT_TRUE(calls().starts_with("daemon-reload\nstop --no-block kelto-watchdog.service\n")) << calls();
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  using namespace kelto;
  if (std::getenv("KELTO_TEST_RUN_WATCHDOG") != nullptr) {
    auto ctx = base::Context::background()->withCancel();
    svc::StopSignals stop(ctx);
    watchdog::RunOptions options;
    options.releaseKey = *base::base64Decode(std::getenv("KELTO_TEST_RELEASE_KEY"));
    options.probationSecs = std::atoll(std::getenv("KELTO_TEST_PROBATION_SECS"));
    options.tickInterval = std::chrono::milliseconds(std::atoll(std::getenv("KELTO_TEST_TICK_MS")));
    options.control.idleTimeout = std::chrono::milliseconds(std::atoll(std::getenv("KELTO_TEST_IDLE_MS")));
    options.restartBackoff.first = std::chrono::milliseconds(std::atoll(std::getenv("KELTO_TEST_BACKOFF_MS")));
    auto ran = watchdog::runWatchdog(ctx, options);
    if (!ran) base::log::print("kelto-watchdog: " + ran.error().message());
    return ran ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
