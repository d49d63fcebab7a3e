// Control of the watchdog's service (its systemd unit, or the Windows service), as the swap helper
// needs it: point it at another program, stop, start, and wait until it has stayed up.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace kelto::wdupdate {

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;

  // Rewrites the unit's drop-in so that it starts program (bare, no arguments) and reloads systemd; on
  // Windows sets the service's program (quoted when it holds blanks, no arguments), all else as it was.
  virtual base::Result<void> repoint(const std::string& program) = 0;
  // True exactly when systemctl is-active says "active" (the service's state is Running, 4).
  virtual base::Result<bool> running() = 0;
  // Asks for a start without waiting for it; "start <service>: <error>".
  virtual base::Result<void> start() = 0;
  // Asks for a stop and waits until the unit is inactive or failed (the service Stopped), looking every
  // 500 ms: "service <name> did not reach state 1 within 30s (last <n>)", n the last state as Windows
  // numbers service states (4 running, 1 stopped, 2 start pending, 3 stop pending, 0 unknown). A unit
  // that is not running is success; a refused request reads "stop <name>: <error>".
  virtual base::Result<void> stop() = 0;
  // Succeeds once the unit has been seen running for stableFor without a gap; being seen not running
  // restarts that clock. "service <name> did not stay Running for 8s within 1m0s" after timeout.
  virtual base::Result<void> waitRunningStable(std::chrono::nanoseconds stableFor, std::chrono::nanoseconds timeout) = 0;
};

struct ServiceTimings {
  std::chrono::nanoseconds stopTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds pollInterval = std::chrono::milliseconds(500);
};

// waitRunningStable over svc.running(), asked at once and then every pollInterval; name is the
// service's for the message.
base::Result<void> waitRunning(ServiceControl& svc, const std::string& name, std::chrono::nanoseconds pollInterval,
                               std::chrono::nanoseconds stableFor, std::chrono::nanoseconds timeout);

// The watchdog's service: its systemd unit kelto-watchdog, on Windows the service KeltoWatchdog.
extern const char* const kWatchdogService;

// The control of <service>.service through systemctl (KELTO_SYSTEMCTL) and the drop-in below the unit
// directory (KELTO_UNIT_DIR), both read at each call; on Windows the control of the service through
// the service control manager, where each call connects anew ("scm connect: <error>") and opens the
// service ("open service <name>: <error>"). Each call stands alone; no state or handle is kept.
std::unique_ptr<ServiceControl> newServiceControl(const std::string& service = kWatchdogService,
                                                  ServiceTimings timings = {});

}  // namespace kelto::wdupdate
