// Registration of the watchdog with the service manager (a systemd unit here).
#pragma once

namespace kelto::watchdog {

inline constexpr const char* kServiceName = "kelto-watchdog";

// Writes the unit for the running program, reloads and enables it; exits 0 when done, 1 with one
// log line on any failure (an existing unit included).
[[noreturn]] void mustInstall();
// Disables and removes the unit; exits 0 when done, 1 with one log line on failure.
[[noreturn]] void mustUninstall();

}  // namespace kelto::watchdog
