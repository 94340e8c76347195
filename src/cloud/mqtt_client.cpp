#include "cloud/mqtt_client.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "cloud/delivery_queue.h"
#include "core/worker_pool.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "core/settings.h"
#include "core/timing.h"

namespace norvane {

namespace {

constexpr int kQoS = 1;
// Paho's "No more messages can be buffered" / in-flight window full.
constexpr int kPahoMaxBuffered = -12;

std::string PahoError(int rc, const std::string& message = {}) {
  std::string s = ::mqtt::exception::printable_error(rc, ::mqtt::ReasonCode::SUCCESS, message);
  if (message.empty()) {
    std::string detail = ::mqtt::exception::error_str(rc);
    if (!detail.empty()) s += ": " + detail;
  }
  return s;
}

// Routes Paho's publish completions to the delivery queue by attempt identifier. The
// queue outlives the Paho client (see ~MqttClientImpl), so it is there for every call.
class PublishListener : public ::mqtt::iaction_listener {
 public:
  void Attach(DeliveryQueue* queue) { queue_ = queue; }
  void on_success(const ::mqtt::token& tok) override { queue_->Completed(Id(tok), std::nullopt); }
  void on_failure(const ::mqtt::token& tok) override { queue_->Completed(Id(tok), PahoError(tok.get_return_code())); }

 private:
  static uint64_t Id(const ::mqtt::token& tok) { return reinterpret_cast<uintptr_t>(tok.get_user_context()); }
  DeliveryQueue* queue_ = nullptr;
};

struct Subscription {
  std::string filter;
  MessageCallback callback;
};

// What Paho's callback threads reach: the subscriptions and the two pools. Paho's
// callbacks hold it by shared pointer and the client only weakly, so no Paho thread ever
// holds the last reference to the client (whose destruction tears Paho down).
struct Dispatch {
  Dispatch(size_t command_workers)
      : commands(command_workers, "[MQTT] All {} command workers are busy; further commands wait in the queue"),
        connects(1, "") {}

  MessageCallback CallbackFor(const std::string& topic) {
    std::lock_guard lock(mu);
    for (const auto& s : subscriptions)
      if (TopicMatches(s.filter, topic)) return s.callback;
    return nullptr;
  }

  std::mutex mu;
  std::vector<Subscription> subscriptions;
  WorkerPool commands;  // message callbacks
  WorkerPool connects;  // the on-connect handler, one run at a time, never behind commands
};

class MqttClientImpl : public MqttClient, public std::enable_shared_from_this<MqttClientImpl> {
 public:
  MqttClientImpl(const std::string& uri, const std::string& client_id, const MqttTransportOptions& options)
      : client_id_(client_id),
        dispatch_(std::make_shared<Dispatch>(options.command_workers ? options.command_workers
                                                                     : size_t(settings::MqttCommandWorkers()))),
        queue_(std::make_unique<DeliveryQueue>(
            [this](const std::string& topic, const std::string& payload, uint64_t id) { return Send(topic, payload, id); },
            static_cast<size_t>(std::max(1, options.max_inflight)))),
        client_(std::make_unique<::mqtt::async_client>(
            uri, client_id, ::mqtt::create_options(MQTTVERSION_3_1_1, options.max_buffered), nullptr)) {
    listener_.Attach(queue_.get());
  }

  // Paho's threads call into the dispatch, the listener and the queue. Stop them calling,
  // stop our own calls into Paho, then destroy Paho, and only then what it called into.
  ~MqttClientImpl() override {
    try {
      client_->disable_callbacks();
    } catch (const ::mqtt::exception&) {
      // Refused while a connection attempt runs; the callbacks reach nothing of ours that
      // is gone before Paho is (they hold the client weakly).
    }
    queue_->Stop();
    try {
      // Ends background reconnection (a client whose first connection failed).
      if (!client_->is_connected()) client_->disconnect();
    } catch (const ::mqtt::exception&) {
    }
    client_.reset();
    queue_.reset();
  }

  bool IsConnected() const override { return client_->is_connected(); }

  void PublishBytes(std::string topic, std::string payload) override {
    queue_->Submit(std::move(topic), std::move(payload));
  }

  Result<void> Subscribe(const std::map<std::string, int>& filters, MessageCallback callback) override {
    auto topics = std::make_shared<::mqtt::string_collection>();
    std::vector<int> qos;
    for (const auto& [filter, q] : filters) {
      topics->push_back(filter);
      qos.push_back(q);
    }
    {
      std::lock_guard lock(dispatch_->mu);
      for (const auto& [filter, q] : filters) {
        std::erase_if(dispatch_->subscriptions, [&](const Subscription& s) { return s.filter == filter; });
        dispatch_->subscriptions.push_back({filter, callback});
      }
    }
    try {
      auto tok = client_->subscribe(topics, qos);
      if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(Timing().mqtt_subscribe_timeout)))
        return Fail(Error(kSubscribeTimedOut));
      auto response = tok->get_subscribe_response();
      for (auto rc : response.get_reason_codes()) {
        if (int(rc) >= 0x80) return Fail(Errorf("subscription refused by the broker (return code {:#x})", int(rc)));
      }
      return {};
    } catch (const ::mqtt::exception& e) {
      return Fail(Error(e.what()));
    }
  }

  void Reconnect() override {
    // An explicit disconnect also ends Paho's own reconnection, so connect again ourselves;
    // a failed attempt then goes on with the capped back-off.
    std::lock_guard lock(connect_mu_);
    try {
      if (client_->is_connected()) Keep(client_->disconnect(0))->wait_for(std::chrono::seconds(2));
    } catch (const ::mqtt::exception&) {
    }
    try {
      Keep(client_->connect(opts_));
    } catch (const ::mqtt::exception& e) {
      Logf("[MQTT WARNING] Could not start reconnecting: {}", e.what());
    }
  }

  void Disconnect(Duration quiesce) override {
    // Publications queued just before (the OFFLINE status) get the quiesce period to reach
    // the broker: first to leave our queue, then Paho's.
    auto deadline = std::chrono::steady_clock::now() + quiesce;
    while (queue_->Stats().pending > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto left = std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero());
    std::lock_guard lock(connect_mu_);
    try {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
      Keep(client_->disconnect(static_cast<int>(ms.count())))->wait_for(ms + std::chrono::seconds(1));
    } catch (const ::mqtt::exception&) {
      // Already disconnected.
    }
  }

  std::string ClientId() const override { return client_id_; }
  DeliveryStats Stats() const override { return queue_->Stats(); }

  // Installs the callbacks; they reach the client only through a weak reference, locked on
  // our own threads.
  void Install(OnConnectHandler on_connect) {
    std::weak_ptr<MqttClientImpl> weak = shared_from_this();
    std::weak_ptr<Dispatch> dispatch = dispatch_;
    client_->set_connected_handler([weak, dispatch, on_connect](const std::string&) {
      auto d = dispatch.lock();
      if (!d || !on_connect) return;
      // The handler subscribes and waits for the broker, which Paho's own thread must not do.
      d->connects.Post([weak, on_connect] {
        if (auto self = weak.lock()) on_connect(self);
      });
    });
    client_->set_connection_lost_handler([](const std::string& cause) {
      Logf("[MQTT WARNING] Connection lost: {}. Reconnecting automatically in background...",
           cause.empty() ? "connection closed" : cause);
    });
    client_->set_update_connection_handler([](::mqtt::connect_data&) {
      LogLine("[MQTT] Attempting to reconnect to broker...");
      return false;  // keep the connect data
    });
    client_->set_message_callback([weak, dispatch](::mqtt::const_message_ptr msg) {
      auto d = dispatch.lock();
      if (!d || !msg) return;
      MqttMessage m{msg->get_topic(), msg->to_string()};
      MessageCallback cb = d->CallbackFor(m.topic);
      d->commands.Post([weak, cb = std::move(cb), m = std::move(m)] {
        auto self = weak.lock();
        if (!self) return;
        if (cb) cb(self, m);
        else defaultCallback(self, m);
      });
    });
  }

  // Starts the first connection; returns its token.
  ::mqtt::token_ptr Connect(::mqtt::connect_options opts) {
    std::lock_guard lock(connect_mu_);
    opts_ = std::move(opts);
    return Keep(client_->connect(opts_));
  }

 private:
  // Paho signals a token from its own thread and may still be inside that call when a
  // wait on it returns, so the connect and disconnect tokens live as long as Paho does.
  // There are few: the first connection, the subscription retries, the shutdown.
  ::mqtt::token_ptr Keep(::mqtt::token_ptr tok) {
    tokens_.push_back(tok);
    return tok;
  }

  DeliveryQueue::SendOutcome Send(const std::string& topic, const std::string& payload, uint64_t id) {
    try {
      auto msg = ::mqtt::make_message(topic, payload, kQoS, false);
      client_->publish(msg, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), listener_);
      return {};
    } catch (const ::mqtt::exception& e) {
      if (e.get_return_code() == kPahoMaxBuffered) return {DeliveryQueue::SendStatus::kBusy, {}};
      return {DeliveryQueue::SendStatus::kFailed, PahoError(e.get_return_code())};
    }
  }

  // Destroyed in reverse order: Paho goes first (in the destructor's body already), then
  // the queue, the listener and the dispatch it called into.
  std::string client_id_;
  std::shared_ptr<Dispatch> dispatch_;
  PublishListener listener_;
  std::unique_ptr<DeliveryQueue> queue_;
  std::mutex connect_mu_;
  ::mqtt::connect_options opts_;
  std::vector<::mqtt::token_ptr> tokens_;  // guarded by connect_mu_
  std::unique_ptr<::mqtt::async_client> client_;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  size_t f = 0, t = 0;
  while (true) {
    size_t fe = filter.find('/', f), te = topic.find('/', t);
    std::string_view fl = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    if (fl == "#") return true;
    if (t > topic.size()) return false;
    std::string_view tl = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (fl != "+" && fl != tl) return false;
    bool f_end = fe == std::string_view::npos, t_end = te == std::string_view::npos;
    if (f_end && t_end) return true;
    if (f_end) return false;
    if (t_end) {
      // "a/#" also matches "a".
      return filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

void defaultCallback(const MqttClientPtr&, const MqttMessage&) {
  std::fputs("default callback", stdout);
  std::fflush(stdout);
}

MqttClientPtr MqttLink::Get() const {
  std::lock_guard lock(mu_);
  return client_;
}

void MqttLink::Set(MqttClientPtr client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

BrokerStart StartBroker(const std::string& address, int64_t port, const std::string& client_id,
                        OnConnectHandler on_connect, const std::string& will_topic, const std::string& will_payload,
                        const MqttTransportOptions& options) {
  const auto& timing = Timing();
  std::string uri = fmt::format("tcp://{}:{}", address, port);
  std::shared_ptr<MqttClientImpl> client;
  try {
    client = std::make_shared<MqttClientImpl>(uri, client_id, options);
  } catch (const ::mqtt::exception& e) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         e.what());
    return {};
  }
  client->Install(std::move(on_connect));

  ::mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_keep_alive_interval(std::chrono::seconds(settings::MqttKeepAliveSeconds()));
  opts.set_clean_session(true);
  // Paho's retry runs for the first connection too once it has started; what happens to a
  // client whose first connection failed is decided below.
  auto reconnect_max = std::max(std::chrono::duration_cast<std::chrono::seconds>(timing.mqtt_reconnect_max),
                                std::chrono::seconds(1));
  opts.set_automatic_reconnect(std::chrono::seconds(1), reconnect_max);
  // Also bounds the TCP dial. Paho has no write time-out (nor a ping time-out): a write
  // that stalls shows as a missing ping answer, and the keep-alive ends the connection.
  opts.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(timing.mqtt_connect_timeout));
  opts.set_max_inflight(options.max_inflight);
  if (!will_topic.empty()) opts.set_will(::mqtt::will_options(will_topic, will_payload, kQoS, false));

  try {
    auto tok = client->Connect(opts);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timing.mqtt_connect_wait))) {
      Logf("[MQTT WARNING] Connect timeout after {} \u2014 broker did not respond (check network/port/TLS). MQTT will "
           "be disabled.",
           FormatDuration(timing.mqtt_connect_wait));
      return {client, false};
    }
  } catch (const ::mqtt::exception& e) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         e.what());
    return {client, false};
  }
  Logf("[CLIENT {}] Connected successfully to MQTT Broker: {}:{}", client_id, address, port);
  return {client, true};
}

MqttClientPtr ConnectBroker(const std::string& address, int64_t port, const std::string& client_id,
                            OnConnectHandler on_connect, const std::string& will_topic,
                            const std::string& will_payload, const MqttTransportOptions& options) {
  BrokerStart start = StartBroker(address, port, client_id, std::move(on_connect), will_topic, will_payload, options);
  // A client dropped here is torn down whole: its background retry ends with it, so it
  // never reaches the broker later under the gateway's id.
  return start.connected ? start.client : nullptr;
}

bool SubscribeMultiple(const MqttClientPtr& client, const std::map<std::string, int>& filters,
                       MessageCallback callback) {
  if (!client) return false;
  Logf("[SUBSCRIBER] Subscribing to {} topics...", filters.size());
  auto result = client->Subscribe(filters, std::move(callback));
  if (!result && result.error().message() == kSubscribeTimedOut) {
    Logf("[SUBSCRIBER] No answer to the subscription within {}; dropping the connection to subscribe again on "
         "reconnection",
         FormatDuration(Timing().mqtt_subscribe_timeout));
    client->Reconnect();
    return false;
  }
  if (!result) {
    Logf("Error subscribing to multiple topics: {}", result.error());
    FlushLog();
    std::_Exit(1);
  }
  LogLine("[SUBSCRIBER] Subscribed successfully to the following topics:");
  for (const auto& [filter, qos] : filters) Logf("  - {} (QoS {})", filter, qos);
  return true;
}

namespace detail {
bool CheckPublishTarget(const MqttClientPtr& client, std::string_view topic) {
  if (topic.empty()) {
    Logf("[PUBLISHER] ERROR: Topic is empty. Cannot publish to {}", topic);
    return false;
  }
  if (!client) {
    Logf("[PUBLISHER] ERROR: MQTT Client is nil. Cannot publish to {}", topic);
    return false;
  }
  return true;
}
}  // namespace detail

}  // namespace norvane
