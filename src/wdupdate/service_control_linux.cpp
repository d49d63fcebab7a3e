#include "wdupdate/service_control.h"

#include <thread>

#include "base/file.h"
#include "base/quote.h"
#include "wdupdate/command.h"
#include "wdupdate/systemd.h"

namespace kelto::wdupdate {

const char* const kWatchdogService = "kelto-watchdog";

namespace {

using Clock = std::chrono::steady_clock;

// Service states as the Windows service manager numbers them; the messages keep those numbers so
// that they read the same on every platform.
constexpr int kStateUnknown = 0;
constexpr int kStateStopped = 1;
constexpr int kStateStartPending = 2;
constexpr int kStateStopPending = 3;
constexpr int kStateRunning = 4;

int stateNumber(const std::string& activeState) {
  if (activeState == "active") return kStateRunning;
  if (activeState == "inactive" || activeState == "failed") return kStateStopped;
  if (activeState == "activating") return kStateStartPending;
  if (activeState == "deactivating") return kStateStopPending;
  return kStateUnknown;
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// A failed systemctl as "<command>: exit status <n>: <output>".
base::Error commandError(const std::vector<std::string>& argv, const CommandResult& ran) {
  std::string command;
  for (const auto& w : argv) command += (command.empty() ? "" : " ") + w;
  std::string output = ran.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  return base::Error::wrap(command + ": ", exitError(ran), output.empty() ? "" : ": " + output);
}

class SystemdControl : public ServiceControl {
 public:
  SystemdControl(std::string service, ServiceTimings timings)
      : service_(std::move(service)), unit_(service_ + ".service"), timings_(timings) {}

  base::Result<void> repoint(const std::string& program) override {
    std::string dir = unitDir();
    // The drop-in of the watchdog's own unit; another service (tests) keeps the same shape.
    std::string path = dir + "/" + unit_ + ".d/slot.conf";
    auto text = dropInText(program);
    if (!text) return base::fail(text.error());
    if (auto made = base::makeDirs(base::dirOf(path), 0755); !made) return made;
    if (auto written = base::writeFileAtomic(path, *text, 0644, ".slot-", ".tmp"); !written) return written;
    return run({"daemon-reload"});
  }

  base::Result<bool> running() override {
    auto state = activeState();
    if (!state) return base::fail(state.error());
    return *state == "active";
  }

  base::Result<void> start() override {
    auto started = run({"start", "--no-block", unit_});
    if (!started) return base::fail(base::Error::wrap("start " + service_ + ": ", started.error()));
    return {};
  }

  base::Result<void> stop() override {
    if (auto stopped = run({"stop", "--no-block", unit_}); !stopped) {
      // systemctl refuses to stop a unit that is not loaded; like one that is not running, it is
      // already where a stop would take it.
      auto state = activeState();
      if (!state || stateNumber(*state) != kStateStopped) {
        return base::fail(base::Error::wrap("stop " + service_ + ": ", stopped.error()));
      }
      return {};
    }
    auto deadline = Clock::now() + timings_.stopTimeout;
    int last = kStateUnknown;
    for (;;) {
      auto state = activeState();
      if (!state) return base::fail(state.error());
      last = stateNumber(*state);
      if (last == kStateStopped) return {};
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(timings_.pollInterval, deadline - Clock::now()));
    }
    return base::fail("service " + service_ + " did not reach state " + std::to_string(kStateStopped) + " within " +
                      base::durationText(timings_.stopTimeout) + " (last " + std::to_string(last) + ")");
  }

  base::Result<void> waitRunningStable(std::chrono::nanoseconds stableFor, std::chrono::nanoseconds timeout) override {
    return waitRunning(*this, service_, timings_.pollInterval, stableFor, timeout);
  }

 private:
  // systemctl <args>, a non-zero exit being an error.
  base::Result<void> run(std::vector<std::string> args) {
    args.insert(args.begin(), systemctlProgram());
    auto ran = runCommand(args);
    if (!ran) return base::fail(ran.error());
    if (ran->exitCode != 0) return base::fail(commandError(args, *ran));
    return {};
  }

  // The unit's ActiveState as is-active prints it; its exit status only repeats whether that is
  // "active", so it is not an error.
  base::Result<std::string> activeState() {
    std::vector<std::string> args{systemctlProgram(), "is-active", unit_};
    auto ran = runCommand(args);
    if (!ran) return base::fail(base::Error::wrap("query service " + service_ + ": ", ran.error()));
    return firstLine(ran->output);
  }

  const std::string service_;
  const std::string unit_;
  const ServiceTimings timings_;
};

}  // namespace

std::unique_ptr<ServiceControl> newServiceControl(const std::string& service, ServiceTimings timings) {
  return std::make_unique<SystemdControl>(service, timings);
}

}  // namespace kelto::wdupdate
