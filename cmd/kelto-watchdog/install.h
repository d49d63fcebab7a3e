// Registration of the watchdog with the service manager: a systemd unit on Linux, a service of the
// service control manager on Windows.
#pragma once

namespace kelto::watchdog {

// "kelto-watchdog" (the unit) on Linux, "KeltoWatchdog" on Windows.
extern const char* const kServiceName;

// Registers the running program (Linux: writes the unit, reloads and enables it; Windows: creates
// the service with its recovery actions); exits 0 when done, 1 with one log line on any failure (an
// existing registration included). The service is not started.
[[noreturn]] void mustInstall();
// Removes the registration (Windows: marks the service for deletion, which happens once it is
// stopped); exits 0 when done, 1 with one log line on failure.
[[noreturn]] void mustUninstall();

}  // namespace kelto::watchdog
