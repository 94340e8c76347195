/*
 * Provides helpers for running under a service manager: raising the open-file limit, sending
 * systemd notify datagrams, working out the watchdog heartbeat period and exiting so the process
 * is restarted. Each helper reads its settings fresh on every call and keeps no state.
 */
#include "web/supervision.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/log_flush.h"
#include "core/settings.h"

namespace norvane::web {

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  // When the limit cannot be read, 1024 is reported.
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    // If the raise is refused, the old soft limit is the value returned.
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
      Logf("[INIT] Open-file limit raised from {} to {}", static_cast<uint64_t>(before),
           static_cast<uint64_t>(lim.rlim_cur));
    else
      lim.rlim_cur = before;
  }
  // An unlimited soft limit is reported as UINT64_MAX.
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

bool SdNotify(std::string_view state) {
  std::string path = settings::Get("NOTIFY_SOCKET");
  // Only an absolute path or an "@" abstract name is accepted, and the name must fit in sun_path.
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length counts only the name's bytes, with no terminating NUL. An abstract name needs this,
  // because all bytes after its leading NUL count as part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<Duration> WatchdogHeartbeatInterval() {
  std::string usec = settings::Get("WATCHDOG_USEC");
  if (usec.empty() || settings::Get("NOTIFY_SOCKET").empty()) return std::nullopt;
  std::string pid = settings::Get("WATCHDOG_PID");
  if (!pid.empty() && pid != std::to_string(::getpid())) return std::nullopt;
  uint64_t us = 0;
  if (std::from_chars(usec.data(), usec.data() + usec.size(), us).ec != std::errc() || us == 0) return std::nullopt;
  // Returns half the period; for example, WATCHDOG_USEC of 30000000 gives 15 s. A WATCHDOG_PID set
  // for another process, unparsable text or zero gives nothing.
  return std::chrono::duration_cast<Duration>(std::chrono::microseconds(us / 2));
}

void ExitForRestart(std::string_view why) {
  Logf("[HTTP] {}; exiting so the service manager starts the gateway again", why);
  // _Exit skips atexit handlers and stdio flushing, so the log is flushed first.
  FlushLog();
  std::_Exit(70);
}

}  // namespace norvane::web
