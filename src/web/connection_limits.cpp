/*
 * Caps client connections, in total and per remote address, and bounds the bytes of request bodies
 * held at once. ConnectionCapsFromSettings derives the caps from settings and the descriptor
 * limit. Admit is asked before a connection is taken, and Opened and Closed, keyed by id, keep the
 * by_id_ and per_address_ counts in step. BodyBudget's Take and Give bracket each body held in
 * memory, and once a large burst drains the freed heap goes back to the system. Every member locks
 * mu_ before touching state.
 */
#include "web/connection_limits.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/settings.h"

namespace norvane::web {

namespace {
// Descriptors kept for everything but client connections.
constexpr uint64_t kReservedDescriptors = 128;

// Seconds on the steady clock, so the refusal log spacing is unaffected by wall-clock changes.
uint64_t SteadySeconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

ConnectionCaps ConnectionCapsFromSettings(uint64_t nofile) {
  ConnectionCaps caps;
  caps.max_total = static_cast<size_t>(settings::IntAtLeast("HTTP_MAX_CONNECTIONS", 512, 1));
  // Example: nofile 1024 gives room 896, so the default 512 stands and the per-address default is
  // 64. nofile 200 is not above 256, so room is 100, max_total 100 and the share 12. nofile 0
  // still yields one connection.
  uint64_t room = nofile > 2 * kReservedDescriptors ? nofile - kReservedDescriptors : nofile / 2;
  caps.max_total = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(caps.max_total, room)));
  int64_t share = std::max<int64_t>(1, static_cast<int64_t>(caps.max_total / 8));
  caps.max_per_address = static_cast<size_t>(settings::IntAtLeast("HTTP_MAX_CONNECTIONS_PER_ADDRESS", share, 1));
  caps.max_per_address = std::min(caps.max_per_address, caps.max_total);
  return caps;
}

bool ConnectionLimits::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(address);
  size_t from = it == per_address_.end() ? 0 : it->second;
  // Admit only checks and counts refusals; the connection is counted when Opened is called with
  // its id.
  if (by_id_.size() < caps_.max_total && from < caps_.max_per_address) return true;
  ++refused_;
  // One line per ten seconds at most: a flood must not become a flood of log lines.
  if (uint64_t now = SteadySeconds(); last_refusal_log_ == 0 || now - last_refusal_log_ >= 10) {
    last_refusal_log_ = now;
    Logf("[HTTP] Connection from {} refused: {} open ({} from that address; caps {} and {} per address), {} refused so far",
         address, by_id_.size(), from, caps_.max_total, caps_.max_per_address, refused_);
  }
  return false;
}

void ConnectionLimits::Opened(uint64_t id, const std::string& address) {
  std::lock_guard lock(mu_);
  // A repeated id changes nothing, so one connection never counts twice against its address.
  if (by_id_.emplace(id, address).second) ++per_address_[address];
}

void ConnectionLimits::Closed(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return;
  auto at = per_address_.find(it->second);
  // An address whose count reaches zero is erased, so per_address_ holds only addresses with open
  // connections. An unknown id is ignored.
  if (at != per_address_.end() && --at->second == 0) per_address_.erase(at);
  by_id_.erase(it);
}

size_t ConnectionLimits::Open() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

size_t ConnectionLimits::OpenFrom(const std::string& address) const {
  std::lock_guard lock(mu_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : it->second;
}

uint64_t ConnectionLimits::Refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

bool BodyBudget::Take(size_t bytes) {
  std::lock_guard lock(mu_);
  // With nothing in flight any size is taken, even above max_, so one oversized body can still be
  // held alone. Otherwise the sum must stay at or under max_, tested without overflow: with max_
  // 100 and 60 in flight, Take(40) passes and Take(41) fails.
  if (in_flight_ > 0 && (bytes > max_ || in_flight_ > max_ - bytes)) return false;
  in_flight_ += bytes;
  burst_ += bytes;
  return true;
}

void BodyBudget::Give(size_t bytes) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    // A Give larger than what is in flight clamps to zero instead of wrapping. burst_ sums every
    // byte taken since the budget last emptied.
    in_flight_ -= std::min(bytes, in_flight_);
    if (in_flight_ == 0) {
      trim = burst_ >= kTrimAfterBytes;
      burst_ = 0;
    }
  }
  // Large bodies leave freed but unreturned heap behind; give it back once the burst ends.
  if (trim) ::malloc_trim(0);
}

size_t BodyBudget::InFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

}  // namespace norvane::web
