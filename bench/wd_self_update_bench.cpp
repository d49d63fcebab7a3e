// The watchdog's own update, each figure beside a peer measured in the same run:
//  - the time from a watchdog-update (the driver's call that the agent's session makes for the frame)
//    to the candidate watchdog running its agent and then committed, against a plain stop and start of
//    the same watchdog program through the same service manager;
//  - the resident memory of the watchdog before and after each of ten self-updates (goal: under 8 MiB,
//    no growth from update to update).
// The service manager is a stand-in: a systemctl script that starts the program named in the unit's
// drop-in and stops it with SIGTERM. Builds are the real kelto-watchdog, signed with a throw-away key;
// the swap helper is the real kelto-agent in its wd-swap mode.
//
//   wd_self_update_bench [-updates=N]   (default 10)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "ipc/channel.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "support/http_server.h"
#include "support/process_memory.h"
#include "support/temp_dir.h"
#include "wdupdate/command.h"
#include "wdupdate/driver.h"
#include "wdupdate/systemd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelto;
namespace fs = std::filesystem;

// Starts the drop-in's program (with the environment it is called with) in a session of its own and
// records its pid; stops it with SIGTERM and waits for its end.
constexpr const char* kServiceManager = R"sh(#!/bin/sh
d="$(dirname "$0")"
pidf="$d/watchdog.pid"
alive() {
  [ -s "$pidf" ] || return 1
  s=$(cat "/proc/$(cat "$pidf")/stat" 2>/dev/null) || return 1
  case "$s" in *") Z "*) return 1 ;; esac
  return 0
}
case "$1" in
  is-active) if alive; then echo active; exit 0; fi; echo inactive; exit 3 ;;
  stop) if alive; then kill -TERM "$(cat "$pidf")"; while alive; do sleep 0.02; done; fi; rm -f "$pidf" ;;
  start)
    if ! alive; then
      prog=$(sed -n 's/^ExecStart=\(..*\)$/\1/p' "$KELTO_UNIT_DIR/kelto-watchdog.service.d/slot.conf" | tail -n 1)
      setsid "$prog" run >> "$d/watchdog.log" 2>&1 < /dev/null &
      echo $! > "$pidf"
    fi ;;
esac
exit 0
)sh";

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);  // polling the files the watchdogs and the helper write
  }
  return true;
}

size_t count(const std::string& path, const std::string& text) {
  std::string s = base::readFile(path).value_or("");
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

int intFlag(int argc, char** argv, const std::string& name, int def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-" + name + "=", 0) == 0) return std::atoi(a.c_str() + name.size() + 2);
  }
  return def;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class Bench {
 public:
  int run(int updates);
  ~Bench() { stopAll(); }

 private:
  pid_t watchdogPid() {
    auto text = base::readFile(fake_ + "/watchdog.pid");
    return text && !text->empty() ? std::atoi(text->c_str()) : -1;
  }
  size_t agentStarts() { return count(base_ + "/bin/slots/A/starts", "\n"); }
  bool systemctl(const std::string& verb) {
    auto r = wdupdate::runChecked({fake_ + "/systemctl", verb, wdupdate::kWatchdogUnit}, 60s);
    if (!r) std::printf("wd_self_update: systemctl %s: %s\n", verb.c_str(), r.error().message().c_str());
    return r.has_value();
  }
  // Prints why, with what the watchdogs and the helper logged; false.
  bool fail(const std::string& why) {
    std::printf("wd_self_update: %s\n--- watchdogs\n%s--- wd-swap\n%s", why.c_str(),
                base::readFile(fake_ + "/watchdog.log").value_or("").c_str(),
                base::readFile(base_ + "/logs/wd-swap.log").value_or("").c_str());
    return false;
  }
  bool update(int i, double& toAgentMs, double& toCommitMs);
  void stopAll() {
    if (stopped_) return;
    stopped_ = true;
    (void)wdupdate::runCommand({fake_ + "/systemctl", "stop", wdupdate::kWatchdogUnit}, 30s);
  }

  testing::TempDir dir_;
  std::string base_ = dir_.path("base");
  std::string fake_ = dir_.path("fake");
  std::string units_ = dir_.path("units");
  std::string socket_ = dir_.path("run/watchdog.sock");
  wdupdate::Layout layout_{base_};
  releasesign::TestKey key_;
  testing::HttpServer http_;
  std::string build_;
  bool stopped_ = false;
};

bool Bench::update(int i, double& toAgentMs, double& toCommitMs) {
  const std::string log = fake_ + "/watchdog.log";
  const std::string swapLog = base_ + "/logs/wd-swap.log";
  const size_t awaiting = count(log, "awaiting commit\n"), committed = count(log, "update committed;");
  const size_t handed = count(swapLog, "handing off"), reverted = count(swapLog, "reverting to good");
  const size_t starts = agentStarts();
  auto parts = wdupdate::driverParts(base_, key_.publicKey(), KELTO_AGENT_PROGRAM);
  wdupdate::Driver driver(std::move(parts));

  auto t0 = Clock::now();
  auto swapped = driver.stageAndSwap("2.0." + std::to_string(i), http_.url("/wd"), releasesign::sha256Hex(build_),
                                     key_.signBase64(build_));
  if (!swapped) return fail("update " + std::to_string(i) + ": " + swapped.error().message());
  if (!eventually([&] { return count(log, "awaiting commit\n") > awaiting && agentStarts() > starts; }, 60s)) {
    return fail("update " + std::to_string(i) + ": the candidate did not come up with its agent within 60s");
  }
  auto running = Clock::now();
  bool sent = eventually(
      [&] { return ipc::send(base::Context::background()->withTimeout(1s), ipc::Message{ipc::kWatchdogCommit}, socket_).has_value(); },
      20s);
  if (!sent || !eventually([&] { return count(log, "update committed;") > committed; }, 20s)) {
    return fail("update " + std::to_string(i) + ": no commit within 20s");
  }
  auto done = Clock::now();
  toAgentMs = ms(running - t0);
  toCommitMs = ms(done - t0);
  // The helper's stability wait (8 s) ends before the next update, whose stop it would otherwise see.
  if (!eventually([&] { return count(swapLog, "handing off") > handed || count(swapLog, "reverting to good") > reverted; },
                  70s) ||
      count(swapLog, "reverting to good") > reverted) {
    return fail("update " + std::to_string(i) + ": the swap helper did not see the candidate stay up");
  }
  return true;
}

int Bench::run(int updates) {
  auto program = base::readFile(KELTO_WATCHDOG_PROGRAM);
  if (!program) {
    fail(program.error().message());
    return 1;
  }
  build_ = std::move(*program);
  http_.set("/wd", testing::Reply{200, build_, ""});
  ::setenv("KELTO_BASE_DIR", base_.c_str(), 1);
  ::setenv("KELTO_CONTROL_SOCKET", socket_.c_str(), 1);
  ::setenv("KELTO_UNIT_DIR", units_.c_str(), 1);
  ::setenv("KELTO_SYSTEMCTL", (fake_ + "/systemctl").c_str(), 1);
  ::unsetenv("INVOCATION_ID");
  auto dropIn = wdupdate::dropInText(layout_.slotProgram("A"));
  if (!base::makeDirs(fake_, 0755) || !base::writeFile(fake_ + "/systemctl", kServiceManager, 0755) ||
      !base::makeDirs(base_ + "/bin/slots/A", 0755) ||
      !base::writeFile(base_ + "/bin/slots/A/kelto-agent",
                       "#!/bin/sh\necho \"$KELTO_ROLE $$\" >> \"$(dirname \"$0\")/starts\"\nexec sleep 600\n", 0755) ||
      !wdupdate::atomicPlace(layout_.watchdogSlotsDir(), "A", build_) || !dropIn ||
      !base::makeDirs(base::dirOf(wdupdate::dropInPath(units_)), 0755) ||
      !base::writeFile(wdupdate::dropInPath(units_), *dropIn, 0644)) {
    fail("could not lay out " + dir_.path(""));
    return 1;
  }

  // The installed watchdog, then the peer: the same program stopped and started again.
  if (!systemctl("start") || !eventually([&] { return agentStarts() == 1; }, 30s)) {
    fail("the installed watchdog did not start its agent within 30s");
    return 1;
  }
  std::this_thread::sleep_for(1s);  // let the first watchdog settle into its idle state
  const long before = testing::residentKiB(watchdogPid());
  auto t0 = Clock::now();
  if (!systemctl("stop") || !systemctl("start") || !eventually([&] { return agentStarts() == 2; }, 30s)) {
    fail("the restarted watchdog did not start its agent again within 30s");
    return 1;
  }
  const double restartMs = ms(Clock::now() - t0);

  std::vector<double> toAgent, toCommit;
  std::vector<long> resident;
  for (int i = 1; i <= updates; ++i) {
    double a = 0, c = 0;
    if (!update(i, a, c)) return 1;
    toAgent.push_back(a);
    toCommit.push_back(c);
    resident.push_back(testing::residentKiB(watchdogPid()));
    std::printf("update %2d to slot %s: candidate running its agent after %.0f ms, committed after %.0f ms, "
                "resident %.1f MiB\n",
                i, i % 2 == 1 ? "B" : "A", a, c, mib(resident.back()));
  }
  stopAll();
  std::printf("build of %.1f MiB; the watchdog up again with its agent: self-update %.0f ms (median of %d), "
              "committed %.0f ms; plain stop and start %.0f ms (ratio %.2f)\n",
              static_cast<double>(build_.size()) / (1 << 20), median(toAgent), updates, median(toCommit), restartMs,
              median(toAgent) / restartMs);
  long most = *std::max_element(resident.begin(), resident.end());
  std::printf("watchdog resident: %.1f MiB before any update, %.1f MiB after the first, %.1f MiB after the last, "
              "%.1f MiB at most (goal: under 8 MiB, no growth; growth first to last %+.1f MiB)\n",
              mib(before), mib(resident.front()), mib(resident.back()), mib(most),
              mib(resident.back() - resident.front()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every watchdog the stand-in starts outlives the script and the helper that started it, and comes
  // here to be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::atomic<bool> done{false};
  std::thread reaper([&] {
    while (!done) {
      if (::waitpid(-1, nullptr, WNOHANG) <= 0) std::this_thread::sleep_for(20ms);
    }
  });
  int status = Bench().run(intFlag(argc, argv, "updates", 10));
  done = true;
  reaper.join();
  return status;
}
