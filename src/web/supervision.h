#pragma once
// What keeps the local server supervised by the service manager:
//  - the soft open-file limit raised to the hard one at start;
//  - systemd's notify protocol (READY=1, WATCHDOG=1) over NOTIFY_SOCKET, only when systemd
//    set it; the server's I/O loop sends the watchdog heartbeat, so a server that stops
//    running gets the process restarted;
//  - an exit with a non-zero status when the server's I/O threads end while the process
//    was meant to serve, so Restart=always starts it afresh.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/time.h"

namespace norvane::web {

// Raises the soft RLIMIT_NOFILE to the hard limit; returns the soft limit now in force.
uint64_t RaiseOpenFileLimit();

// Sends one notify message to systemd; false when NOTIFY_SOCKET is unset or sending failed.
bool SdNotify(std::string_view state);

// Half of WATCHDOG_USEC when systemd asks this process for heartbeats, else nothing.
std::optional<Duration> WatchdogHeartbeatInterval();

// Logs why, and ends the process with status 70 so the service manager restarts it.
[[noreturn]] void ExitForRestart(std::string_view why);

}  // namespace norvane::web
