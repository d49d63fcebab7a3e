// The watchdog's self-update killed with SIGKILL after each of its steps, each kill followed by what
// the machine does next: the next boot runs the restore script when the rollback unit is armed, then
// starts the watchdog program the unit's drop-in names, whose boot recovery settles the record. Every
// cell must end with a working watchdog (the good build, or a candidate still covered by the failsafe
// and its deadline) and a watchdog.json that loads and holds its phase's invariants.
//
// The agent's steps (stageAndSwap, runSwap) run in forked children of the test, with a candidate
// served from memory and short swap timings; every watchdog is a real kelto-watchdog (slot A a copy of
// the build, the candidate the build with a marker appended) run with `run`. systemd is a stand-in
// systemctl that records its calls and keeps the unit's state; which program a start would run is read
// from the drop-in at each boot. A kill is taken as the whole machine stopping there: a detached swap
// helper dies with it, and nothing but the next boot carries on.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/log.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "wdupdate/driver.h"
#include "wdupdate/failsafe.h"
#include "wdupdate/store.h"
#include "wdupdate/systemd.h"

namespace kelto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;
using wdupdate::Layout;
using wdupdate::State;

constexpr int kKilled = 128 + SIGKILL;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);  // polling files and processes of the cell
  }
  return true;
}

std::string read(const std::string& path) { return base::readFile(path).value_or(""); }

size_t lineCount(const std::string& path) {
  std::string text = read(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Records each call in <dir>/calls; the unit's state is <dir>/state, which start and stop set.
constexpr const char* kSystemctl = R"sh(#!/bin/sh
d="$(dirname "$0")"
echo "$*" >> "$d/calls"
case "$1" in
  is-active)
    s=$(cat "$d/state" 2>/dev/null || echo inactive)
    echo "$s"
    [ "$s" = active ]
    exit $? ;;
  start) echo active > "$d/state" ;;
  stop) echo inactive > "$d/state" ;;
esac
exit 0
)sh";

// The agent the watchdogs supervise: records its start, then waits (the watchdog's death kills it).
constexpr const char* kAgent = "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/starts\"\nexec sleep 600\n";

// The agent's own program as the swap helper: the swap itself is the next step of the sequence.
constexpr const char* kHelper = "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/spawned\"\n";

class BytesFetcher : public watchdog::Fetcher {
 public:
  explicit BytesFetcher(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<std::string> fetch(const std::string&) override { return bytes_; }

 private:
  std::string bytes_;
};

// Where the update is when the kill comes.
enum class Step { Stage, Swap, CandidateBoot, Reboot };

const char* stepName(Step step) {
  switch (step) {
    case Step::Stage: return "agent: stageAndSwap";
    case Step::Swap: return "helper: runSwap";
    case Step::CandidateBoot: return "candidate boot";
    case Step::Reboot: return "next boot";
  }
  return "";
}

struct Cell {
  Step step;
  std::string point;  // empty: the whole update runs, and the machine then reboots
};

// One row of the matrix: what the kill left on disk and what the next boot made of it.
struct Outcome {
  std::string left;      // phase on disk, drop-in slot, failsafe, right after the kill
  std::string restored;  // whether the boot ran the restore script
  std::string decision;  // each boot's decision, in order
  std::string runs;      // the slot and build the service now runs
  std::string phase;
  std::string failsafe;
  std::vector<std::string> faults;
};

// The record's own invariants, by phase.
void checkInvariants(const State& s, std::vector<std::string>& faults) {
  auto fault = [&](const std::string& what) { faults.push_back("watchdog.json " + what + ": " + wdupdate::encodeState(s)); };
  bool noCandidate = s.candidate.empty() && s.candidateVersion.empty() && s.candidateSha256.empty();
  if (s.good != wdupdate::kSlotA && s.good != wdupdate::kSlotB) fault("has no good slot");
  if (s.phase == wdupdate::kPhaseIdle || s.phase == wdupdate::kPhaseRolledBack) {
    if (s.active != s.good || !noCandidate || s.deadlineUnix != 0) fault("breaks its settled phase");
  } else if (s.phase == wdupdate::kPhaseStaging) {
    if (s.candidate != wdupdate::other(s.good) || s.active != s.good || s.deadlineUnix != 0) fault("breaks staging");
  } else if (s.phase == wdupdate::kPhaseSwapping) {
    if (s.candidate != wdupdate::other(s.good) || s.active != s.candidate || s.deadlineUnix == 0) {
      fault("breaks swapping");
    }
  } else {
    fault("has an unknown phase");
  }
}

class Machine {
 public:
  Machine(const std::string& dir, const std::string& good, const std::string& candidate, const releasesign::TestKey& key)
      : dir_(dir), good_(good), candidate_(candidate), key_(key) {}

  void install() {
    ASSERT_TRUE(base::makeDirs(fake_, 0755));
    ASSERT_TRUE(base::makeDirs(units_, 0755));
    ASSERT_TRUE(base::writeFile(fake_ + "/systemctl", kSystemctl, 0755));
    ASSERT_TRUE(base::writeFile(fake_ + "/kelto-agent", kHelper, 0755));
    ASSERT_TRUE(base::writeFile(fake_ + "/state", "active\n", 0644));  // the good watchdog runs
    // The installed watchdog is slot A's program, as a watchdog installed elsewhere makes it at its
    // first start.
    ASSERT_TRUE(wdupdate::atomicPlace(layout_.watchdogSlotsDir(), wdupdate::kSlotA, good_));
    ASSERT_TRUE(base::makeDirs(base_ + "/bin/slots/A", 0755));
    ASSERT_TRUE(base::writeFile(base_ + "/bin/slots/A/kelto-agent", kAgent, 0755));
  }

  // The agent's part in a forked child: exit 0 when stageAndSwap succeeded.
  int stage(const std::string& point) {
    const std::string sha = releasesign::sha256Hex(candidate_);
    const std::string sig = key_.signBase64(candidate_);
    const std::string pub = key_.publicKey();
    return inChild(point, "agent.log", [&] {
      auto parts = wdupdate::driverParts(base_, pub, fake_ + "/kelto-agent");
      parts.stager = std::make_shared<wdupdate::Stager>(layout_.watchdogSlotsDir(),
                                                        std::make_shared<BytesFetcher>(candidate_), pub);
      auto staged = wdupdate::Driver(std::move(parts)).stageAndSwap("2.0.0", "memory:candidate", sha, sig);
      if (!staged) base::log::print("stage: " + staged.error().message());
      return staged ? 0 : 1;
    });
  }

  // The swap helper's part in a forked child, with timings short enough for a test.
  int swap(const std::string& point) {
    return inChild(point, "wd-swap.log", [&] {
      auto parts = wdupdate::driverParts(base_, key_.publicKey(), "");
      parts.stableFor = 300ms;
      parts.startTimeout = 3s;
      parts.svc = wdupdate::newServiceControl(wdupdate::kWatchdogService, wdupdate::ServiceTimings{2s, 20ms});
      auto swapped = wdupdate::Driver(std::move(parts)).runSwap(wdupdate::kSlotB);
      if (!swapped) base::log::print("swap: " + swapped.error().message());
      return swapped ? 0 : 1;
    });
  }

  struct Boot {
    std::string decision;  // proceed, await_commit, revert, recover error, or "died <status>"
    int status = 0;        // the exit status once it is stopped (or has ended by itself)
  };

  // Runs program as the service would start it, until its boot decision shows (its agent starts, or
  // it ends by itself), then stops it with SIGINT.
  Boot boot(const std::string& program, const std::string& point) {
    const std::string log = dir_ + "/boot-" + std::to_string(++boots_) + ".log";
    const size_t startsBefore = lineCount(base_ + "/bin/slots/A/starts");
    ChildProcess p(program, {"run"},
                   {{"KELTO_BASE_DIR", base_},
                    {"KELTO_CONTROL_SOCKET", dir_ + "/wd.sock"},
                    {"KELTO_UNIT_DIR", units_},
                    {"KELTO_SYSTEMCTL", fake_ + "/systemctl"},
                    {"KELTO_FAULT_POINT", point},
                    {"INVOCATION_ID", ""}},
                   log);
    std::optional<int> ended;
    bool started = eventually([&] {
      if (lineCount(base_ + "/bin/slots/A/starts") > startsBefore) return true;
      ended = p.wait(0ms);
      return ended.has_value();
    });
    Boot b;
    std::string text = read(log);
    if (ended) {
      b.status = *ended;
      b.decision = text.find("reverting to good\n") != std::string::npos ? "revert" : "died " + std::to_string(*ended);
      return b;
    }
    if (!started) {
      b.decision = "no decision within 10s";
    } else if (text.find("self-update recover: ") != std::string::npos) {
      b.decision = "recover error";
    } else if (text.find("awaiting commit\n") != std::string::npos) {
      b.decision = "await_commit";
    } else {
      b.decision = "proceed";
    }
    p.signal(SIGINT);
    b.status = p.wait(10s).value_or(-1);
    return b;
  }

  // The program the unit would start: the drop-in's, or the installed one (slot A's) without one;
  // nothing when the drop-in names no slot's program.
  std::optional<std::string> serviceProgram() {
    auto dropIn = base::readFile(wdupdate::dropInPath(units_));
    if (!dropIn) return layout_.slotProgram(wdupdate::kSlotA);
    for (const auto& slot : {wdupdate::kSlotA, wdupdate::kSlotB}) {
      if (*dropIn == *wdupdate::dropInText(layout_.slotProgram(slot))) return layout_.slotProgram(slot);
    }
    return std::nullopt;
  }

  bool armed() const { return fs::exists(wdupdate::rollbackUnitPath(units_)); }

  std::string snapshot() {
    auto s = wdupdate::FileStore(layout_.stateFile()).load();
    std::string phase = s ? s->phase : (base::is(s.error(), wdupdate::ErrNoPersistedState) ? "no file" : "unreadable");
    auto program = serviceProgram();
    return phase + ", unit " + (program ? slotOf(*program) : "?") + (armed() ? ", armed" : "");
  }

  // The next boot: the armed rollback unit runs the restore script, then the unit's program starts;
  // a watchdog that reverts has the restore script launched and the service follows it, and one
  // that dies is followed by another boot. point kills the first watchdog's boot recovery.
  void reboot(const std::string& point, Boot* first, Outcome& out) {
    int restores = 0;
    for (int i = 0; i < 3; ++i) {
      if (armed()) {
        ++restores;
        ChildProcess sh("/bin/sh", {layout_.restoreScript()}, {{"INVOCATION_ID", ""}}, dir_ + "/restore.log");
        if (sh.wait(10s) != 0) out.faults.push_back("restore script at boot failed: " + read(dir_ + "/restore.log"));
      }
      out.restored = restores == 0 ? "-" : restores == 1 ? "restore ran" : "restore ran x" + std::to_string(restores);
      auto program = serviceProgram();
      if (!program) {
        out.faults.push_back("drop-in names no slot program: " + read(wdupdate::dropInPath(units_)));
        return;
      }
      if (!fs::exists(*program)) {
        out.faults.push_back("the unit's program " + *program + " does not exist");
        return;
      }
      const size_t callsBefore = read(fake_ + "/calls").size();
      Boot b = boot(*program, i == 0 ? point : "");
      if (i == 0 && first != nullptr) *first = b;
      out.decision += (out.decision.empty() ? "" : ", ") + b.decision;
      out.runs = slotOf(*program);
      if (b.decision == "revert") {
        // The reverting watchdog launched the restore script; the service follows it.
        bool restored = eventually([&] {
          std::string calls = read(fake_ + "/calls").substr(callsBefore);
          return calls.find("start kelto-watchdog.service") != std::string::npos &&
                 calls.ends_with("disable kelto-wd-rollback.service\ndaemon-reload\n");
        });
        if (!restored) out.faults.push_back("the restore launched by the revert did not finish");
        continue;
      }
      if (b.decision.starts_with("died")) continue;  // and the machine boots again
      if (b.status != 0) out.faults.push_back("watchdog stopped with status " + std::to_string(b.status));
      judge(*program, b, out);
      return;
    }
    out.faults.push_back("no watchdog settled within three boots");
  }

 private:
  // The cell's verdict on the watchdog that booted from program and the record it left.
  void judge(const std::string& program, const Boot& b, Outcome& out) {
    const std::string slot = slotOf(program);
    const std::string bytes = read(program);
    const std::string build = bytes == good_ ? "good" : bytes == candidate_ ? "candidate" : "unknown";
    out.runs = slot + " (" + build + " build)";
    out.failsafe = armed() ? "armed" : "disarmed";
    auto s = wdupdate::FileStore(layout_.stateFile()).load();
    if (!s) {
      out.phase = "unreadable";
      out.faults.push_back("watchdog.json: " + s.error().message());
      return;
    }
    out.phase = s->phase;
    checkInvariants(*s, out.faults);
    if (s->active != slot) out.faults.push_back("watchdog.json says slot " + s->active + " is active, " + slot + " runs");
    if (b.decision == "recover error" || b.decision.starts_with("no decision")) {
      out.faults.push_back("boot recovery: " + b.decision);
    }
    if (s->phase == wdupdate::kPhaseSwapping) {
      // A candidate on probation: only the failsafe and its deadline stand between it and the good one.
      if (!armed()) out.faults.push_back("a candidate runs with no armed failsafe");
      if (s->deadlineUnix <= std::time(nullptr)) out.faults.push_back("a candidate runs past its deadline");
      if (build != "candidate") out.faults.push_back("the candidate slot runs the " + build + " build");
    } else {
      const std::string goodBuild = s->good == wdupdate::kSlotA ? "good" : "candidate";  // B is good once committed
      if (build != goodBuild) out.faults.push_back("the good slot " + s->good + " runs the " + build + " build");
      if (armed()) out.faults.push_back("the failsafe stays armed with no update under way");
    }
  }

  std::string slotOf(const std::string& program) const {
    for (const auto& slot : {wdupdate::kSlotA, wdupdate::kSlotB}) {
      if (program == layout_.slotProgram(slot)) return slot;
    }
    return program;
  }

  // work() in a forked child, with KELTO_FAULT_POINT and the unit directory and systemctl of this
  // machine set there only, its log in <dir>/<logName>; its exit status, 128 + N for signal N.
  int inChild(const std::string& point, const std::string& logName, const std::function<int()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KELTO_FAULT_POINT", point.c_str(), 1);
      ::setenv("KELTO_UNIT_DIR", units_.c_str(), 1);
      ::setenv("KELTO_SYSTEMCTL", (fake_ + "/systemctl").c_str(), 1);
      ::unsetenv("INVOCATION_ID");
      (void)base::log::toFile(dir_ + "/" + logName);
      ::_exit(work());
    }
    if (pid < 0) return -1;
    int status = 0;
    bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!done) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }

  std::string dir_;
  const std::string& good_;
  const std::string& candidate_;
  const releasesign::TestKey& key_;
  std::string base_ = dir_ + "/base";
  std::string units_ = dir_ + "/units";
  std::string fake_ = dir_ + "/fake";
  Layout layout_{base_};
  int boots_ = 0;
};

// Runs the update up to the kill at cell.point, then the next boot.
Outcome runCell(const Cell& cell, const std::string& dir, const std::string& good, const std::string& candidate,
                const releasesign::TestKey& key) {
  Outcome out;
  Machine m(dir, good, candidate, key);
  m.install();
  if (::testing::Test::HasFatalFailure()) {
    out.faults.push_back("the machine could not be set up");
    return out;
  }
  auto expect = [&](Step step, int status) {
    // Before the cell's step each step must complete; in it the process must die at the point.
    int want = cell.step == step && !cell.point.empty() ? kKilled : 0;
    if (status != want) {
      out.faults.push_back(std::string(stepName(step)) + " exited " + std::to_string(status) + ", not " +
                           std::to_string(want));
    }
    return cell.step != step || cell.point.empty();  // whether the update goes on
  };
  bool goOn = expect(Step::Stage, m.stage(cell.step == Step::Stage ? cell.point : ""));
  if (goOn) goOn = expect(Step::Swap, m.swap(cell.step == Step::Swap ? cell.point : ""));
  if (goOn) {
    Machine::Boot b = m.boot(*m.serviceProgram(), cell.step == Step::CandidateBoot ? cell.point : "");
    if (cell.step == Step::CandidateBoot && !cell.point.empty()) {
      expect(Step::CandidateBoot, b.status);
      goOn = false;
    } else if (b.decision != "await_commit") {
      out.faults.push_back("the candidate's boot decided " + b.decision + ", not await_commit");
    }
  }
  out.left = m.snapshot();
  Machine::Boot first;
  m.reboot(cell.step == Step::Reboot ? cell.point : "", &first, out);
  if (cell.step == Step::Reboot) expect(Step::Reboot, first.status);
  return out;
}

std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

TEST(WatchdogFaultMatrix, EveryKilledStepEndsWithAWorkingWatchdogAndAConsistentRecord) {
  const auto good = base::readFile(KELTO_WATCHDOG_PROGRAM);
  ASSERT_TRUE(good) << good.error().message();
  // A different build that runs all the same: an ELF file ignores what follows its segments.
  const std::string candidate = *good + "\n# kelto-watchdog 2.0.0 candidate\n";
  releasesign::TestKey key;
  testing::TempDir dir;

  const std::vector<Cell> cells = {
      {Step::Stage, ""},
      {Step::Stage, "stage.loaded"},
      {Step::Stage, "stage.saved-staging"},
      {Step::Stage, "stage.placed"},
      {Step::Stage, "stage.wrote-restore"},
      {Step::Stage, "stage.armed"},
      {Step::Stage, "stage.saved-swapping"},
      {Step::Stage, "stage.spawned"},
      {Step::Swap, "swap.repointed"},
      {Step::Swap, "swap.stopped"},
      {Step::Swap, "swap.started"},
      {Step::Swap, "swap.stable"},
      {Step::CandidateBoot, "recover.loaded"},
      {Step::CandidateBoot, "recover.saved"},
      {Step::Reboot, "recover.loaded"},
      {Step::Reboot, "recover.saved"},
  };
  const std::vector<std::string> header = {"step", "killed at", "left behind", "boot", "decision", "service runs",
                                           "phase", "failsafe", "result"};
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    Outcome out = runCell(cell, dir.path("cell-" + std::to_string(i)), *good, candidate, key);
    std::string faults;
    for (const auto& f : out.faults) faults += "\n  " + f;
    EXPECT_TRUE(out.faults.empty()) << stepName(cell.step) << " killed at " << cell.point << ":" << faults;
    rows.push_back({cell.point.empty() ? "(whole update)" : stepName(cell.step),
                    cell.point.empty() ? "-" : cell.point, out.left, out.restored, out.decision, out.runs, out.phase,
                    out.failsafe, out.faults.empty() ? "ok" : "FAIL"});
  }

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

}  // namespace
}  // namespace kelto
