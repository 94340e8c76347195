#pragma once
// The gateway's single MQTT connection to the core's broker. Components hold an
// MqttClientPtr, which may be null ("no client": MQTT disabled or the first connection
// failed). Paho stays inside mqtt_client.cpp.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time.h"

namespace norvane {

struct MqttMessage {
  std::string topic;
  std::string payload;
};

class MqttClient;
using MqttClientPtr = std::shared_ptr<MqttClient>;
using MessageCallback = std::function<void(const MqttClientPtr&, const MqttMessage&)>;
using OnConnectHandler = std::function<void(const MqttClientPtr&)>;

// The gateway's one broker connection as every component sees it. Empty ("no client")
// until the first successful connection, and for the life of an HTTP-mode process; once
// the connection is made, it holds that client for good. Publishers read it each time they
// publish, so a connection made after start is used by everyone.
class MqttLink {
 public:
  MqttLink() = default;
  explicit MqttLink(MqttClientPtr client) : client_(std::move(client)) {}
  MqttClientPtr Get() const;
  void Set(MqttClientPtr client);

 private:
  mutable std::mutex mu_;
  MqttClientPtr client_;
};
using MqttLinkPtr = std::shared_ptr<MqttLink>;

// A link already holding `client` (which may be null).
inline MqttLinkPtr LinkTo(MqttClientPtr client) { return std::make_shared<MqttLink>(std::move(client)); }
// The client behind `link`; null when there is no link or no connection yet.
inline MqttClientPtr CurrentClient(const MqttLinkPtr& link) { return link ? link->Get() : nullptr; }

struct DeliveryStats {
  uint64_t delivered = 0;  // acknowledged publications
  uint64_t failed = 0;     // given up after the last attempt
  uint64_t pending = 0;    // queued, in flight or waiting for a retry
  uint64_t refused = 0;    // attempts the transport had no room for (held back, not lost)
};

class MqttClient {
 public:
  virtual ~MqttClient() = default;
  virtual bool IsConnected() const = 0;
  // Queues a QoS 1, non-retained publication and returns at once. Delivery makes up to
  // five attempts, each waiting for the acknowledgement, with pauses in between; the
  // outcome is only logged.
  virtual void PublishBytes(std::string topic, std::string payload) = 0;
  // Subscribes to every filter (filter -> QoS) in one request and waits for the answer.
  // Messages matching a filter go to `callback` (or to defaultCallback when it is empty),
  // each on its own task.
  virtual Result<void> Subscribe(const std::map<std::string, int>& filters, MessageCallback callback) = 0;
  virtual void Disconnect(Duration quiesce) = 0;
  virtual std::string ClientId() const = 0;
  virtual DeliveryStats Stats() const = 0;
};

// Transport limits; the defaults suit the gateway, tests shrink them to reach the edges.
struct MqttTransportOptions {
  int max_inflight = 1000;  // Paho's in-flight limit (connect option); also the number of
                            // attempts handed to Paho at once, so an attempt's time-out runs
                            // while the broker has it, not while it waits inside Paho
  int max_buffered = 1000;  // Paho's limit of queued publications (create option; Paho's default is 100)
};

// Connects to tcp://address:port and waits for the outcome. Returns null on failure or
// time-out (the warning is logged). `on_connect` runs after this and every automatic
// reconnection, on a background task. An empty `will_topic` sets no last will.
MqttClientPtr ConnectBroker(const std::string& address, int64_t port, const std::string& client_id,
                            OnConnectHandler on_connect, const std::string& will_topic,
                            const std::string& will_payload, const MqttTransportOptions& options = {});

// Subscribes or ends the process with status 1 when the broker refuses.
void SubscribeMultiple(const MqttClientPtr& client, const std::map<std::string, int>& filters,
                       MessageCallback callback);

// For messages that match no subscription callback.
void defaultCallback(const MqttClientPtr& client, const MqttMessage& message);

// True when `topic` matches the MQTT filter (with + and # wildcards).
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace norvane

// The Publish templates, for the files that included them from here.
#include "cloud/publish.h"
