// kelto-fleet: a soak of many real agents against one development gateway on this machine. Each
// agent enrolls with its own token and keeps its session; the soak sends a steady stream of jobs,
// terminals, listings, downloads and uploads to random agents through the gateway's fleet API, and
// checks that every request ends exactly once. The gateway is killed and restarted at a third and at
// two thirds of the run. A line a minute, and at the end: the requests' ends, the reconnect storms,
// the sampled agents' memory and the gateway's CPU time.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "fleet_link.h"
#include "ledger.h"
#include "processes.h"

#ifndef KELTO_AGENT_PROGRAM
#define KELTO_AGENT_PROGRAM "kelto-agent"
#endif
#ifndef KELTO_DEVGW_PROGRAM
#define KELTO_DEVGW_PROGRAM "kelto-devgw"
#endif

namespace kelto::fleet {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::str;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::int64_t agents = 500;
  std::int64_t minutes = 120;
  std::int64_t heartbeatSeconds = 5;
  std::int64_t rate = 10;  // requests a second, over the whole fleet
  std::int64_t sample = 20;
  std::int64_t requestTimeout = 60;
  std::int64_t downSeconds = 0;
  std::int64_t enrollParallel = 8;
  std::int64_t seed = 0;
  std::int64_t keep = 0;
  std::string dir;
  std::string agentProgram = KELTO_AGENT_PROGRAM;
  std::string devgwProgram = KELTO_DEVGW_PROGRAM;
};

// Beyond the gateway's own time-out for a request: an answer that has not come by then never will.
constexpr auto kLostGrace = 30s;
constexpr auto kStopGrace = 15s;

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) { base::log::print("fleet: " + line); }

struct Agent {
  int index = 0;
  std::string dir, stateDir, filesDir;
  pid_t pid = -1;
  std::string deviceId;
  bool up = false;
  bool everUp = false;
  bool exited = false;
  std::string data;  // the content of filesDir/data.bin
};

struct Pending {
  std::string op;
  int agent = 0;
  Clock::time_point sent;
  std::string expect;  // job: its output; put: the bytes; term: the text
  std::string path;    // put: where it goes
};

class Soak {
 public:
  Soak(Options options, int signalFd) : o_(std::move(options)), signalFd_(signalFd), rng_(o_.seed) {}

  int run();

 private:
  bool prepare();
  bool makeTokens(std::vector<std::string>& tokens);
  base::Result<void> startGateway();
  void killGateway();
  bool startAgent(Agent& a, const std::string& token);
  bool ramp(const std::vector<std::string>& tokens);
  void measure();
  void drain();
  void shutdown();
  void report();

  // One turn of the loop: events, writes, children, deadlines, and sending when asked to.
  void step(bool sending, std::chrono::milliseconds wait);
  void onEvent(const Json& event);
  void onAnswer(const Json& event);
  void linkLost(const std::string& why);
  void sendOne();
  std::optional<std::string> check(const Pending& p, const std::string& id, const Json& answer);
  void expireLost();
  void reapChildren();
  int agentByDevice(const std::string& deviceId);
  void markUp(int agent, std::int64_t at);
  void markDown(int agent);
  void sampleMinute(double minute);
  double runMinute() const { return std::chrono::duration<double>(Clock::now() - t0_).count() / 60.0; }
  double gatewayCpu() const;
  bool stopping();

  Options o_;
  int signalFd_;
  std::mt19937_64 rng_;
  bool stop_ = false;
  bool madeDir_ = false;  // only a directory the soak made is removed at the end
  std::string gatewayDir_, socketPath_, logDir_;
  std::uint16_t port_ = 0;

  std::vector<Agent> agents_;
  std::unordered_map<std::string, int> byDevice_;
  std::vector<int> upList_;  // agents whose session is up, for picking at random
  pid_t gatewayPid_ = -1;
  int gatewayRuns_ = 0;
  int gatewayCrashes_ = 0;
  double gatewayCpuDone_ = 0;  // of gateway processes that have ended
  double gatewayCpuAtStart_ = 0;
  std::optional<FleetLink> link_;

  struct Ended {
    std::string op;
    std::string outcome;  // the gateway's, or "killed", or "lost" for the soak's own deadline
  };
  std::unordered_map<std::string, Pending> pending_;
  std::unordered_map<std::string, Ended> ended_;
  std::uint64_t nextId_ = 0;
  Clock::time_point nextSend_;
  Clock::time_point lastExpiry_;
  RequestLedger ledger_;
  StormWatch storms_;
  std::optional<MemoryBook> memory_;
  Clock::time_point t0_;
  bool measuring_ = false;
  double measuredMinutes_ = 0;
  int agentExits_ = 0;
  int downsOutsideKills_ = 0;
  int orphans_ = 0;
  Clock::time_point rampStart_;
  double rampSeconds_ = -1;
};

bool Soak::stopping() {
  signalfd_siginfo info{};
  while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (!stop_) say(str("signal ", info.ssi_signo, ": ending the run and every process it started"));
    stop_ = true;
  }
  return stop_;
}

// A port the kernel hands out free now; the gateway binds it again after each kill.
std::optional<std::uint16_t> freePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::nullopt;
  }
  return ntohs(address.sin_port);
}

bool Soak::prepare() {
  if (o_.dir.empty()) {
    std::string pattern = "/tmp/kelto-fleet-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      say("make the work directory: " + base::errnoText(errno));
      return false;
    }
    o_.dir = pattern;
    madeDir_ = true;
  }
  gatewayDir_ = o_.dir + "/gateway";
  logDir_ = o_.dir + "/logs";
  socketPath_ = o_.dir + "/fleet.sock";
  for (const std::string& d : {gatewayDir_, logDir_}) {
    if (auto r = base::makeDirs(d, 0700); !r) {
      say(r.error().message());
      return false;
    }
  }
  auto port = freePort();
  if (!port) {
    say("find a free port on 127.0.0.1: " + base::errnoText(errno));
    return false;
  }
  port_ = *port;
  std::uniform_int_distribution<int> size(1024, 32 * 1024);
  for (int i = 0; i < o_.agents; ++i) {
    Agent a;
    a.index = i;
    a.dir = str(o_.dir, "/agents/", i);
    a.stateDir = a.dir + "/state";
    a.filesDir = a.dir + "/files";
    a.data.resize(static_cast<std::size_t>(size(rng_)));
    for (char& c : a.data) c = static_cast<char>(rng_());
    if (auto r = base::makeDirs(a.filesDir, 0700); !r) {
      say(r.error().message());
      return false;
    }
    if (auto r = base::writeFile(a.filesDir + "/data.bin", a.data, 0600); !r) {
      say(r.error().message());
      return false;
    }
    agents_.push_back(std::move(a));
  }
  std::vector<int> sampled;
  const int count = static_cast<int>(std::min(o_.sample, o_.agents));
  for (int i = 0; i < count; ++i) sampled.push_back(static_cast<int>(i * o_.agents / count));
  memory_.emplace(sampled);
  return true;
}

bool Soak::makeTokens(std::vector<std::string>& tokens) {
  const auto start = Clock::now();
  for (int i = 0; i < o_.agents; ++i) {
    if (stopping()) return false;
    auto token = capture(o_.devgwProgram, {"token", "-data", gatewayDir_}, 30s);
    if (!token) {
      say("make enrollment token " + str(i) + ": " + token.error().message());
      return false;
    }
    while (!token->empty() && (token->back() == '\n' || token->back() == '\r')) token->pop_back();
    tokens.push_back(*token);
  }
  say(str(tokens.size(), " enrollment tokens made in ", base::durationText(Clock::now() - start)));
  return true;
}

base::Result<void> Soak::startGateway() {
  ++gatewayRuns_;
  const std::string log = str(logDir_, "/gateway-", gatewayRuns_, ".log");
  auto pid = launch(Launch{o_.devgwProgram,
                           {"serve", "-data", gatewayDir_, "-listen", str("127.0.0.1:", port_), "-fleet-socket",
                            socketPath_},
                           {},
                           log});
  if (!pid) return base::fail(pid.error());
  gatewayPid_ = *pid;
  // Ready once its fleet socket answers: it is opened after the gateway listens.
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    auto link = FleetLink::connect(socketPath_);
    if (link) {
      link_.emplace(std::move(*link));
      storms_.restarted(unixMillis());
      say(str("gateway ", gatewayRuns_, " (pid ", gatewayPid_, ") ready on 127.0.0.1:", port_, ", log ", log));
      return {};
    }
    int status = 0;
    if (::waitpid(gatewayPid_, &status, WNOHANG) == gatewayPid_) {
      gatewayPid_ = -1;
      return base::fail(str("gateway ", gatewayRuns_, " ended before it was ready; see ", log));
    }
    if (stopping()) return base::fail("stopped while the gateway started");
    if (Clock::now() > deadline) return base::fail(str("gateway ", gatewayRuns_, " not ready within 60s; see ", log));
    pollfd p{signalFd_, POLLIN, 0};
    ::poll(&p, 1, 50);
  }
}

void Soak::killGateway() {
  const int up = static_cast<int>(upList_.size());
  storms_.killed(unixMillis(), up, runMinute());
  signalGroup(gatewayPid_, SIGKILL);
  // Still readable as a zombie: the process's CPU time up to its end.
  if (auto cpu = cpuSeconds(gatewayPid_)) gatewayCpuDone_ += *cpu;
  while (::waitpid(gatewayPid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  say(str("gateway ", gatewayRuns_, " (pid ", gatewayPid_, ") killed with SIGKILL at minute ",
          base::str(static_cast<int>(runMinute() * 10) / 10.0), " with ", up, " agents up and ", pending_.size(),
          " requests in flight"));
  gatewayPid_ = -1;
  linkLost("the gateway was killed");
}

// Every request in flight dies with the gateway's process: its agents' answers have nowhere to go.
void Soak::linkLost(const std::string& why) {
  link_.reset();
  const auto now = Clock::now();
  for (const auto& [id, p] : pending_) {
    ledger_.ended(p.op, End::Killed, std::chrono::duration_cast<std::chrono::milliseconds>(now - p.sent).count(), why);
    ended_[id] = Ended{p.op, "killed"};
  }
  pending_.clear();
  for (int i : upList_) agents_[i].up = false;
  upList_.clear();
}

bool Soak::startAgent(Agent& a, const std::string& token) {
  auto made = base::makeDirs(a.stateDir, 0700);
  if (!made) {
    say(made.error().message());
    return false;
  }
  const std::string url = str("127.0.0.1:", port_);
  Launch what{o_.agentProgram,
              {},
              {{"KELTO_ENROLL_URL", "https://" + url},
               {"KELTO_GATEWAY_URL", "wss://" + url + "/agent/connect"},
               {"KELTO_ENROLL_TOKEN", token},
               {"KELTO_STATE_DIR", a.stateDir},
               {"KELTO_GATEWAY_CA", gatewayDir_ + "/ca.crt"},
               {"KELTO_HEARTBEAT_SECONDS", str(o_.heartbeatSeconds)},
               // Nothing of a machine-wide installation is touched.
               {"KELTO_BASE_DIR", a.dir + "/base"},
               {"KELTO_CONTROL_SOCKET", a.dir + "/no-watchdog.sock"}},
              a.dir + "/agent.log"};
  auto pid = launch(what);
  if (!pid) {
    say(str("start agent ", a.index, ": ", pid.error().message()));
    return false;
  }
  a.pid = *pid;
  return true;
}

int Soak::agentByDevice(const std::string& deviceId) {
  if (auto it = byDevice_.find(deviceId); it != byDevice_.end()) return it->second;
  // Learnt when it first comes up: the device id is written at enrollment.
  for (Agent& a : agents_) {
    if (!a.deviceId.empty() || a.pid < 0) continue;
    auto id = base::readFile(a.stateDir + "/device.id");
    if (!id) continue;
    std::string text = *id;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    a.deviceId = text;
    byDevice_[text] = a.index;
  }
  auto it = byDevice_.find(deviceId);
  return it == byDevice_.end() ? -1 : it->second;
}

void Soak::markUp(int agent, std::int64_t at) {
  Agent& a = agents_[agent];
  a.everUp = true;
  storms_.agentUp(agent, at);
  if (a.up) return;
  a.up = true;
  upList_.push_back(agent);
}

void Soak::markDown(int agent) {
  Agent& a = agents_[agent];
  if (!a.up) return;
  a.up = false;
  std::erase(upList_, agent);
}

void Soak::onEvent(const Json& event) {
  const std::string kind = event.value("event", "");
  if (kind == "answer") return onAnswer(event);
  if (kind == "up" || kind == "down") {
    const std::string device = event.value("agent", "");
    const int agent = agentByDevice(device);
    if (agent < 0) {
      say("the gateway reports an agent the soak did not start: " + device);
      return;
    }
    if (kind == "up") {
      markUp(agent, event.value("at", std::int64_t{0}));
    } else {
      markDown(agent);
      ++downsOutsideKills_;
      say(str("agent ", agent, " (", device, ") lost its session while the gateway ran"));
    }
    return;
  }
  if (kind == "late") {
    // The gateway's "answered" is its own outcome for the request: a second final frame after a real
    // answer is a duplicate; after a time-out it is the answer that came too late.
    const std::string id = event.value("id", "");
    const std::string answered = event.value("answered", "");
    auto known = ended_.find(id);
    const std::string op = known != ended_.end() ? known->second.op : "?";
    const std::string type = event.value("type", "");
    const bool final = type == "job_result" || type == "term_exit" || type == "fs_result" || type == "fs_end";
    if (final && (answered == "ok" || answered == "error")) {
      ledger_.duplicate(op);
      say(str("DUPLICATE: a second ", type, " for request ", id, " to ", op, " (answered ", answered, " before)"));
    } else {
      ledger_.late(op);
    }
    return;
  }
  if (kind == "stray") {
    ledger_.stray();
    say("a frame for a request this gateway never sent: " + event.dump());
    return;
  }
  if (kind == "error") return ledger_.protocolError(event.value("error", ""));
}

std::optional<std::string> Soak::check(const Pending& p, const std::string& id, const Json& a) {
  auto bad = [&](const std::string& what) { return std::optional<std::string>(what + ": " + a.dump().substr(0, 300)); };
  if (p.op == "job") {
    if (a.value("exitCode", -99) != 0 || a.value("stdout", "") != p.expect) return bad("not the echo of its id");
    return std::nullopt;
  }
  if (p.op == "term") {
    // The text was seen (that is the "ok"); the stop ends the shell with -1.
    if (a.value("exitCode", -99) != -1) return bad("terminal did not end by its stop");
    return std::nullopt;
  }
  if (p.op == "ls") {
    auto entries = a.value("entries", Json::array());
    if (std::find(entries.begin(), entries.end(), "data.bin") == entries.end()) return bad("no data.bin listed");
    return std::nullopt;
  }
  if (p.op == "get") {
    auto bytes = base::base64Decode(a.value("data", ""));
    if (!bytes || *bytes != agents_[p.agent].data) return bad("not the bytes of data.bin");
    return std::nullopt;
  }
  if (p.op == "put") {
    auto written = base::readFile(p.path);
    std::error_code ignored;
    fs::remove(p.path, ignored);
    if (!written || *written != p.expect) return std::optional<std::string>("upload " + id + " not on disk as sent");
    return std::nullopt;
  }
  return std::nullopt;
}

void Soak::onAnswer(const Json& event) {
  const std::string id = event.value("id", "");
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    if (auto known = ended_.find(id); known != ended_.end() && known->second.outcome == "lost") {
      ledger_.answerAfterLost();
    } else {
      say("an answer to a request the soak does not wait for: " + event.dump().substr(0, 300));
    }
    return;
  }
  Pending p = std::move(it->second);
  pending_.erase(it);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.sent).count();
  const std::string outcome = event.value("outcome", "");
  ended_[id] = Ended{p.op, outcome};
  const std::string error = event.value("error", "");
  if (outcome == "ok") {
    if (auto wrong = check(p, id, event)) {
      ledger_.ended(p.op, End::Wrong, ms, *wrong);
      say(str("WRONG answer to ", id, " from agent ", p.agent, ": ", *wrong));
    } else {
      ledger_.ended(p.op, End::Ok, ms);
    }
    return;
  }
  if (outcome == "timeout") {
    ledger_.ended(p.op, End::Lost, ms, "gateway: " + error);
    say(str("LOST: request ", id, " (", p.op, ") to agent ", p.agent, ": ", error));
    return;
  }
  ledger_.ended(p.op, End::Error, ms, str(outcome, ": ", error));
}

void Soak::sendOne() {
  const int agent = upList_[std::uniform_int_distribution<std::size_t>(0, upList_.size() - 1)(rng_)];
  const Agent& a = agents_[agent];
  const std::string id = str("r", ++nextId_);
  Json request{{"id", id}, {"agent", a.deviceId}, {"timeoutMs", o_.requestTimeout * 1000}};
  Pending p;
  p.agent = agent;
  const int pick = std::uniform_int_distribution<int>(0, 99)(rng_);
  if (pick < 30) {
    p.op = "job";
    request["command"] = "echo " + id;
    p.expect = id + "\n";
  } else if (pick < 50) {
    p.op = "term";
    const int x = std::uniform_int_distribution<int>(100, 999)(rng_);
    request["shell"] = "/bin/sh";
    request["input"] = str("echo T$((", x, "+1))T");
    request["expect"] = str("T", x + 1, "T");
  } else if (pick < 65) {
    p.op = "ls";
    request["path"] = a.filesDir;
  } else if (pick < 85) {
    p.op = "get";
    request["path"] = a.filesDir + "/data.bin";
  } else {
    p.op = "put";
    p.path = a.filesDir + "/up-" + id;
    p.expect.resize(std::uniform_int_distribution<std::size_t>(512, 16 * 1024)(rng_));
    for (char& c : p.expect) c = static_cast<char>(rng_());
    request["path"] = p.path;
    request["data"] = base::base64Encode(p.expect);
  }
  request["op"] = p.op;
  p.sent = Clock::now();
  link_->queue(request);
  ledger_.sent(p.op);
  pending_.emplace(id, std::move(p));
}

void Soak::expireLost() {
  const auto now = Clock::now();
  if (now - lastExpiry_ < 1s) return;
  lastExpiry_ = now;
  const auto limit = std::chrono::seconds(o_.requestTimeout) + kLostGrace;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.sent < limit) {
      ++it;
      continue;
    }
    const Pending& p = it->second;
    ledger_.ended(p.op, End::Lost, std::chrono::duration_cast<std::chrono::milliseconds>(now - p.sent).count(),
                  "no answer from the gateway");
    say(str("LOST: request ", it->first, " (", p.op, ") to agent ", p.agent, ": the gateway never answered"));
    ended_[it->first] = Ended{p.op, "lost"};
    it = pending_.erase(it);
  }
}

void Soak::reapChildren() {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    const std::string how = WIFSIGNALED(status) ? str("signal ", WTERMSIG(status)) : str("status ", WEXITSTATUS(status));
    if (pid == gatewayPid_) {
      ++gatewayCrashes_;
      gatewayPid_ = -1;
      say(str("GATEWAY EXITED by itself (", how, ") at minute ", runMinute(), "; starting it again"));
      linkLost("the gateway exited by itself");
      if (auto r = startGateway(); !r) {
        say(r.error().message());
        stop_ = true;
      }
      continue;
    }
    bool known = false;
    for (Agent& a : agents_) {
      if (a.pid != pid) continue;
      known = true;
      a.exited = true;
      ++agentExits_;
      markDown(a.index);
      say(str("AGENT ", a.index, " (pid ", pid, ") EXITED (", how, "); its log: ", a.dir, "/agent.log"));
    }
    // A descendant of an agent that outlived it, handed to the soak as subreaper.
    if (!known) ++orphans_;
  }
}

void Soak::step(bool sending, std::chrono::milliseconds wait) {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {-1, 0, 0}};
  if (link_) fds[1] = {link_->fd(), static_cast<short>(POLLIN | (link_->wantsToWrite() ? POLLOUT : 0)), 0};
  ::poll(fds, 2, static_cast<int>(wait.count()));
  if (stopping()) return;
  if (link_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    std::vector<Json> events;
    auto read = link_->readEvents(events);
    for (const Json& e : events) onEvent(e);
    if (!read) {
      say("fleet connection lost: " + read.error().message());
      linkLost(read.error().message());
    }
  }
  reapChildren();
  if (sending && link_) {
    const auto now = Clock::now();
    if (upList_.empty()) nextSend_ = now;
    while (!upList_.empty() && nextSend_ <= now) {
      sendOne();
      nextSend_ += std::chrono::microseconds(1000000 / std::max<std::int64_t>(1, o_.rate));
    }
  }
  if (link_ && link_->wantsToWrite()) {
    if (auto w = link_->writeQueued(); !w) {
      say("fleet connection lost: " + w.error().message());
      linkLost(w.error().message());
    }
  }
  expireLost();
}

bool Soak::ramp(const std::vector<std::string>& tokens) {
  rampStart_ = Clock::now();
  const auto deadline = rampStart_ + std::chrono::seconds(120 + o_.agents);
  int started = 0;
  auto lastNote = rampStart_;
  for (;;) {
    int upCount = 0, failed = 0;
    for (const Agent& a : agents_) {
      upCount += a.everUp ? 1 : 0;
      failed += !a.everUp && a.exited ? 1 : 0;
    }
    if (upCount + failed == o_.agents) break;
    if (stopping()) return false;
    // Keys are made and certificates signed a few at a time, so the machine stays usable.
    while (started < o_.agents && started - upCount - failed < o_.enrollParallel) {
      if (!startAgent(agents_[started], tokens[started])) return false;
      ++started;
    }
    if (Clock::now() - lastNote > 10s) {
      lastNote = Clock::now();
      say(str(upCount, " of ", o_.agents, " agents enrolled and connected"));
    }
    if (Clock::now() > deadline) {
      say(str("only ", upCount, " of ", o_.agents, " agents connected within ",
              base::durationText(deadline - rampStart_), "; the run goes on with them"));
      break;
    }
    step(false, 50ms);
  }
  rampSeconds_ = std::chrono::duration<double>(Clock::now() - rampStart_).count();
  say(str(upList_.size(), " agents up after ", base::str(static_cast<int>(rampSeconds_)), " s"));
  return true;
}

double Soak::gatewayCpu() const {
  double live = 0;
  if (gatewayPid_ > 0) {
    if (auto cpu = cpuSeconds(gatewayPid_)) live = *cpu;
  }
  return gatewayCpuDone_ + live;
}

void Soak::sampleMinute(double minute) {
  Footprint f;
  f.minute = minute;
  for (int i : memory_->sampled()) {
    const Agent& a = agents_[i];
    f.agents.push_back(a.pid > 0 && !a.exited ? readStats(a.pid) : ProcessStats{});
  }
  if (gatewayPid_ > 0) f.gateway = readStats(gatewayPid_);
  f.gatewayCpuTotal = gatewayCpu();
  const double cpuBefore = memory_->empty() ? gatewayCpuAtStart_ : memory_->last().gatewayCpuTotal;
  const double minutesBefore = memory_->empty() ? 0 : memory_->last().minute;
  const double cpuPerMinute = (f.gatewayCpuTotal - cpuBefore) / std::max(1e-9, minute - minutesBefore);
  char cpu[96];
  std::snprintf(cpu, sizeof cpu, "%.2f s CPU a minute (%.2f per 1000 agents)", cpuPerMinute,
                cpuPerMinute * 1000.0 / static_cast<double>(o_.agents));
  say(str("minute ", static_cast<int>(minute + 0.5), ": ", upList_.size(), "/", o_.agents, " up; ", ledger_.summary(),
          ", in flight ", pending_.size(), "; sampled agents RSS ", spread(f.agents, &ProcessStats::rssKiB), ", PSS ",
          spread(f.agents, &ProcessStats::pssKiB), "; gateway ", cpu, ", RSS ", mib(f.gateway.rssKiB), " MiB"));
  memory_->add(std::move(f));
}

void Soak::measure() {
  t0_ = Clock::now();
  measuring_ = true;
  gatewayCpuAtStart_ = gatewayCpu();
  nextSend_ = t0_;
  lastExpiry_ = t0_;
  const auto runFor = std::chrono::seconds(o_.minutes * 60);
  const Clock::time_point kills[2] = {t0_ + runFor / 3, t0_ + runFor * 2 / 3};
  int killsDone = 0;
  int minutesDone = 0;
  char at[64];
  std::snprintf(at, sizeof at, "%.1f and %.1f", o_.minutes / 3.0, o_.minutes * 2 / 3.0);
  say(str("run of ", o_.minutes, " minutes starts: ", o_.rate, " requests a second to ", upList_.size(),
          " agents; the gateway is killed at minutes ", at));
  while (!stopping()) {
    const auto now = Clock::now();
    if (now >= t0_ + runFor) break;
    // A minute's sample first: one taken just after a kill would see every agent without its session.
    if (now >= t0_ + std::chrono::minutes(minutesDone + 1)) {
      ++minutesDone;
      sampleMinute(minutesDone);
    }
    if (killsDone < 2 && now >= kills[killsDone]) {
      ++killsDone;
      killGateway();
      if (o_.downSeconds > 0) {
        const auto until = Clock::now() + std::chrono::seconds(o_.downSeconds);
        while (Clock::now() < until && !stopping()) step(false, 50ms);
      }
      if (auto r = startGateway(); !r) {
        say(r.error().message());
        break;
      }
    }
    step(true, 20ms);
  }
  measuredMinutes_ = runMinute();
}

// No new requests; the ones in flight get their answer or their deadline.
void Soak::drain() {
  const auto deadline = Clock::now() + std::chrono::seconds(o_.requestTimeout) + kLostGrace + 2s;
  if (!pending_.empty()) say(str("waiting for the ", pending_.size(), " requests in flight"));
  while (!pending_.empty() && Clock::now() < deadline && !stopping()) step(false, 50ms);
  // Time for late and duplicate frames to show.
  const auto settle = Clock::now() + 2s;
  while (Clock::now() < settle && !stopping()) step(false, 50ms);
  if (memory_ && (memory_->empty() || runMinute() - memory_->last().minute > 0.5)) sampleMinute(runMinute());
}

void Soak::report() {
  std::vector<std::string> lines;
  lines.push_back(str("===== fleet soak: ", o_.agents, " agents, ", base::str(static_cast<int>(measuredMinutes_ * 10) / 10.0),
                      " minutes measured, ", o_.rate, " requests a second, heartbeat ", o_.heartbeatSeconds, " s ====="));
  if (rampSeconds_ >= 0) {
    lines.push_back(str("start: every agent enrolled and connected after ", static_cast<int>(rampSeconds_), " s (",
                        o_.enrollParallel, " enrolling at a time)"));
  }
  for (const std::string& l : ledger_.report()) lines.push_back(l);
  for (const std::string& l : storms_.report()) lines.push_back(l);
  if (memory_) {
    const double baseline = std::min(10.0, std::max(1.0, static_cast<double>(o_.minutes) / 3.0));
    for (const std::string& l : memory_->report(baseline)) lines.push_back(l);
  }
  if (measuredMinutes_ > 0) {
    const double cpu = gatewayCpu() - gatewayCpuAtStart_;
    char text[256];
    std::snprintf(text, sizeof text,
                  "gateway CPU: %.1f s over %.1f minutes in %d processes = %.2f s a minute, %.2f s a minute per 1000 "
                  "agents",
                  cpu, measuredMinutes_, gatewayRuns_, cpu / measuredMinutes_,
                  cpu / measuredMinutes_ * 1000.0 / static_cast<double>(o_.agents));
    lines.push_back(text);
  }
  lines.push_back(str("processes: ", agentExits_, " agents exited on their own, ", gatewayCrashes_,
                      " gateway crashes, ", downsOutsideKills_, " sessions lost while the gateway ran, ", orphans_,
                      " orphaned descendants reaped"));
  lines.push_back("logs and state: " + o_.dir + (o_.keep || !madeDir_ ? "" : " (removed at the end; -keep 1 keeps them)"));
  for (const std::string& l : lines) say(l);
}

void Soak::shutdown() {
  // A second Ctrl+C does not cut this short: the signals stay blocked and nothing here reads them.
  std::vector<pid_t> groups;
  if (gatewayPid_ > 0) groups.push_back(gatewayPid_);
  for (const Agent& a : agents_) {
    if (a.pid > 0 && !a.exited) groups.push_back(a.pid);
  }
  const std::size_t started = groups.size();
  for (pid_t pid : groups) signalGroup(pid, SIGTERM);
  auto pause = [this] {
    pollfd p{signalFd_, 0, 0};
    ::poll(&p, 1, 50);
  };
  auto reap = [&] {
    for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) std::erase(groups, pid);
  };
  for (const auto deadline = Clock::now() + kStopGrace; !groups.empty() && Clock::now() < deadline; pause()) reap();
  const std::size_t forced = groups.size();
  for (pid_t pid : groups) signalGroup(pid, SIGKILL);
  for (const auto deadline = Clock::now() + 5s; !groups.empty() && Clock::now() < deadline; pause()) reap();
  // Shells and commands that outlived their agent come to the soak; a moment for them to end on
  // their hang-up, then whatever is left is killed and counted.
  std::vector<pid_t> leftovers;
  for (const auto deadline = Clock::now() + 5s;; pause()) {
    reap();
    auto children = childrenOf(::getpid());
    if (children.empty()) break;
    if (Clock::now() < deadline - 3s) continue;
    for (pid_t pid : children) {
      if (std::find(leftovers.begin(), leftovers.end(), pid) != leftovers.end()) continue;
      ::kill(pid, SIGKILL);
      leftovers.push_back(pid);
    }
    if (Clock::now() > deadline) {
      say(str(children.size(), " children would not end: ", children.front(), " first"));
      break;
    }
  }
  say(str("ended the gateway and ", started - (gatewayPid_ > 0 ? 1 : 0), " agents",
          forced ? str(", ", forced, " of them with SIGKILL after ", base::durationText(kStopGrace)) : "",
          leftovers.empty() ? "" : str("; killed ", leftovers.size(), " left-over descendants of agents")));
  if (!o_.keep && madeDir_) {
    std::error_code ec;
    fs::remove_all(o_.dir, ec);
  }
}

int Soak::run() {
  if (!prepare()) return 1;
  say(str("work directory ", o_.dir, ", agent ", o_.agentProgram, ", gateway ", o_.devgwProgram));
  std::vector<std::string> tokens;
  bool ok = makeTokens(tokens);
  if (ok) {
    if (auto r = startGateway(); !r) {
      say(r.error().message());
      ok = false;
    }
  }
  if (ok) ok = ramp(tokens);
  if (ok && !stop_) measure();
  if (ok) drain();
  report();
  const OpCounts total = ledger_.total();
  const bool clean = total.lost == 0 && total.duplicate == 0 && total.wrong == 0 && agentExits_ == 0 &&
                     gatewayCrashes_ == 0;
  if (!clean && !o_.keep) {
    say("keeping " + o_.dir + " for its logs: something went wrong");
    o_.keep = 1;
  }
  shutdown();
  return ok && clean && !stop_ ? 0 : 1;
}

void raiseLimits(std::int64_t agents) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  rlimit procs{};
  ::getrlimit(RLIMIT_NPROC, &procs);
  // The gateway holds a socket per agent; each agent runs a handful of threads and its shells.
  const auto wantFiles = static_cast<rlim_t>(agents * 2 + 256);
  const auto wantProcs = static_cast<rlim_t>(agents * 16);
  say(str("limits: open files ", files.rlim_cur, " (the gateway needs about ", wantFiles, "), processes ",
          procs.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : str(procs.rlim_cur), " (about ", wantProcs,
          " threads and processes wanted)"));
  if (files.rlim_cur < wantFiles) say("warning: too few open files allowed for this many agents (ulimit -Hn)");
  if (procs.rlim_cur != RLIM_INFINITY && procs.rlim_cur < wantProcs) {
    say("warning: too few processes allowed for this many agents (ulimit -u)");
  }
}

int runMain(int argc, char** argv) {
  Options o;
  base::FlagSet flags("kelto-fleet");
  flags.intFlag("agents", &o.agents, "number of agents, each a kelto-agent process");
  flags.intFlag("minutes", &o.minutes, "length of the measured run; the gateway is killed at a third and two thirds");
  flags.intFlag("heartbeat", &o.heartbeatSeconds, "the agents' heartbeat interval in seconds");
  flags.intFlag("rate", &o.rate, "requests a second to random agents");
  flags.intFlag("sample", &o.sample, "agents whose memory is read every minute");
  flags.intFlag("request-timeout", &o.requestTimeout, "seconds the gateway waits for an answer (then LOST)");
  flags.intFlag("down", &o.downSeconds, "seconds the gateway stays down after each kill");
  flags.intFlag("enroll-parallel", &o.enrollParallel, "agents enrolling at the same time at the start");
  flags.intFlag("seed", &o.seed, "seed of the random choices (0: from the clock)");
  flags.intFlag("keep", &o.keep, "1 keeps the work directory with its logs (kept anyway after a fault)");
  flags.stringFlag("dir", &o.dir, "work directory, kept at the end (default: a new one under /tmp, removed)");
  flags.stringFlag("agent-program", &o.agentProgram, "the kelto-agent program");
  flags.stringFlag("devgw-program", &o.devgwProgram, "the kelto-devgw program");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.parseOrExit(args).empty()) {
    std::fprintf(stderr, "kelto-fleet: unexpected arguments\n%s", flags.usage().c_str());
    return 2;
  }
  if (o.agents < 1 || o.minutes < 1 || o.heartbeatSeconds < 1 || o.rate < 1 || o.sample < 1 || o.requestTimeout < 1 ||
      o.downSeconds < 0 || o.enrollParallel < 1) {
    std::fprintf(stderr, "kelto-fleet: -agents, -minutes, -heartbeat, -rate, -sample, -request-timeout and "
                         "-enroll-parallel must be at least 1, -down at least 0\n");
    return 2;
  }
  if (o.seed == 0) o.seed = static_cast<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  say(str("seed ", o.seed));

  // Ctrl+C, SIGTERM and SIGHUP are read in the loop, so that the run ends with everything it started.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  base::UniqueFd signals(::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals) {
    say("signalfd: " + base::errnoText(errno));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Descendants of an agent that outlive it come to the soak, which ends them at the end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  raiseLimits(o.agents);
  Soak soak(o, signals.get());
  return soak.run();
}

}  // namespace
}  // namespace kelto::fleet

int main(int argc, char** argv) { return kelto::fleet::runMain(argc, argv); }
