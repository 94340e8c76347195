#pragma once
// TCP reachability probing.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace norvane {

// Opens and closes a TCP connection; errors read like Go's
// ("dial tcp 10.0.0.7:80: connect: connection refused", "dial tcp 10.0.0.7:80: i/o timeout").
// The text of a failed TCP connect to addr (host:port) with errno `err`, in those words.
std::string DialErrorText(const std::string& addr, int err);

Result<void> TcpDial(const std::string& host, int64_t port, Duration timeout);

struct Reachability {
  std::string status;   // "ONLINE" or "OFFLINE"
  std::string message;  // "reachable", or why not
};

// Probes address (a host, host:port or http(s) URL) on port; the first positive time-out
// is used, else 2 s. See the rules on which port wins in net.cpp.
Reachability CheckTCPReachability(std::string_view address, int64_t port, std::span<const Duration> timeouts = {});
inline Reachability CheckTCPReachability(std::string_view address, int64_t port, Duration timeout) {
  return CheckTCPReachability(address, port, std::span<const Duration>(&timeout, 1));
}

// One reachability probe as CheckTCPReachability takes it.
struct ProbeTarget {
  std::string address;  // host, host:port or http(s) URL
  int64_t port = 0;
};

// CheckTCPReachability of every target at once, with the same port rules and texts: all
// connects are non-blocking and polled together on the calling thread, each within
// `timeout` (2 s when not positive), so probing thousands of silent hosts takes one
// time-out and no thread per target. Host names are resolved one after another first.
// Result i belongs to target i.
std::vector<Reachability> CheckTCPReachabilityMany(std::span<const ProbeTarget> targets, Duration timeout);

// Parts of an http(s) URL; nullopt when it does not parse.
struct UrlParts {
  std::string scheme, host, port, path;  // host without brackets; port may be empty
};
std::optional<UrlParts> ParseUrl(std::string_view url);

}  // namespace norvane
