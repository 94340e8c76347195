#pragma once
// The local server's guards at the server library's level (included by http_server.cpp
// and server_traits.h only); the decisions live in connection_limits.h.
//  - Connections: each accepted connection is admitted by ConnectionLimits (total and per
//    address) and counted until it closes.
//  - Body bytes: a request's body is reserved from the BodyBudget when its header arrives
//    (Content-Length) or as it grows (chunked, streams); the reservation is handed to the
//    request (BodyHold) and given back when the request is done or its connection ends.
//    A body without room is never read: the request is answered 503 with Retry-After.

#include <atomic>
#include <charconv>
#include <climits>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>

#include <restinio/all.hpp>

#include "core/log.h"
#include "web/connection_limits.h"

namespace norvane::web {

// Process-wide state the library's callbacks reach (one server per process; the most
// recently started one's settings apply).
struct GuardState {
  std::atomic<int64_t> header_timeout_ns{std::chrono::nanoseconds(10s).count()};
  std::mutex mu;
  std::shared_ptr<BodyBudget> budget;
  std::unordered_map<const void*, size_t> reserved;  // by parser context: bytes of a body being read
  // Requests running on the management lane, by connection: stopped when the client leaves.
  std::unordered_map<uint64_t, std::stop_source> running;
  // Accept back-off.
  std::atomic<int64_t> accept_backoff_ms{0};
  std::atomic<int64_t> last_accept_log_s{0};
};

inline GuardState& Guards() {
  static GuardState* state = new GuardState();  // never destroyed: callbacks may run at exit
  return *state;
}

inline std::shared_ptr<BodyBudget> CurrentBodyBudget() {
  std::lock_guard lock(Guards().mu);
  return Guards().budget;
}

// Gives back what a connection's parser still holds (a body cut short, a closed connection).
inline void ReleaseBodyOf(const void* ctx) {
  auto& g = Guards();
  size_t bytes = 0;
  std::shared_ptr<BodyBudget> budget;
  {
    std::lock_guard lock(g.mu);
    auto it = g.reserved.find(ctx);
    if (it == g.reserved.end()) return;
    bytes = it->second;
    g.reserved.erase(it);
    budget = g.budget;
  }
  if (budget) budget->Give(bytes);
}

// Adds `bytes` to the body being read by `ctx`; false when the budget has no room.
inline bool ReserveBodyFor(const void* ctx, size_t bytes) {
  auto budget = CurrentBodyBudget();
  if (!budget) return true;
  if (!budget->Take(bytes)) return false;
  std::lock_guard lock(Guards().mu);
  Guards().reserved[ctx] += bytes;
  return true;
}

// The bytes a finished message holds, handed over to its request.
inline size_t TakeBodyReservation(const void* ctx) {
  std::lock_guard lock(Guards().mu);
  auto it = Guards().reserved.find(ctx);
  if (it == Guards().reserved.end()) return 0;
  size_t bytes = it->second;
  Guards().reserved.erase(it);
  return bytes;
}

// A management request's context: stopped when its client goes away (seen by the
// connection's time-out check, once a second), released when the request is done.
class RequestContext {
 public:
  explicit RequestContext(uint64_t connection) : connection_(connection) {
    std::lock_guard lock(Guards().mu);
    Guards().running[connection_] = source_;
  }
  ~RequestContext() {
    std::lock_guard lock(Guards().mu);
    Guards().running.erase(connection_);
  }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  uint64_t connection_;
  std::stop_source source_;
};

inline void CancelRequestOf(uint64_t connection) {
  std::stop_source source;
  {
    std::lock_guard lock(Guards().mu);
    auto it = Guards().running.find(connection);
    if (it == Guards().running.end()) return;
    source = it->second;
  }
  source.request_stop();
}

// A request's share of the body budget, given back when the request is done.
class BodyHold {
 public:
  BodyHold() = default;
  BodyHold(std::shared_ptr<BodyBudget> budget, size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  BodyHold(BodyHold&& o) noexcept : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)) {}
  BodyHold& operator=(BodyHold&& o) noexcept {
    if (this != &o) {
      Release();
      budget_ = std::move(o.budget_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~BodyHold() { Release(); }

 private:
  void Release() {
    if (budget_ && bytes_ > 0) budget_->Give(bytes_);
    bytes_ = 0;
  }
  std::shared_ptr<BodyBudget> budget_;
  size_t bytes_ = 0;
};

// Admits accepted connections by address.
struct AddressGate {
  std::shared_ptr<ConnectionLimits> limits;
  restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t& info) noexcept {
    try {
      return limits->Admit(info.remote_endpoint().address().to_string()) ? restinio::ip_blocker::allow()
                                                                           : restinio::ip_blocker::deny();
    } catch (...) {
      return restinio::ip_blocker::deny();
    }
  }
};

// Counts connections from their start to their close.
struct ConnectionCounter {
  std::shared_ptr<ConnectionLimits> limits;
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    try {
      auto cause = notice.cause();
      if (restinio::get_if<restinio::connection_state::accepted_t>(&cause))
        limits->Opened(notice.connection_id(), notice.remote_endpoint().address().to_string());
      else if (restinio::get_if<restinio::connection_state::closed_t>(&cause))
        limits->Closed(notice.connection_id());
    } catch (...) {
    }
  }
};

using ParserCtx = restinio::impl::http_parser_ctx_t;

inline constexpr const char* kBusyMarker = "X-Norvane-Body-Budget-Full";  // answered 503
inline constexpr const char* kBodyKeyMarker = "X-Norvane-Body-Key";        // parser context of the body

// At each header's end: drops the client's copies of the markers and whatever an earlier
// message of the connection still held, and names this context as the body's key.
inline bool BodyBudgetHeaders(ParserCtx* ctx) {
  ReleaseBodyOf(ctx);
  try {
    ctx->m_header.remove_all_of(kBusyMarker);
    ctx->m_header.remove_all_of(kBodyKeyMarker);
    ctx->m_header.set_field(kBodyKeyMarker, std::to_string(reinterpret_cast<uintptr_t>(ctx)));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// A declared body is reserved whole before any byte of it is read (and its buffer sized
// once). 0: read it; 1: no room, skip it (marked busy); -1: failure.
inline int ReserveDeclaredBody(http_parser* parser, ParserCtx* ctx) {
  if (parser->content_length == ULLONG_MAX || parser->content_length == 0 || (parser->flags & F_CHUNKED)) return 0;
  size_t bytes = static_cast<size_t>(parser->content_length);
  try {
    if (!ReserveBodyFor(ctx, bytes)) {
      ctx->m_leading_headers_completed = true;
      ctx->m_header.set_field(kBusyMarker, std::to_string(bytes));
      return 1;
    }
    ctx->m_body.reserve(bytes);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

// A chunked body is reserved as it grows. 0: take the bytes; 1: no room (marked busy,
// the caller ends the message here); -1: failure.
inline int ReserveChunkedBody(http_parser* parser, ParserCtx* ctx, size_t length) {
  if (!(parser->flags & F_CHUNKED)) return 0;
  if (ReserveBodyFor(ctx, length)) return 0;
  try {
    ctx->m_header.set_field(kBusyMarker, std::to_string(ctx->m_body.size() + length));
  } catch (const std::exception&) {
    return -1;
  }
  return 1;
}

// The reservation a finished message names in its key marker.
inline BodyHold HoldBodyOf(std::string_view key) {
  uintptr_t ptr = 0;
  if (std::from_chars(key.data(), key.data() + key.size(), ptr).ec != std::errc()) return {};
  size_t bytes = TakeBodyReservation(reinterpret_cast<const void*>(ptr));
  return bytes ? BodyHold(CurrentBodyBudget(), bytes) : BodyHold();
}

}  // namespace norvane::web
