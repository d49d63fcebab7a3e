// The agent's resident memory around remote-desktop sessions: before the first one (GStreamer not yet
// loaded), after each of ten sessions that stream for a while and are stopped, and the growth from
// the first to the last. Goals: under 16 MB before the first session, no growth across sessions.
//
//   remote_memory_bench [-sessions=N] [-seconds=S]   (defaults: 10 sessions of 2 seconds)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <algorithm>
#include <vector>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "support/child_process.h"
#include "support/gateway_fixture.h"
#include "support/process_memory.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using namespace kelto;

namespace {

int intFlag(int argc, char** argv, const std::string& name, int def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("-" + name + "=", 0) == 0) return std::atoi(a.c_str() + name.size() + 2);
  }
  return def;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int sessions = intFlag(argc, argv, "sessions", 10);
  const int seconds = intFlag(argc, argv, "seconds", 2);
  testing::Xvfb xvfb(1280, 720);
  if (xvfb.display().empty()) {
    std::fprintf(stderr, "remote_memory_bench: %s\n", xvfb.why().c_str());
    return 1;
  }
  testing::GatewayFixture gw;
  if (!base::writeFile(gw.dir().path("gateway-ca.pem"), gw.gateway().caPem(), 0644)) return 1;
  auto token = gw.gateway().tokens().create();
  testing::ChildProcess agent(KELTO_AGENT_PROGRAM, {},
                              {{"KELTO_ENROLL_URL", gw.gateway().url()},
                               {"KELTO_GATEWAY_URL", gw.gateway().connectUrl()},
                               {"KELTO_ENROLL_TOKEN", token.value_or("")},
                               {"KELTO_STATE_DIR", gw.dir().path("state")},
                               {"KELTO_GATEWAY_CA", gw.dir().path("gateway-ca.pem")},
                               {"DISPLAY", xvfb.display()},
                               {"INVOCATION_ID", ""}},
                              gw.dir().path("agent.log"));
  auto conn = gw.gateway().awaitAgent(30s);
  if (!conn) {
    std::fprintf(stderr, "remote_memory_bench: the agent did not connect\n%s", agent.log().c_str());
    return 1;
  }
  // Let the first heartbeats and the enrollment's leftovers settle.
  std::this_thread::sleep_for(3s);
  const long idle = testing::residentKiB(agent.pid());
  std::printf("agent resident before any session: %.1f MiB (goal: under 16 MiB)\n", mib(idle));

  std::vector<long> after;
  for (int i = 1; i <= sessions; ++i) {
    const std::string id = "bench-" + std::to_string(i);
    conn->send(base::dumpJson({{"type", "session_start"}, {"sessionId", id}}));
    bool offered = false;
    for (auto frame = conn->awaitFrame({"signal"}, 15s); frame; frame = conn->awaitFrame({"signal"}, 1s)) {
      auto f = base::Json::parse(*frame);
      offered = offered || (f["sessionId"] == id && f["signal"]["kind"] == "offer");
      if (offered) break;
    }
    if (!offered) {
      std::fprintf(stderr, "remote_memory_bench: no offer for %s\n%s", id.c_str(), agent.log().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    conn->send(base::dumpJson({{"type", "session_stop"}, {"sessionId", id}}));
    std::this_thread::sleep_for(1s);
    after.push_back(testing::residentKiB(agent.pid()));
    std::printf("after session %2d: %.1f MiB\n", i, mib(after.back()));
  }
  // What the allocator holds for the moment swings by a few megabytes from one reading to the next;
  // what stays is the floor, so compare the lowest of three readings.
  auto lowestOf = [](std::vector<long> v) { return *std::min_element(v.begin(), v.end()); };
  if (after.size() < 6) return 0;
  long early = lowestOf({after[0], after[1], after[2]});
  long late = lowestOf({after[after.size() - 3], after[after.size() - 2], after.back()});
  std::printf("growth from sessions 1-3 to sessions %d-%d (lowest of three): %+.1f MiB (goal: none); the first session "
              "cost %+.1f MiB (GStreamer and its plugins loaded)\n",
              sessions - 2, sessions, mib(late - early), mib(early - idle));
  agent.signal(SIGTERM);
  agent.wait(10s);
  return 0;
}
