// The agent's update killed with SIGKILL at each of its steps in the watchdog, each kill followed by a
// fresh start of the watchdog without it. Every cell must end with a working agent (one agent process,
// from the good slot, connected to the gateway as the incumbent and answering it), a slots.json that
// holds its settled phase's invariants and names a good slot whose program is whole and verifiable,
// nothing stray in the slot folders, and no agent outliving the watchdog that started it.
//
// The watchdog is kelto-watchdog's run trusting the test's release key (agent_fault_matrix_watchdog);
// the agents are the real kelto-agent without its debug sections: slot A holds that build, and the
// update offers the same build with a marker appended, signed with a test key and served over HTTP on
// 127.0.0.1. The development gateway enrolls the agent, sends the update to the incumbent and the
// commit to the candidate, which relay them to the watchdog over its control socket. The test process
// is a child subreaper, so an agent that outlives its watchdog comes to the test and is seen.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "selfupdate/store.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using devgw::AgentConnection;
using testing::ChildProcess;

constexpr int kKilled = 128 + SIGKILL;
constexpr const char* kCandidateVersion = "2.0.0";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);  // polling files and processes of the cell
  }
  return true;
}

std::string read(const std::string& path) { return base::readFile(path).value_or(""); }

struct ProcState {
  pid_t ppid = 0;
  bool zombie = false;
};

// What /proc says of pid; nothing once it is gone.
std::optional<ProcState> procState(pid_t pid) {
  auto stat = base::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');  // the command name may hold anything, ')' included
  char state = 0;
  long ppid = 0;
  if (close == std::string::npos || std::sscanf(stat->c_str() + close + 1, " %c %ld", &state, &ppid) != 2) {
    return std::nullopt;
  }
  return ProcState{static_cast<pid_t>(ppid), state == 'Z' || state == 'X'};
}

bool ended(pid_t pid) {
  auto s = procState(pid);
  return !s || s->zombie;
}

// The processes whose parent is parent, ended ones (zombies) included.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto s = procState(pid); s && s->ppid == parent) out.push_back(pid);
  }
  return out;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : target.string();
}

// What the cells share: the gateway, the release server and key, and the two builds.
struct World {
  testing::GatewayFixture gw;
  testing::HttpServer http;
  releasesign::TestKey key;
  testing::TempDir dir;
  std::string good;       // slot A's build
  std::string candidate;  // the update: the same program with a marker after its segments
  std::string gatewayCA = dir.path("gateway-ca.pem");
};

// How far the test carries the update before the watchdog is to die.
enum class Drive { Offer, BadOffer, Probation, CandidateExit, Commit, Deadline };

const char* driveName(Drive drive) {
  switch (drive) {
    case Drive::Offer: return "offer";
    case Drive::BadOffer: return "offer, bad signature";
    case Drive::Probation: return "candidate on probation";
    case Drive::CandidateExit: return "candidate exits";
    case Drive::Commit: return "commit";
    case Drive::Deadline: return "deadline passes";
  }
  return "";
}

struct Cell {
  Drive drive;
  std::string point;         // empty: once the drive is done, the test kills the watchdog itself
  std::string restartPoint;  // kills the first restart as well, at that point of its boot
  std::string good;          // the slot that must be good at the end
};

struct Outcome {
  std::string left;     // the record and slot B right after the kill
  std::string restart;  // what the restart made of it
  std::string runs;     // the agent answering at the end
  std::string phase;
  std::vector<std::string> faults;
};

// One start of the watchdog, with the agents it was seen to start and their gateway sessions.
struct Run {
  std::string name;
  std::string logPath;
  std::unique_ptr<ChildProcess> proc;
  std::optional<int> status;
  std::map<pid_t, std::string> agents;  // pid -> program
  std::vector<std::shared_ptr<AgentConnection>> sessions;
};

class Endpoint {
 public:
  Endpoint(World& world, std::string dir, std::int64_t probationSecs, Outcome& out)
      : w_(world), dir_(std::move(dir)), probationSecs_(probationSecs), out_(out) {}

  bool install() {
    auto token = w_.gw.gateway().tokens().create();
    base::Json config{{"gatewayURL", w_.gw.gateway().connectUrl()},
                      {"enrollURL", w_.gw.gateway().url()},
                      {"token", token ? *token : ""},
                      {"gatewayCA", w_.gatewayCA}};
    return token && base::makeDirs(base_ + "/bin/slots/A", 0755) && base::writeFile(program("A"), w_.good, 0755) &&
           base::writeFile(base_ + "/config.json", base::dumpJson(config), 0600);
  }

  std::unique_ptr<Run> start(const std::string& point) {
    auto run = std::make_unique<Run>();
    run->name = "watchdog " + std::to_string(++starts_);
    run->logPath = dir_ + "/watchdog-" + std::to_string(starts_) + ".log";
    run->proc = std::make_unique<ChildProcess>(
        KELTO_MATRIX_WATCHDOG, std::vector<std::string>{},
        std::map<std::string, std::string>{{"KELTO_BASE_DIR", base_},
                                           {"KELTO_CONTROL_SOCKET", dir_ + "/wd.sock"},
                                           {"KELTO_TEST_RELEASE_KEY", base::base64Encode(w_.key.publicKey())},
                                           {"KELTO_TEST_PROBATION_SECS", std::to_string(probationSecs_)},
                                           {"KELTO_TEST_TICK_MS", "200"},
                                           {"KELTO_FAULT_POINT", point},
                                           // Every start disarms the watchdog's own failsafe through these.
                                           {"KELTO_UNIT_DIR", dir_ + "/units"},
                                           {"KELTO_SYSTEMCTL", "/bin/true"},
                                           {"INVOCATION_ID", ""}},
        run->logPath);
    return run;
  }

  // Carries the update as far as the cell says, until the first watchdog dies.
  void drive(Run& r, const Cell& cell) {
    auto incumbent = awaitSession(r, 60s);
    if (!incumbent || incumbent->role() != "incumbent") {
      fault(r, "its agent did not connect as the incumbent");
      return kill(r);
    }
    const std::string& build = w_.candidate;
    w_.http.set("/kelto-agent", testing::Reply{200, build, ""});
    base::Json update{{"type", "update"},
                      {"version", kCandidateVersion},
                      {"url", w_.http.url("/kelto-agent")},
                      {"sha256", releasesign::sha256Hex(build)},
                      {"sig", w_.key.signBase64(cell.drive == Drive::BadOffer ? "another build" : build)}};
    if (!incumbent->send(base::dumpJson(update))) fault(r, "the gateway could not send the update");

    if (cell.drive == Drive::Probation || cell.drive == Drive::CandidateExit || cell.drive == Drive::Commit) {
      auto candidate = awaitSession(r, 30s);
      if (!candidate) {
        if (!r.status) fault(r, "no candidate connected");
      } else if (candidate->role() != "candidate") {
        fault(r, "a second agent connected as " + candidate->role() + ", not as the candidate");
      } else if (cell.drive == Drive::CandidateExit) {
        pid_t pid = agentFrom(r, "B");
        if (pid <= 0) fault(r, "the candidate's process was not seen");
        if (pid > 0) ::kill(pid, SIGKILL);
      } else if (cell.drive == Drive::Commit) {
        if (!candidate->send(R"({"type":"commit"})")) fault(r, "the gateway could not send the commit");
      }
    }
    if (cell.point.empty()) {
      if (cell.drive == Drive::Commit) {
        pid_t old = agentFrom(r, "A");
        bool settled = eventually([&] {
          watch(r);
          return phase() == "idle" && ended(old);
        });
        if (!settled) {
          fault(r, "the commit did not settle: phase " + phase());
        }
      }
      kill(r);
    }
    if (!awaitEnd(r, 30s)) {
      fault(r, "did not die at " + (cell.point.empty() ? std::string("the test's kill") : cell.point));
      kill(r);
    }
  }

  // A watchdog that is to die at its boot: it must, without an agent.
  void awaitBootDeath(Run& r) {
    if (!awaitEnd(r, 30s)) {
      fault(r, "did not die at its boot");
      kill(r);
    }
  }

  // After a watchdog ended: its agents end with it, their sessions close, and nothing it started comes
  // to the test. status is what the watchdog must have ended with.
  void checkEnded(Run& r, int status) {
    if (r.status != status) {
      fault(r, "ended with status " + std::to_string(r.status.value_or(-1)) + ", not " + std::to_string(status));
    }
    for (const auto& [pid, exe] : r.agents) {
      if (!eventually([&] { return ended(pid); }, 10s)) {
        fault(r, "its agent " + std::to_string(pid) + " (" + exe + ") outlived it");
        ::kill(pid, SIGKILL);
      }
    }
    // Whatever outlived its watchdog was adopted by this process: still alive, it is a stray; ended, it
    // is reaped here.
    for (pid_t pid : childrenOf(::getpid())) {
      if (!ended(pid)) {
        fault(r, "process " + std::to_string(pid) + " (" + exeOf(pid) + ") outlived its watchdog");
        ::kill(pid, SIGKILL);
      }
      ::waitpid(pid, nullptr, 0);
    }
    while (auto s = w_.gw.gateway().awaitAgent(0ms)) r.sessions.push_back(s);
    for (const auto& s : r.sessions) {
      if (!s->awaitClosed(10s)) fault(r, "a " + s->role() + " session stayed open after its watchdog ended");
    }
  }

  // The record and slot B as the kill left them.
  std::string snapshot() {
    std::string slotB = "no B";
    if (fs::exists(program("B"))) slotB = read(program("B")) == w_.candidate ? "B placed" : "B holds other bytes";
    const auto left = strays();
    return phase() + ", " + slotB + (left.empty() ? "" : ", " + std::to_string(left.size()) + " temp file");
  }

  // The last watchdog must settle with one agent from the good slot, answering as the incumbent.
  void settle(Run& r, const Cell& cell, const std::string& leftPhase) {
    auto session = awaitSession(r, 30s);
    if (!session) {
      fault(r, "no agent connected");
    } else if (session->role() != "incumbent") {
      fault(r, "its agent connected as " + session->role());
    } else if (!answers(*session)) {
      fault(r, "its agent did not answer fs_roots");
    }
    // The gateway session may come before the watchdog has been seen with its agent.
    bool one = eventually(
        [&] {
          watch(r);
          return running(r).size() == 1;
        },
        10s);
    auto live = running(r);
    std::string slot = live.size() == 1 ? slotOf(r.agents[live[0]]) : "";
    if (!one) fault(r, "runs " + std::to_string(live.size()) + " agents, not one");

    auto state = selfupdate::FileStore(base_ + "/state/slots.json").load();
    if (!state) {
      out_.phase = "unreadable";
      out_.faults.push_back("slots.json: " + state.error().message());
      return;
    }
    out_.phase = state->phase;
    checkRecord(*state, cell);
    if (!slot.empty() && slot != state->good) {
      fault(r, "runs slot " + slot + " while slots.json names " + state->good + " good");
    }
    checkSlots(*state);
    const std::string bytes = slot.empty() ? "" : read(program(slot));
    const std::string build = bytes == w_.good ? "first build" : bytes == w_.candidate ? "update" : "unknown build";
    out_.runs = slot.empty() ? "-" : slot + " (" + build + ")";
    out_.restart = (leftPhase == state->phase ? "kept " + leftPhase
                    : state->phase == selfupdate::kPhaseRolledBack ? "rolled back"
                                                                   : leftPhase + " -> " + state->phase) +
                   ", started " + (slot.empty() ? "?" : slot);
    const std::string log = read(r.logPath);
    size_t removed = 0;
    for (size_t at = log.find(", left by a write cut short\n"); at != std::string::npos;
         at = log.find(", left by a write cut short\n", at + 1)) {
      ++removed;
    }
    if (removed > 0) out_.restart += ", removed " + std::to_string(removed) + " temp file";
  }

  void stop(Run& r) {
    r.proc->signal(SIGINT);
    awaitEnd(r, 20s);
    checkEnded(r, 0);
  }

  std::string phase() {
    auto s = selfupdate::FileStore(base_ + "/state/slots.json").load();
    if (s) return s->phase;
    return base::is(s.error(), selfupdate::ErrNoPersistedState) ? "no slots.json" : "unreadable";
  }

 private:
  std::string program(const std::string& slot) const { return base_ + "/bin/slots/" + slot + "/kelto-agent"; }

  std::string slotOf(const std::string& exe) const {
    for (const char* slot : {"A", "B"}) {
      if (exe == program(slot)) return slot;
    }
    return exe;
  }

  // The fault with the watchdog's log and the end of each agent log, since the cell's folder goes with
  // the test.
  void fault(const Run& r, const std::string& what) {
    std::string text = r.name + ": " + what + "\n--- " + r.logPath + "\n" + read(r.logPath);
    for (const char* slot : {"A", "B"}) {
      const std::string log = base_ + "/logs/agent-" + slot + ".log";
      const std::string agentLog = read(log);
      if (agentLog.empty()) continue;
      text += "--- " + log + " (end)\n" + agentLog.substr(agentLog.size() - std::min<size_t>(agentLog.size(), 2000));
    }
    out_.faults.push_back(text);
  }

  void kill(Run& r) {
    r.proc->signal(SIGKILL);
    awaitEnd(r, 10s);
  }

  // Learns the agents the watchdog runs, and whether it has ended. A child is looked at again each
  // time: between its fork and its exec it is still the watchdog's program.
  void watch(Run& r) {
    if (!r.status) r.status = r.proc->wait(0ms);
    if (r.status) return;
    for (pid_t pid : childrenOf(r.proc->pid())) {
      if (std::string exe = exeOf(pid); !exe.empty() && !ended(pid)) r.agents[pid] = exe;
    }
  }

  std::vector<pid_t> running(Run& r) {
    std::vector<pid_t> live;
    for (const auto& [pid, exe] : r.agents) {
      if (!ended(pid)) live.push_back(pid);
    }
    return live;
  }

  pid_t agentFrom(Run& r, const std::string& slot) {
    watch(r);
    for (pid_t pid : running(r)) {
      if (slotOf(r.agents[pid]) == slot) return pid;
    }
    return -1;
  }

  // The next agent session on the gateway, or nothing once the watchdog has ended or at the timeout.
  std::shared_ptr<AgentConnection> awaitSession(Run& r, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      watch(r);
      if (r.status) return nullptr;
      if (auto s = w_.gw.gateway().awaitAgent(50ms)) {
        r.sessions.push_back(s);
        return s;
      }
    }
    return nullptr;
  }

  bool awaitEnd(Run& r, std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
          watch(r);
          return r.status.has_value();
        },
        timeout);
  }

  bool answers(AgentConnection& session) {
    if (!session.send(R"({"type":"fs_roots","opId":"matrix"})")) return false;
    auto frame = session.awaitFrame({"fs_result"}, 10s);
    if (!frame) return false;
    auto j = base::parseJsonObject(*frame);
    return j && j->value("opId", "") == "matrix" && j->contains("roots");
  }

  // A settled record: no update under way, and the good slot the cell expects.
  void checkRecord(const selfupdate::State& s, const Cell& cell) {
    auto bad = [&](const std::string& what) {
      out_.faults.push_back("slots.json " + what + ": " + read(base_ + "/state/slots.json"));
    };
    if (s.phase != selfupdate::kPhaseIdle && s.phase != selfupdate::kPhaseRolledBack) bad("is not settled");
    if (s.good != cell.good) bad("names " + s.good + " good, not " + cell.good);
    if (s.active != s.good || !s.candidate.empty() || s.deadlineUnix != 0) bad("holds a half-recorded candidate");
    if (s.phase == selfupdate::kPhaseIdle && (!s.candidateVersion.empty() || !s.candidateSHA256.empty())) {
      bad("is idle with a candidate's version or digest");
    }
    if (s.phase == selfupdate::kPhaseRolledBack && s.restartCount != 0) bad("is rolled back with restarts counted");
  }

  // The good slot's program is the build it should be and passes the release check; the slot folders
  // hold their programs and nothing else; no temporary file is left beside the record.
  void checkSlots(const selfupdate::State& s) {
    const std::string bytes = read(program(s.good));
    const std::string& want = s.good == "A" ? w_.good : w_.candidate;
    if (bytes != want) out_.faults.push_back("slot " + s.good + "'s program is not the build it should be");
    if (s.good == "B" && !releasesign::verify(w_.key.publicKey(), bytes, w_.key.signBase64(w_.candidate))) {
      out_.faults.push_back("slot B's program does not verify against the release key");
    }
    for (const auto& path : strays()) out_.faults.push_back("left behind: " + path);
  }

  // Anything in the slot folders but their programs, and any hidden (temporary) file beside the record.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& slotDir : fs::directory_iterator(base_ + "/bin/slots", ec)) {
      for (const auto& entry : fs::directory_iterator(slotDir.path(), ec)) {
        if (entry.path().filename() != "kelto-agent") out.push_back(entry.path().string());
      }
    }
    for (const auto& entry : fs::directory_iterator(base_ + "/state", ec)) {
      if (entry.path().filename().string().starts_with(".")) out.push_back(entry.path().string());
    }
    return out;
  }

  World& w_;
  std::string dir_;
  std::string base_ = dir_ + "/base";
  std::int64_t probationSecs_;
  Outcome& out_;
  int starts_ = 0;
};

Outcome runCell(World& world, const Cell& cell, const std::string& dir) {
  Outcome out;
  // A short probation where the deadline is what rolls the update back.
  Endpoint m(world, dir, cell.drive == Drive::Deadline ? 1 : 90, out);
  if (!m.install()) {
    out.faults.push_back("the endpoint could not be set up in " + dir);
    return out;
  }
  auto first = m.start(cell.point);
  m.drive(*first, cell);
  m.checkEnded(*first, kKilled);
  out.left = m.snapshot();

  std::string leftPhase = m.phase();  // what the watchdog that settles finds
  auto last = m.start(cell.restartPoint);
  if (!cell.restartPoint.empty()) {
    m.awaitBootDeath(*last);
    m.checkEnded(*last, kKilled);
    out.left += "; then " + m.snapshot();
    leftPhase = m.phase();
    if (!last->agents.empty()) out.faults.push_back("the watchdog killed at its boot had started an agent");
    last = m.start("");
  }
  m.settle(*last, cell, leftPhase);
  m.stop(*last);
  return out;
}

std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

void printMatrix(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size());
  for (size_t c = 0; c < header.size(); ++c) {
    widths[c] = header[c].size();
    for (const auto& row : rows) widths[c] = std::max(widths[c], row[c].size());
  }
  auto line = [&](const std::vector<std::string>& row) {
    std::string text;
    for (size_t c = 0; c < row.size(); ++c) text += (c ? " | " : "") + pad(row[c], widths[c]);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::cout << text << "\n";
  };
  line(header);
  std::string rule;
  for (size_t c = 0; c < widths.size(); ++c) rule += (c ? "-+-" : "") + std::string(widths[c], '-');
  std::cout << rule << "\n";
  for (const auto& row : rows) line(row);
  std::cout << std::flush;
}

TEST(AgentFaultMatrix, EveryKilledStepEndsWithAWorkingAgentAndAConsistentRecord) {
  // Agents that outlive their watchdog come here instead of going to init, where nobody would see them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  World world;
  auto agent = base::readFile(KELTO_MATRIX_AGENT);
  ASSERT_TRUE(agent) << agent.error().message();
  world.good = *agent;
  world.candidate = *agent + "\n# kelto-agent 2.0.0 candidate\n";
  ASSERT_TRUE(base::writeFile(world.gatewayCA, world.gw.gateway().caPem(), 0644));

  const std::vector<Cell> cells = {
      {Drive::Offer, "agent-update:accepted", "", "A"},
      {Drive::Offer, "agent-update:staging-saved", "", "A"},
      {Drive::Offer, "agent-update:downloaded", "", "A"},
      {Drive::Offer, "written:kelto-agent", "", "A"},
      {Drive::Offer, "agent-update:placed", "", "A"},
      {Drive::Offer, "agent-update:probation-saved", "", "A"},
      {Drive::Offer, "agent-update:candidate-started", "", "A"},
      {Drive::BadOffer, "agent-update:staging-failed", "", "A"},
      {Drive::Probation, "agent-update:probation-tick", "", "A"},
      {Drive::Probation, "", "", "A"},
      {Drive::CandidateExit, "agent-update:exit-counted", "", "A"},
      {Drive::Commit, "agent-update:commit-accepted", "", "A"},
      {Drive::Commit, "agent-update:committed", "", "B"},
      {Drive::Commit, "agent-update:old-stopped", "", "B"},
      {Drive::Commit, "", "", "B"},
      {Drive::Deadline, "agent-update:rollback-saved", "", "A"},
      {Drive::Deadline, "agent-update:rolled-back", "", "A"},
      {Drive::Offer, "agent-update:candidate-started", "agent-update:boot-saved", "A"},
      {Drive::Offer, "agent-update:candidate-started", "written:slots.json", "A"},
  };
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    const std::string killedAt = (cell.point.empty() ? "(killed by the test)" : cell.point) +
                                 (cell.restartPoint.empty() ? "" : ", then " + cell.restartPoint);
    auto started = std::chrono::steady_clock::now();
    Outcome out = runCell(world, cell, world.dir.path("cell-" + std::to_string(i)));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string faults;
    for (const auto& f : out.faults) faults += "\n  " + f;
    EXPECT_TRUE(out.faults.empty()) << driveName(cell.drive) << ", killed at " << killedAt << ":" << faults;
    rows.push_back({driveName(cell.drive), killedAt, out.left, out.restart, out.runs, out.phase,
                    std::to_string(took.count()) + " ms", out.faults.empty() ? "ok" : "FAIL"});
    // Each endpoint holds two agent builds and a copy of the watchdog: gone with its cell.
    fs::remove_all(world.dir.path("cell-" + std::to_string(i)));
  }
  printMatrix({"drive", "killed at", "left behind", "restart", "agent answering", "phase", "took", "result"}, rows);
}

}  // namespace
}  // namespace kelto
