#pragma once
// What the event outbox tells health checks and metrics: one small value, read at any time.

#include <cstdint>
#include <functional>
#include <optional>

#include "core/time.h"

namespace norvane {

struct OutboxStatus {
  bool enabled = false;
  uint64_t depth = 0;          // entries waiting for delivery
  int64_t bytes = 0;           // what they count against OUTBOX_MAX_BYTES
  Duration oldest_age{};       // age of the oldest waiting entry (zero when empty)
  std::optional<Time> last_delivery;  // when the core last took an entry
  uint64_t delivered = 0;      // entries delivered since start
  uint64_t refused = 0;        // events refused (outbox full or disk error): answered 503
  uint64_t expired = 0;        // entries dropped past the age bound
  uint64_t failed = 0;         // failed attempts (picture stores, HTTP posts); each retried
  bool pictures_failing = false;  // the last picture store failed and none succeeded since
  bool broker_silent = false;     // a publication has waited past the ping time-out
};

// The process's outbox, for the health endpoint and metrics; unset while there is none.
void SetOutboxStatusSource(std::function<OutboxStatus()> source);
std::optional<OutboxStatus> CurrentOutboxStatus();

}  // namespace norvane
