#pragma once
// Every fixed delay of the gateway in one place, so tests can shrink time instead of
// sleeping. Production code reads Timing(); tests replace it with a ScopedTiming.

#include <array>

#include "core/time.h"

namespace norvane {

struct TimingPolicy {
  // MQTT transport
  Duration mqtt_connect_timeout = 15s;       // client connect time-out
  Duration mqtt_connect_wait = 20s;          // overall wait for the first connection
  Duration mqtt_reconnect_max = 10s;         // cap of the back-off between connection attempts (whole seconds)
  Duration mqtt_subscribe_timeout = 15s;     // wait for the broker's answer to a subscription
  Duration publish_ack_timeout = 6s;         // per delivery attempt
  std::array<Duration, 4> publish_retry_waits{2s, 3s, 4s, 5s};  // after attempts 1..4
  Duration initial_keepalive_delay = 500ms;  // after (re)connection
  Duration shutdown_quiesce = 500ms;

  // Device work
  Duration device_probe_timeout = 1500ms;    // reachability probe before a task
  Duration pacing_no_server = 1s;            // before each person, no server online
  Duration pacing_one_server = 300ms;        // before each person, one server online
  Duration online_server_cache = 5s;         // CountOnlineServers cache lifetime
  Duration device_info_wait = 30s;           // waiting for a queued device-info read

  // Gateway lifecycle
  Duration restart_delay = 2s;
  Duration self_update_delay = 2s;
  Duration self_update_exit_delay = 1s;

  // Scheduler
  Duration callback_setup_delay = 3s;
  Duration first_person_sync_delay = 10s;
  Duration first_device_sync_delay = 15s;
};

const TimingPolicy& Timing();

// Replaces the policy while alive (tests). Not for concurrent replacement.
class ScopedTiming {
 public:
  explicit ScopedTiming(const TimingPolicy& policy);
  ~ScopedTiming();
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  const TimingPolicy* previous_;
  TimingPolicy policy_;
};

// A policy with every delay shrunk to a few milliseconds.
TimingPolicy FastTiming();

}  // namespace norvane
