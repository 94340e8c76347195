#include "core/net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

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

Result<void> TcpDial(const std::string& host, int64_t port, Duration timeout) {
  std::string addr = JoinHostPort(host, std::to_string(port));
  if (port <= 0 || port > 65535) return Fail(fmt::format("dial tcp {}: invalid port", addr));
  auto deadline = std::chrono::steady_clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &res);
  if (gai != 0) return Fail(fmt::format("dial tcp: lookup {}: no such host", host));

  int last_err = ECONNREFUSED;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      last_err = errno;
      ::close(fd);
      continue;
    }
    if (rc != 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int pr = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (pr <= 0) {
        ::close(fd);
        freeaddrinfo(res);
        return Fail(fmt::format("dial tcp {}: i/o timeout", addr));
      }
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

Reachability CheckTCPReachability(std::string_view address, int64_t port, std::span<const Duration> timeouts) {
  std::string addr = Trim(address);
  if (addr.empty()) return {"OFFLINE", "empty ip address"};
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
  Duration timeout = 2s;
  if (!timeouts.empty() && timeouts[0] >= 1ns) timeout = timeouts[0];
  if (port <= 0) port = 80;
  if (auto r = TcpDial(host, port, timeout); !r) return {"OFFLINE", r.error().message()};
  return {"ONLINE", "reachable"};
}

}  // namespace norvane
