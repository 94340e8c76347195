#pragma once
// The gateway's single MQTT connection to the core's broker. Components hold an
// MqttLinkPtr and read the client from it when they publish; it is null ("no client")
// while there is no connection. libmosquitto stays inside mqtt_client.cpp.
//
// Threads: each incoming message runs on the client's command pool, which grows on demand
// to MQTT_COMMAND_WORKERS threads with a queue behind, so a long command (a whole person
// sync, a 30 s device wait) never delays another; the on-connect handler runs on a thread
// of its own, one run at a time, never behind commands; the connection has a network
// thread of its own, and delivery time-outs another.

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
  bool retained = false;  // delivered from the broker's store of retained messages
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
  // Subscribes to every filter (filter -> QoS) in one request and waits for the answer, at
  // most the subscription time-out. Messages matching a filter go to `callback` (or to
  // defaultCallback when it is empty), each on the command pool.
  virtual Result<void> Subscribe(const std::map<std::string, int>& filters, MessageCallback callback) = 0;
  // Drops the connection and connects again in the background; the on-connect handler runs
  // once it is back. For a subscription that got no answer.
  virtual void Reconnect() = 0;
  virtual void Disconnect(Duration quiesce) = 0;
  virtual std::string ClientId() const = 0;
  // True when the link to the broker is TLS (never falls back to plain TCP).
  virtual bool UsesTls() const { return false; }
  virtual DeliveryStats Stats() const = 0;

  // Durable delivery (the event outbox): hands one QoS 1 publication to the connection and
  // returns true, or false when it was not taken (no connection, or `HeldLimit` publications
  // already wait for their acknowledgement, or the broker has been silent on the oldest for
  // a while). A taken publication stays with the connection until the broker acknowledges
  // it, across reconnections (the library sends it again itself), so the caller never sends
  // it a second time; `on_ack` gets `token` on the network thread. One handler per client.
  virtual void SetHeldAckHandler(std::function<void(uint64_t token)> on_ack) { (void)on_ack; }
  virtual bool PublishHeld(const std::string& topic, const std::string& payload, uint64_t token) {
    (void)topic, (void)payload, (void)token;
    return false;
  }
  // Publications taken by PublishHeld and not yet acknowledged, and how long the oldest of
  // them has waited (zero when none).
  struct HeldState {
    size_t count = 0;
    Duration oldest_wait{};
  };
  virtual HeldState Held() const { return {}; }
};

// Transport limits; the defaults suit the gateway, tests shrink them to reach the edges.
struct MqttTransportOptions {
  int max_inflight = 1000;  // publications on the wire unacknowledged at once; also the number
                            // of attempts handed to the transport at once, so an attempt's
                            // time-out runs while the broker has it, not while it waits in a queue
  int max_buffered = 1000;  // attempts the transport holds unacknowledged; past it an attempt
                            // is handed back to the delivery queue (held back, not lost)
  // Threads that may run message callbacks at once (the command pool); 0 reads
  // MQTT_COMMAND_WORKERS. A command never waits behind another until they are all busy.
  size_t command_workers = 0;
};

// Error text of a subscription that got no answer in time.
inline constexpr const char* kSubscribeTimedOut = "no answer from the broker";

// Connects to tcp://address:port and waits for the outcome. Returns null on failure or
// time-out (the warning is logged); such a client is stopped for good. `on_connect` runs
// after this and every automatic reconnection, on a thread of its own (never behind
// commands). An empty `will_topic` sets no last will.
MqttClientPtr ConnectBroker(const std::string& address, int64_t port, const std::string& client_id,
                            OnConnectHandler on_connect, const std::string& will_topic,
                            const std::string& will_payload, const MqttTransportOptions& options = {});

// As ConnectBroker, with the same logs and wait, but a client whose first connection fails
// is kept: it goes on trying in the background with the capped back-off and runs
// `on_connect` (which receives it) once it gets through. `client` is null only when no
// client could be created at all.
struct BrokerStart {
  MqttClientPtr client;
  bool connected = false;  // the first connection succeeded within the wait
};
BrokerStart StartBroker(const std::string& address, int64_t port, const std::string& client_id,
                        OnConnectHandler on_connect, const std::string& will_topic, const std::string& will_payload,
                        const MqttTransportOptions& options = {});

// Subscribes; ends the process with status 1 when the broker refuses. A subscription left
// unanswered is logged and the connection dropped, so that the reconnection subscribes
// again; then it returns false.
bool SubscribeMultiple(const MqttClientPtr& client, const std::map<std::string, int>& filters,
                       MessageCallback callback);

// For messages that match no subscription callback.
void defaultCallback(const MqttClientPtr& client, const MqttMessage& message);

// True when `topic` matches the MQTT filter (with + and # wildcards).
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace norvane

// The Publish templates, for the files that included them from here.
#include "cloud/publish.h"
