#pragma once
// Bounds the local server keeps on what clients can hold, without the server library:
//  - ConnectionLimits: open connections in all and per client address. A connection past
//    either is closed as soon as it is accepted, so one address cannot take the descriptors
//    a camera push from another one needs.
//  - BodyBudget: bytes of request bodies being read or handled at once. A request that
//    would go past it is answered 503 with Retry-After and its body is never read.
// The server feeds both from its accept, close and parse callbacks (http_server.cpp).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norvane::web {

struct ConnectionCaps {
  size_t max_total = 512;        // HTTP_MAX_CONNECTIONS
  size_t max_per_address = 64;   // HTTP_MAX_CONNECTIONS_PER_ADDRESS
};

// The caps from the settings, lowered to fit the soft descriptor limit `nofile` (the
// process needs descriptors of its own for files, the broker, curl and the devices).
ConnectionCaps ConnectionCapsFromSettings(uint64_t nofile);

class ConnectionLimits {
 public:
  explicit ConnectionLimits(ConnectionCaps caps) : caps_(caps) {}

  // Whether a connection just accepted from `address` may stay.
  bool Admit(const std::string& address);
  void Opened(uint64_t id, const std::string& address);
  void Closed(uint64_t id);  // unknown ids are ignored

  size_t Open() const;
  size_t OpenFrom(const std::string& address) const;
  uint64_t Refused() const;
  const ConnectionCaps& Caps() const { return caps_; }

 private:
  const ConnectionCaps caps_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::string> by_id_;
  std::map<std::string, size_t> per_address_;
  uint64_t refused_ = 0;
  uint64_t last_refusal_log_ = 0;  // steady seconds
};

class BodyBudget {
 public:
  explicit BodyBudget(size_t max_bytes) : max_(max_bytes) {}
  // False (nothing taken) when `bytes` more would go past the budget. A single request is
  // always let through when nothing else is in flight, so one body up to the body limit
  // is never refused for the budget alone.
  bool Take(size_t bytes);
  // Gives bytes back; once nothing is in flight after a burst of at least
  // kTrimAfterBytes, freed memory is handed back to the system.
  void Give(size_t bytes);
  size_t InFlight() const;
  size_t Max() const { return max_; }

  static constexpr size_t kTrimAfterBytes = 8u << 20;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  size_t in_flight_ = 0;
  size_t burst_ = 0;  // bytes taken since in-flight was last zero
};

}  // namespace norvane::web
