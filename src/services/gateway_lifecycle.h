#pragma once
// The gateway process around its services: where it runs from, its identity at start, the
// broker connection and what every (re)connection does, the shutdown signal, and the stop.
//
// The broker connection is made before the services exist, because every publishing
// component shares it. So the on-connect handler can run before the router and the
// gateway service are in place: both sit in late slots, read when used. A broker that is
// down at start does not leave the gateway without MQTT for good: the connection keeps
// trying in the background, and its first success fills the shared link that every
// publisher reads.

#include <signal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/mqtt_client.h"
#include "core/error.h"
#include "core/json.h"
#include "core/settings.h"

namespace norvane {

// True when `dir` looks like a temporary build location, where the gateway leaves the
// working directory alone: a path component named "tmp", "T" or "Temp", or one starting
// with "go-build". Whole components only, so /home/x/tmpfiles is not one. Both separators.
bool IsTemporaryBuildLocation(std::string_view dir);

// Moves into the executable's directory unless that is a temporary build location, so
// .env, config.json and sync_state.json sit beside the executable. Failures are ignored.
void EnterExecutableDirectory();

// Makes sure the configuration carries a gateway identifier (a new UUID is saved when it
// has none) and returns it.
std::string EnsureGatewayId();

// The broker status message: exactly "gatewayId" then "status", not an envelope.
OrderedJson StatusMessage(const std::string& gateway_id, const char* status);

// The start banner.
void LogStartBanner(settings::Mode mode, const std::string& broker_address, int64_t broker_port);

// SIGINT and SIGTERM are taken by the main thread's wait. Call first in main, before any
// thread starts, so every thread inherits the blocked mask.
void BlockShutdownSignals();
// Waits for the first SIGINT or SIGTERM; returns it.
int WaitForShutdownSignal();
// Ends the wait above from any thread, as a termination signal does (a restart request).
void RequestShutdown();

struct BrokerSettings {
  settings::Mode mode = settings::Mode::kMqtt;
  std::string address;
  int64_t port = 1883;
  std::string client_id;
};

class GatewayLifecycle {
 public:
  explicit GatewayLifecycle(std::string startup_gateway_id, MqttTransportOptions transport = {});
  ~GatewayLifecycle();
  GatewayLifecycle(const GatewayLifecycle&) = delete;
  GatewayLifecycle& operator=(const GatewayLifecycle&) = delete;

  // The one link every publishing component gets; empty while there is no connection.
  MqttLinkPtr Link() const;

  // Connects when the mode is MQTT and an address is set, logging the start-up lines and
  // waiting for the first outcome; a failed first connection goes on in the background.
  // Otherwise logs that MQTT is off.
  void ConnectBroker(const BrokerSettings& broker);

  // Late slots: the router's message callback, and the gateway service's SendKeepAlive
  // sent shortly after every connection. Until set, messages are dropped and no keep-alive
  // is sent.
  void SetRouter(MessageCallback router);
  void SetKeepAlive(std::function<Result<void>()> keep_alive);

  // OFFLINE and disconnect when connected. `before_disconnect` runs first, while the broker
  // connection still carries publications (stopping intake and draining queued events).
  void Shutdown(const std::function<void()>& before_disconnect = {});

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace norvane
