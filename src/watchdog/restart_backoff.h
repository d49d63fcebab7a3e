// How soon an agent that ended by itself is started again. The first end after a good run starts it
// again at once; each further end waits twice as long as the one before, from `first` up to `max`; a
// run of at least `resetAfter` forgets the back-off. An agent that dies at start-up is thus started
// a few times a minute instead of as often as the machine can fork.
//
// THREAD-SAFETY: none; the supervisor's caller serialises every use.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kelto::watchdog {

class RestartBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;

  struct Settings {
    Duration first{1'000};
    Duration max{30'000};
    Duration resetAfter{60'000};
  };

  RestartBackoff() = default;
  explicit RestartBackoff(Settings settings) : settings_(settings) {}

  // The slot's agent was started at `at`; a start that was waiting for the slot is no longer due.
  void started(const std::string& slot, TimePoint at);
  // The slot's agent ended by itself at `at`: how long to wait before starting it again (zero: at
  // once). A wait is remembered as the pending start that due() reports.
  Duration ended(const std::string& slot, TimePoint at);

  struct Pending {
    std::string slot;
    TimePoint at;
  };
  // The start that waits out its back-off, if any.
  const std::optional<Pending>& due() const { return pending_; }
  // Forgets the pending start (its slot is no longer to be started).
  void cancel() { pending_.reset(); }

 private:
  struct History {
    TimePoint startedAt{};
    Duration nextWait{0};
  };
  Settings settings_;
  std::map<std::string, History> slots_;
  std::optional<Pending> pending_;
};

}  // namespace kelto::watchdog
