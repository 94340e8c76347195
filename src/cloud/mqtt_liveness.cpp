/*
 * Turns broker-connection details into what the MQTT client acts on and logs: it clamps the
 * configured keep-alive to what the library and protocol accept, puts a libmosquitto result or
 * CONNACK refusal into words, tells from the kernel's TCP_INFO whether an unanswered ping is
 * overdue, and limits repeated failure logs per cause. The free functions keep no state; only
 * FailureLogLimiter holds state, a mutex-guarded map of when each cause was last let through.
 */
#include "cloud/mqtt_liveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include <mosquitto.h>

#include "core/log.h"

namespace norvane {

// Example: 3 logs the warning and gives 5; 60 gives 60; 100000 gives 65535 without a warning, the
// largest value MQTT's 16-bit keep-alive field can carry.
int EffectiveMqttKeepAliveSeconds(int64_t configured) {
  if (configured >= kMinMqttKeepAliveSeconds) return static_cast<int>(std::min<int64_t>(configured, 65535));
  Logf("[MQTT WARNING] MQTT_KEEP_ALIVE_SECONDS={} is below the MQTT library's minimum; using {}s", configured,
         kMinMqttKeepAliveSeconds);
  return kMinMqttKeepAliveSeconds;
}

// With `connack`, `rc` is the broker's CONNACK return code; otherwise it is a libmosquitto result,
// and codes not listed here fall through to the library's own text.
std::string DescribeMqttFailure(int rc, int err, bool connack) {
  if (connack) {
    switch (rc) {
      case 1: return "connection refused by the broker: unsupported protocol version";
      case 2: return "connection refused by the broker: client identifier rejected";
      case 3: return "connection refused by the broker: broker unavailable";
      case 4: return "login refused by the broker: bad user name or password";
      case 5: return "login refused by the broker: not authorised";
      default: return fmt::format("connection refused by the broker (code {})", rc);
    }
  }
  switch (rc) {
    case MOSQ_ERR_KEEPALIVE: return "keep-alive lost: the broker did not answer a ping in time";
    case MOSQ_ERR_CONN_LOST: return "connection lost";
    case MOSQ_ERR_NO_CONN: return "not connected";
    case MOSQ_ERR_CONN_REFUSED: return "connection refused by the broker";
    case MOSQ_ERR_AUTH: return "login refused by the broker: not authorised";
    case MOSQ_ERR_PROTOCOL: return "protocol error in the broker's answer";
    case MOSQ_ERR_MALFORMED_PACKET: return "malformed packet from the broker";
    case MOSQ_ERR_NOMEM: return "out of memory";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE: return "TLS error";
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP: return "broker address lookup failed";
    // This result means the real cause is in errno, so `err` is described; an errno of zero is
    // reported as a plain close.
    case MOSQ_ERR_ERRNO: {
      if (err == 0) return "connection closed";
      return std::strerror(err);
    }
    default: break;
  }
  // Trailing periods are cut so the text fits inside the caller's log sentence; empty or "Unknown"
  // library text is replaced by the number.
  std::string text = mosquitto_strerror(rc);
  while (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.starts_with("Unknown")) text = fmt::format("MQTT library error {}", rc);
  return text;
}

bool MqttPingOverdue(int fd, Duration keepalive, Duration ping_timeout) {
  // An invalid descriptor or a failed getsockopt counts as not overdue, so the connection is never
  // dropped on a check that could not be made.
  if (fd < 0) return false;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // tcpi_last_data_recv is milliseconds since data last arrived. Example: keep-alive 60 s and ping
  // time-out 10 s give true at 71 s of silence, false at exactly 70 s.
  auto silent = std::chrono::milliseconds(info.tcpi_last_data_recv);
  return silent > keepalive + ping_timeout;
}

bool FailureLogLimiter::ShouldLog(const std::string& cause) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto it = last_.find(cause);
  // A suppressed call does not refresh the time, so the cause gets through again once `every_` has
  // passed since it was last let through.
  if (it != last_.end() && now - it->second < every_) return false;
  last_[cause] = now;
  // Pruning removes only entries already past `every_`, so no cause still inside its window is
  // forgotten.
  if (last_.size() > 64) std::erase_if(last_, [&](const auto& e) { return now - e.second >= every_; });
  return true;
}

}  // namespace norvane
