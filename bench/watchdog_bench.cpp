// The watchdog's footprint and update latency, each beside a peer measured in the same run:
//  - the resident memory of a watchdog supervising one idle agent, against a shell that supervises a
//    child in a restart loop (the least a supervisor can be);
//  - the time from a stage-update message to a running candidate for a 50 MiB build served on
//    loopback (download, SHA-256, Ed25519 signature, placement, start), against curl fetching the same
//    URL plus sha256sum of the same bytes.
// The bench runs itself as the watchdog (the same run as `kelto-watchdog run`, with a throw-away
// release key and the production timings), so that it can be measured and killed.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/file.h"
#include "base/log.h"
#include "ipc/channel.h"
#include "releasesign/releasesign.h"
#include "releasesign/test_key.h"
#include "run_watchdog.h"
#include "support/process_memory.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "svc/signals.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelto;
namespace fs = std::filesystem;

constexpr size_t kBuildSize = 50u << 20;

// Polls until pred holds; false at the time-out.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);  // polling files the watchdog and its agents write
  }
  return true;
}

using testing::residentKiB;

// An agent that records its start (role and pid) beside itself and then idles; padding (comment
// lines after the exec, never read by the shell) makes it as large as a real build.
std::string agentScript(size_t padTo = 0) {
  std::string script =
      "#!/bin/sh\necho \"$KELTO_ROLE $$\" >> \"$(dirname \"$0\")/starts\"\nexec sleep 600\n";
  const std::string line = "# " + std::string(1021, 'x') + "\n";
  while (script.size() + line.size() <= padTo) script += line;
  if (script.size() < padTo) script += std::string(padTo - script.size(), '#');
  return script;
}

std::vector<std::pair<std::string, pid_t>> starts(const std::string& slotDir) {
  std::vector<std::pair<std::string, pid_t>> out;
  std::ifstream in(slotDir + "/starts");
  std::string role;
  pid_t pid;
  while (in >> role >> pid) out.emplace_back(role, pid);
  return out;
}

std::optional<Clock::duration> timed(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& log) {
  auto start = Clock::now();
  testing::ChildProcess child(program, args, {}, log);
  if (child.wait(120s) != 0) return std::nullopt;
  return Clock::now() - start;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int runBench() {
  testing::TempDir dir;
  const std::string base = dir.path("base");
  const std::string socket = dir.path("run/watchdog.sock");
  const std::string slotA = base + "/bin/slots/A";
  const std::string slotB = base + "/bin/slots/B";
  releasesign::TestKey key;
  testing::HttpServer http;
  if (!base::makeDirs(slotA, 0755) || !base::writeFile(slotA + "/kelto-agent", agentScript(), 0755)) {
    std::printf("watchdog: could not write the slot A agent under %s\n", base.c_str());
    return 1;
  }

  testing::ChildProcess watchdog("/proc/self/exe", {},
                                 {{"KELTO_BENCH_RUN_WATCHDOG", "1"},
                                  {"KELTO_BASE_DIR", base},
                                  {"KELTO_CONTROL_SOCKET", socket},
                                  {"KELTO_BENCH_RELEASE_KEY", base::base64Encode(key.publicKey())}},
                                 dir.path("watchdog.log"));
  // The shell peer: a restart loop around the same idle child.
  testing::ChildProcess shell("/bin/sh", {"-c", "while :; do sleep 600; done"}, {}, dir.path("shell.log"));
  auto cleanup = [&] {
    watchdog.signal(SIGKILL);
    watchdog.wait(10s);
    for (const auto& slot : {slotA, slotB}) {
      for (auto& [role, pid] : starts(slot)) ::kill(pid, SIGKILL);
    }
    // The shell's sleep would outlive the shell: it is found among the shell's children first.
    std::ifstream children("/proc/" + std::to_string(shell.pid()) + "/task/" + std::to_string(shell.pid()) +
                           "/children");
    std::vector<pid_t> sleeps;
    for (pid_t pid; children >> pid;) sleeps.push_back(pid);
    shell.signal(SIGKILL);
    shell.wait(10s);
    for (pid_t pid : sleeps) ::kill(pid, SIGKILL);
  };
  if (!eventually([&] { return fs::exists(socket) && starts(slotA).size() == 1; }, 30s)) {
    std::printf("watchdog: no incumbent started within 30s\n%s", watchdog.log().c_str());
    cleanup();
    return 1;
  }
  std::this_thread::sleep_for(1s);  // let both supervisors settle into their idle state
  long watchdogKiB = residentKiB(watchdog.pid());
  long shellKiB = residentKiB(shell.pid());
  std::printf("supervising one idle agent, resident memory: kelto-watchdog %ld KiB, /bin/sh restart loop %ld KiB "
              "(ratio %.2f)\n",
              watchdogKiB, shellKiB, shellKiB > 0 ? static_cast<double>(watchdogKiB) / shellKiB : 0.0);

  const std::string build = agentScript(kBuildSize);
  http.set("/agent-2", testing::Reply{200, build, ""});
  ipc::Message offer{ipc::kStageUpdate, "2.0.0", http.url("/agent-2"), releasesign::sha256Hex(build),
                     key.signBase64(build)};
  auto start = Clock::now();
  auto sent = ipc::send(base::Context::background(), offer, socket);
  bool running = sent && eventually([&] { return !starts(slotB).empty(); }, 120s);
  auto staged = Clock::now() - start;
  long stagedKiB = residentKiB(watchdog.pid());

  std::optional<Clock::duration> fetch = timed("/usr/bin/curl", {"-s", "-o", "/dev/null", http.url("/agent-2")},
                                               dir.path("curl.log"));
  (void)base::writeFile(dir.path("build"), build, 0644);
  std::optional<Clock::duration> hash = timed("/usr/bin/sha256sum", {dir.path("build")}, dir.path("sha256sum.log"));
  cleanup();
  if (!running) {
    std::printf("watchdog: the candidate did not start within 120s: %s\n%s",
                sent ? "no start recorded" : sent.error().message().c_str(), watchdog.log().c_str());
    return 1;
  }
  if (!fetch || !hash) {
    std::printf("watchdog: the peer failed: %s\n", !fetch ? "curl" : "sha256sum");
    return 1;
  }
  double peer = ms(*fetch) + ms(*hash);
  std::printf("stage-update of a 50 MiB build to a running candidate: kelto-watchdog %.0f ms, curl + sha256sum "
              "%.0f ms (%.0f + %.0f) (ratio %.2f)\n",
              ms(staged), peer, ms(*fetch), ms(*hash), ms(staged) / peer);
  std::printf("resident memory with the candidate on probation: kelto-watchdog %ld KiB\n", stagedKiB);
  return 0;
}

}  // namespace

int main() {
  if (std::getenv("KELTO_BENCH_RUN_WATCHDOG") != nullptr) {
    auto ctx = base::Context::background()->withCancel();
    svc::StopSignals stop(ctx);
    watchdog::RunOptions options;
    options.releaseKey = *base::base64Decode(std::getenv("KELTO_BENCH_RELEASE_KEY"));
    auto ran = watchdog::runWatchdog(ctx, options);
    if (!ran) base::log::print("kelto-watchdog: " + ran.error().message());
    return ran ? 0 : 1;
  }
  return runBench();
}
