/*
 * Holds one process-wide status callback under a mutex. The reader copies it out and calls it
 * unlocked, so a slow source never blocks a setter.
 */
#include "services/outbox_status.h"

#include <mutex>

namespace norvane {

namespace {
std::mutex source_mu;
std::function<OutboxStatus()> source;
}  // namespace

void SetOutboxStatusSource(std::function<OutboxStatus()> s) {
  std::lock_guard lock(source_mu);
  source = std::move(s);
}

std::optional<OutboxStatus> CurrentOutboxStatus() {
  std::function<OutboxStatus()> s;
  {
    std::lock_guard lock(source_mu);
    s = source;
  }
  if (!s) return std::nullopt;
  return s();
}

}  // namespace norvane
