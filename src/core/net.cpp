/*
 * Probes whether TCP endpoints accept connections and builds Go-style "dial tcp ..." error texts.
 * TcpDial resolves a host and tries each address with a non-blocking connect bounded by one
 * deadline. CheckTCPReachabilityMany does the same for many targets at once: it resolves every
 * target, starts all connects, and drives them from a single poll loop, moving to a target's next
 * address when one fails. Probes that find no free descriptor are queued until others finish.
 * ParseUrl splits URLs through libcurl; ProbeEndpointOf uses it to pick the host and port each
 * probe goes to.
 */
#include "core/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "core/text.h"

namespace norvane {
std::string DialErrorText(const std::string& addr, int err) {
  switch (err) {
    case ECONNREFUSED: return fmt::format("dial tcp {}: connect: connection refused", addr);
    case EHOSTUNREACH: return fmt::format("dial tcp {}: connect: no route to host", addr);
    case ENETUNREACH: return fmt::format("dial tcp {}: connect: network is unreachable", addr);
    case ETIMEDOUT: return fmt::format("dial tcp {}: i/o timeout", addr);
    default: return fmt::format("dial tcp {}: connect: {}", addr, std::strerror(err));
  }
}

// The deadline is taken before the name look-up, so the look-up and every address share one
// timeout budget. A timeout on one address ends the whole dial instead of trying the next address.
// A successful socket is closed at once, because only reachability is tested.
Result<void> TcpDial(const std::string& host, int64_t port, Duration timeout) {
  std::string addr = JoinHostPort(host, std::to_string(port));
  // The address text is built first so that even the invalid-port error names it.
  if (port <= 0 || port > 65535) return Fail(fmt::format("dial tcp {}: invalid port", addr));
  auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return Fail(fmt::format("dial tcp: lookup {}: no such host", host));

  // This stays the reported error when the resolved list yields no socket-level error of its own.
  int last_err = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS means the non-blocking connect is still pending. Any other error moves on to the
    // next address.
    if (rc != 0 && errno != EINPROGRESS) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      // When the deadline has already passed, poll is skipped and the result counts as a timeout.
      int pr = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (pr <= 0) {
        ::close(fd);
        freeaddrinfo(res);
        return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
      }
      // SO_ERROR holds the outcome of the pending connect; 0 means it connected.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last_err = soerr;
        ::close(fd);
        continue;
      }
    }
    ::close(fd);
    freeaddrinfo(res);
    return {};
  }
  freeaddrinfo(res);
  return Fail(DialErrorText(addr, last_err));
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  CURLU* u = curl_url();
  std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  auto get = [&](CURLUPart part) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  UrlParts p{get(CURLUPART_SCHEME), get(CURLUPART_HOST), get(CURLUPART_PORT), get(CURLUPART_PATH)};
  curl_url_cleanup(u);
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

namespace {

struct ProbeEndpoint {
  std::string host;
  int64_t port = 0;
};

// Where a probe of `address` goes: the port written in a URL wins, a host:port's only when
// `port` is not positive, and 80 is the last resort. nullopt for an empty address.
std::optional<ProbeEndpoint> ProbeEndpointOf(std::string_view address, int64_t port) {
  std::string addr = Trim(address);
  if (addr.empty()) return std::nullopt;
  std::string host = addr;
  if (addr.rfind("http://", 0) == 0 || addr.rfind("https://", 0) == 0) {
    if (auto u = ParseUrl(addr)) {
      host = u->host;
      if (auto p = ParseInt(u->port); p && *p > 0) port = *p;
    }
  } else if (auto hp = SplitHostPort(addr); hp && !hp->first.empty()) {
    host = hp->first;
    if (port <= 0)
      if (auto p = ParseInt(hp->second); p && *p > 0) port = *p;
  }
  if (port <= 0) port = 80;
  return ProbeEndpoint{host, port};
}

// A zero or negative first timeout, or none at all, means the 2-second default.
Duration ProbeTimeout(std::span<const Duration> timeouts) {
  if (!timeouts.empty() && timeouts[0] >= 1ns) return timeouts[0];
  return 2s;
}

// Every probe holds a socket while it waits; a large site needs more than the usual soft
// limit of 1024 descriptors, so raise it towards the hard limit when needed.
void EnsureOpenFileLimit(size_t sockets) {
  // The static mutex serialises the read-modify-write of the limit when several batches run at
  // once.
  static std::mutex mu;
  std::lock_guard lk(mu);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // 512 descriptors are kept as headroom. For example, 2000 sockets with a soft limit of 1024 and
  // a hard limit of 4096 raise the soft limit to 2512. A failed setrlimit is ignored; probes then
  // wait for descriptors instead.
  rlim_t wanted = static_cast<rlim_t>(sockets) + 512;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    rl.rlim_cur = (rl.rlim_max == RLIM_INFINITY || rl.rlim_max > wanted) ? wanted : rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

Reachability CheckTCPReachability(std::string_view address, int64_t port, std::span<const Duration> timeouts) {
  auto ep = ProbeEndpointOf(address, port);
  if (!ep) return {"OFFLINE", "empty ip address"};
  if (auto r = TcpDial(ep->host, ep->port, ProbeTimeout(timeouts)); !r) return {"OFFLINE", r.error().message()};
  return {"ONLINE", "reachable"};
}

std::vector<Reachability> CheckTCPReachabilityMany(std::span<const ProbeTarget> targets, Duration timeout) {
  using Clock = std::chrono::steady_clock;
  // Applies the same zero-or-negative-means-2s rule as the single probe.
  timeout = ProbeTimeout(std::span<const Duration>(&timeout, 1));
  const size_t n = targets.size();
  std::vector<Reachability> out(n);

  // res owns the resolved list and next is the address to try next. fd is the in-flight socket, or
  // -1. The deadline is set on the first advance and covers all of that probe's addresses,
  // including time spent queued for a descriptor.
  struct Probe {
    std::string addr;  // host:port, for the texts
    addrinfo* res = nullptr;
    addrinfo* next = nullptr;
    int fd = -1;
    int last_err = ECONNREFUSED;
    Clock::time_point deadline{};
    bool started = false;
  };
  std::vector<Probe> probes(n);
  std::vector<size_t> waiting;  // resolved, not yet connecting (out of descriptors)
  EnsureOpenFileLimit(n);

  // Releases the probe's socket and address list and stores its result at the target's index.
  auto finish = [&](size_t i, Reachability r) {
    Probe& p = probes[i];
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
    if (p.res) freeaddrinfo(p.res);
    p.res = p.next = nullptr;
    out[i] = std::move(r);
  };
  // Connects to the next address of probe i; false when it has to wait for a descriptor.
  auto advance = [&](size_t i) -> bool {
    Probe& p = probes[i];
    if (!p.started) {
      p.started = true;
      p.deadline = Clock::now() + timeout;
    }
    for (; p.next; p.next = p.next->ai_next) {
      int fd = ::socket(p.next->ai_family, p.next->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p.next->ai_protocol);
      if (fd < 0) {
        // Returns without moving next, so a retry resumes at this same address.
        if (errno == EMFILE || errno == ENFILE) return false;
        p.last_err = errno;
        continue;
      }
      int rc = ::connect(fd, p.next->ai_addr, p.next->ai_addrlen);
      // The connect finished at once, so the target is reachable without polling.
      if (rc == 0) {
        ::close(fd);
        finish(i, {"ONLINE", "reachable"});
        return true;
      }
      if (errno == EINPROGRESS) {
        p.fd = fd;
        // next steps past the in-flight address so that, if it fails, the following address is
        // tried.
        p.next = p.next->ai_next;
        return true;
      }
      p.last_err = errno;
      ::close(fd);
    }
    finish(i, {"OFFLINE", DialErrorText(p.addr, p.last_err)});
    return true;
  };

  for (size_t i = 0; i < n; ++i) {
    auto ep = ProbeEndpointOf(targets[i].address, targets[i].port);
    if (!ep) {
      out[i] = {"OFFLINE", "empty ip address"};
      continue;
    }
    Probe& p = probes[i];
    p.addr = JoinHostPort(ep->host, std::to_string(ep->port));
    // Only the upper bound needs checking here, because ProbeEndpointOf already replaced a
    // non-positive port with 80.
    if (ep->port > 65535) {
      out[i] = {"OFFLINE", fmt::format("dial tcp {}: invalid port", p.addr)};
      continue;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address literal (the usual case on a site) needs no look-up at all.
    in_addr v4{};
    in6_addr v6{};
    // AI_NUMERICHOST keeps getaddrinfo from doing any name-service look-up for a literal.
    if (::inet_pton(AF_INET, ep->host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, ep->host.c_str(), &v6) == 1)
      hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    std::string port_text = std::to_string(ep->port);
    if (getaddrinfo(ep->host.c_str(), port_text.c_str(), &hints, &p.res) != 0) {
      p.res = nullptr;
      out[i] = {"OFFLINE", fmt::format("dial tcp: lookup {}: no such host", ep->host)};
      continue;
    }
    p.next = p.res;
    if (!advance(i)) waiting.push_back(i);
  }

  std::vector<pollfd> fds;
  std::vector<size_t> owner;
  for (;;) {
    // Probes that could not get a descriptor start as others end.
    size_t started = 0;
    while (started < waiting.size() && advance(waiting[started])) ++started;
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(started));

    fds.clear();
    owner.clear();
    Clock::time_point soonest = Clock::time_point::max();
    for (size_t i = 0; i < n; ++i) {
      if (probes[i].fd < 0) continue;
      fds.push_back({probes[i].fd, POLLOUT, 0});
      owner.push_back(i);
      soonest = std::min(soonest, probes[i].deadline);
    }
    // Reached once every probe has finished. Any probe still waiting can never get a descriptor,
    // so it fails with the EMFILE text.
    if (fds.empty()) {
      // Nothing in flight frees a descriptor for the ones still waiting.
      for (size_t i : waiting) finish(i, {"OFFLINE", DialErrorText(probes[i].addr, EMFILE)});
      break;
    }
    // Rounding up keeps poll from waking just before the deadline and spinning; a past deadline
    // polls with 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
    int pr = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(left, 0)));
    // A poll failure other than EINTR fails every in-flight probe. EINTR simply goes round again.
    if (pr < 0 && errno != EINTR) {
      for (size_t i : owner) finish(i, {"OFFLINE", DialErrorText(probes[i].addr, errno)});
      continue;
    }
    auto now = Clock::now();
    for (size_t k = 0; k < fds.size(); ++k) {
      size_t i = owner[k];
      Probe& p = probes[i];
      // Any event, whether POLLOUT, POLLERR or POLLHUP, means the connect has ended; SO_ERROR says
      // how.
      if (fds[k].revents != 0) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr == 0) {
          finish(i, {"ONLINE", "reachable"});
          continue;
        }
        p.last_err = soerr;
        ::close(p.fd);
        p.fd = -1;
        // A failure that arrives after the deadline reports a timeout instead of trying more
        // addresses.
        if (now >= p.deadline) {
          finish(i, {"OFFLINE", fmt::format("dial tcp {}: i/o timeout", p.addr)});
        } else if (!advance(i)) {
          waiting.push_back(i);
        }
      } else if (now >= p.deadline) {
        finish(i, {"OFFLINE", fmt::format("dial tcp {}: i/o timeout", p.addr)});
      }
    }
  }
  return out;
}

}  // namespace norvane
