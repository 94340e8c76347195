/*
 * Holds the process-wide TimingPolicy pointer that Timing() reads. A ScopedTiming points it at its
 * own copy and restores the previous pointer when destroyed, so nested scopes must end in reverse
 * order.
 */
#include "core/timing.h"

#include <atomic>

namespace norvane {
namespace {
// The default lives for the whole program, so Timing() always has a valid target.
const TimingPolicy kDefault{};
std::atomic<const TimingPolicy*> g_current{&kDefault};
}  // namespace

const TimingPolicy& Timing() { return *g_current.load(std::memory_order_acquire); }

// The pointer targets the member copy, so the caller's policy may go away, but this object must
// outlive every reader of Timing().
ScopedTiming::ScopedTiming(const TimingPolicy& policy) : previous_(g_current.load()), policy_(policy) {
  g_current.store(&policy_, std::memory_order_release);
}

ScopedTiming::~ScopedTiming() { g_current.store(previous_, std::memory_order_release); }

TimingPolicy FastTiming() {
  TimingPolicy t;
  // Generous: a loaded test machine must not turn a slow loopback connect into a failure.
  t.mqtt_connect_timeout = 5s;
  t.mqtt_connect_wait = 6s;
  t.mqtt_reconnect_max = 1s;
  t.mqtt_subscribe_timeout = 2s;
  t.publish_ack_timeout = 500ms;
  t.publish_retry_waits = {20ms, 30ms, 40ms, 50ms};
  t.initial_keepalive_delay = 20ms;
  t.shutdown_quiesce = 50ms;
  t.device_probe_timeout = 500ms;
  t.pacing_no_server = 10ms;
  t.pacing_one_server = 3ms;
  t.online_server_cache = 50ms;
  t.device_info_wait = 2s;
  t.restart_delay = 20ms;
  t.self_update_delay = 20ms;
  t.self_update_exit_delay = 10ms;
  t.callback_setup_delay = 30ms;
  t.first_person_sync_delay = 100ms;
  t.first_device_sync_delay = 150ms;
  return t;
}

}  // namespace norvane
