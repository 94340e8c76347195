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
#include "core/executor.h"
#include "core/log.h"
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

class MqttClientImpl;

// Routes Paho's publish completions to the delivery queue by attempt identifier.
class PublishListener : public ::mqtt::iaction_listener {
 public:
  explicit PublishListener(std::atomic<DeliveryQueue*>& queue) : queue_(queue) {}
  void on_success(const ::mqtt::token& tok) override {
    if (auto* q = queue_.load()) q->Completed(Id(tok), std::nullopt);
  }
  void on_failure(const ::mqtt::token& tok) override {
    if (auto* q = queue_.load()) q->Completed(Id(tok), PahoError(tok.get_return_code()));
  }

 private:
  static uint64_t Id(const ::mqtt::token& tok) { return reinterpret_cast<uintptr_t>(tok.get_user_context()); }
  std::atomic<DeliveryQueue*>& queue_;
};

struct Subscription {
  std::string filter;
  MessageCallback callback;
};

class MqttClientImpl : public MqttClient, public std::enable_shared_from_this<MqttClientImpl> {
 public:
  MqttClientImpl(const std::string& uri, const std::string& client_id, const MqttTransportOptions& options)
      : client_id_(client_id),
        listener_(queue_ptr_),
        client_(uri, client_id, ::mqtt::create_options(MQTTVERSION_3_1_1, options.max_buffered), nullptr) {
    queue_ = std::make_unique<DeliveryQueue>(
        [this](const std::string& topic, const std::string& payload, uint64_t id) { return Send(topic, payload, id); },
        static_cast<size_t>(std::max(1, options.max_inflight)));
    queue_ptr_ = queue_.get();
  }

  ~MqttClientImpl() override {
    queue_ptr_ = nullptr;
    queue_.reset();
  }

  bool IsConnected() const override { return client_.is_connected(); }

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
      std::lock_guard lock(subs_mu_);
      for (const auto& [filter, q] : filters) {
        std::erase_if(subscriptions_, [&](const Subscription& s) { return s.filter == filter; });
        subscriptions_.push_back({filter, callback});
      }
    }
    try {
      auto tok = client_.subscribe(topics, qos);
      tok->wait();
      auto response = tok->get_subscribe_response();
      for (auto rc : response.get_reason_codes()) {
        if (int(rc) >= 0x80) return Fail(Errorf("subscription refused by the broker (return code {:#x})", int(rc)));
      }
      return {};
    } catch (const ::mqtt::exception& e) {
      return Fail(Error(e.what()));
    }
  }

  void Disconnect(Duration quiesce) override {
    // Publications queued just before (the OFFLINE status) get the quiesce period to reach
    // the broker: first to leave our queue, then Paho's.
    auto deadline = std::chrono::steady_clock::now() + quiesce;
    while (queue_->Stats().pending > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto left = std::max<Duration>(deadline - std::chrono::steady_clock::now(), Duration::zero());
    try {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
      client_.disconnect(static_cast<int>(ms.count()))->wait_for(ms + std::chrono::seconds(1));
    } catch (const ::mqtt::exception&) {
      // Already disconnected.
    }
  }

  std::string ClientId() const override { return client_id_; }
  DeliveryStats Stats() const override { return queue_->Stats(); }

  // Installs the callbacks; they hold only a weak reference to the client.
  void Install(OnConnectHandler on_connect) {
    std::weak_ptr<MqttClientImpl> weak = shared_from_this();
    client_.set_connected_handler([weak, on_connect](const std::string&) {
      auto self = weak.lock();
      if (!self || self->abandoned_ || !on_connect) return;
      // The handler subscribes and waits for the broker, which Paho's own thread must not do.
      SharedExecutor().Post([weak, on_connect] {
        if (auto self = weak.lock(); self && !self->abandoned_) on_connect(self);
      });
    });
    client_.set_connection_lost_handler([](const std::string& cause) {
      Logf("[MQTT WARNING] Connection lost: {}. Reconnecting automatically in background...",
           cause.empty() ? "connection closed" : cause);
    });
    client_.set_update_connection_handler([](::mqtt::connect_data&) {
      LogLine("[MQTT] Attempting to reconnect to broker...");
      return false;  // keep the connect data
    });
    client_.set_message_callback([weak](::mqtt::const_message_ptr msg) {
      auto self = weak.lock();
      if (!self || !msg) return;
      MqttMessage m{msg->get_topic(), msg->to_string()};
      MessageCallback cb = self->CallbackFor(m.topic);
      SharedExecutor().Post([self, cb = std::move(cb), m = std::move(m)] {
        if (cb) cb(self, m);
        else defaultCallback(self, m);
      });
    });
  }

  ::mqtt::async_client& paho() { return client_; }
  void Abandon() { abandoned_ = true; }

 private:
  DeliveryQueue::SendOutcome Send(const std::string& topic, const std::string& payload, uint64_t id) {
    try {
      auto msg = ::mqtt::make_message(topic, payload, kQoS, false);
      client_.publish(msg, reinterpret_cast<void*>(static_cast<uintptr_t>(id)), listener_);
      return {};
    } catch (const ::mqtt::exception& e) {
      if (e.get_return_code() == kPahoMaxBuffered) return {DeliveryQueue::SendStatus::kBusy, {}};
      return {DeliveryQueue::SendStatus::kFailed, PahoError(e.get_return_code())};
    }
  }

  MessageCallback CallbackFor(const std::string& topic) {
    std::lock_guard lock(subs_mu_);
    for (const auto& s : subscriptions_)
      if (TopicMatches(s.filter, topic)) return s.callback;
    return nullptr;
  }

  std::string client_id_;
  // Declared before the Paho client so they outlive its last callback.
  std::atomic<DeliveryQueue*> queue_ptr_{nullptr};
  PublishListener listener_;
  ::mqtt::async_client client_;
  std::unique_ptr<DeliveryQueue> queue_;
  std::mutex subs_mu_;
  std::vector<Subscription> subscriptions_;
  std::atomic<bool> abandoned_{false};
};

// Clients whose first connection did not complete in time: kept alive (never used) so
// that dropping them cannot block or call back into freed memory.
std::mutex graveyard_mu;
std::vector<std::shared_ptr<MqttClientImpl>> graveyard;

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

MqttClientPtr ConnectBroker(const std::string& address, int64_t port, const std::string& client_id,
                            OnConnectHandler on_connect, const std::string& will_topic,
                            const std::string& will_payload, const MqttTransportOptions& options) {
  const auto& timing = Timing();
  std::string uri = fmt::format("tcp://{}:{}", address, port);
  std::shared_ptr<MqttClientImpl> client;
  try {
    client = std::make_shared<MqttClientImpl>(uri, client_id, options);
  } catch (const ::mqtt::exception& e) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         e.what());
    return nullptr;
  }
  client->Install(std::move(on_connect));

  ::mqtt::connect_options opts;
  opts.set_mqtt_version(MQTTVERSION_3_1_1);
  opts.set_keep_alive_interval(std::chrono::seconds(settings::MqttKeepAliveSeconds()));
  opts.set_clean_session(true);
  opts.set_automatic_reconnect(std::chrono::seconds(1), std::chrono::seconds(10));
  opts.set_connect_timeout(std::chrono::duration_cast<std::chrono::seconds>(timing.mqtt_connect_timeout));
  opts.set_max_inflight(options.max_inflight);
  if (!will_topic.empty()) opts.set_will(::mqtt::will_options(will_topic, will_payload, kQoS, false));

  try {
    auto tok = client->paho().connect(opts);
    if (!tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(timing.mqtt_connect_wait))) {
      Logf("[MQTT WARNING] Connect timeout after {} \u2014 broker did not respond (check network/port/TLS). MQTT will "
           "be disabled.",
           FormatDuration(timing.mqtt_connect_wait));
      client->Abandon();
      std::lock_guard lock(graveyard_mu);
      graveyard.push_back(client);
      return nullptr;
    }
  } catch (const ::mqtt::exception& e) {
    client->Abandon();
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         e.what());
    std::lock_guard lock(graveyard_mu);
    graveyard.push_back(client);
    return nullptr;
  }
  Logf("[CLIENT {}] Connected successfully to MQTT Broker: {}:{}", client_id, address, port);
  return client;
}

void SubscribeMultiple(const MqttClientPtr& client, const std::map<std::string, int>& filters,
                       MessageCallback callback) {
  if (!client) return;
  Logf("[SUBSCRIBER] Subscribing to {} topics...", filters.size());
  auto result = client->Subscribe(filters, std::move(callback));
  if (!result) {
    Logf("Error subscribing to multiple topics: {}", result.error());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
  }
  LogLine("[SUBSCRIBER] Subscribed successfully to the following topics:");
  for (const auto& [filter, qos] : filters) Logf("  - {} (QoS {})", filter, qos);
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
