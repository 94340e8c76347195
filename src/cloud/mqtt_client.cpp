#include "cloud/mqtt_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <mosquitto.h>

#include "cloud/delivery_queue.h"
#include "cloud/mqtt_security.h"
#include "cloud/mqtt_liveness.h"
#include "core/worker_pool.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "core/settings.h"
#include "core/timing.h"

namespace norvane {

namespace {

constexpr int kQoS = 1;
// Unacknowledged data on the socket for this long ends the connection (TCP_USER_TIMEOUT):
// the write time-out of the connection.
constexpr unsigned kWriteTimeoutMs = 10'000;
// How long one pass of the network loop waits for traffic; also how soon a stop is seen.
constexpr int kLoopWaitMs = 100;
using Clock = std::chrono::steady_clock;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Text for a libmosquitto result; `err` is errno as it was right after the call. Without
// a closing full stop: the texts go inside sentences of our own.
std::string MosquittoError(int rc, int err) { return DescribeMqttFailure(rc, err); }

struct Subscription {
  std::string filter;
  MessageCallback callback;
};

// Where incoming messages and connections are handed over: the subscriptions and the two
// pools. Tasks on the pools hold the client weakly, so the client can go while they wait.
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

// One libmosquitto client driven by a network thread of our own: it connects, runs the
// library's loop while the connection lasts, and reconnects with the capped back-off. Every
// libmosquitto callback runs on that thread and touches only members guarded by `mu_`; the
// thread is joined before anything it reaches is destroyed.
class MqttClientImpl : public MqttClient, public std::enable_shared_from_this<MqttClientImpl> {
 public:
  struct Endpoint {
    std::string host;
    int port = 0;
    std::string client_id;
    std::string will_topic, will_payload;
    MqttSecurity security;
  };

  MqttClientImpl(Endpoint endpoint, OnConnectHandler on_connect, const MqttTransportOptions& options)
      : endpoint_(std::move(endpoint)),
        on_connect_(std::move(on_connect)),
        max_buffered_(static_cast<size_t>(std::max(1, options.max_buffered))),
        dispatch_(std::make_shared<Dispatch>(options.command_workers ? options.command_workers
                                                                     : size_t(settings::MqttCommandWorkers()))),
        queue_(std::make_unique<DeliveryQueue>(
            [this](const std::string& topic, const std::string& payload, uint64_t id) { return Send(topic, payload, id); },
            static_cast<size_t>(std::max(1, options.max_inflight)))) {
    InitLibrary();
    mosq_ = mosquitto_new(endpoint_.client_id.empty() ? nullptr : endpoint_.client_id.c_str(), true, this);
    if (!mosq_) return;
    mosquitto_threaded_set(mosq_, true);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned>(std::max(1, options.max_inflight)));
    if (!endpoint_.will_topic.empty())
      mosquitto_will_set(mosq_, endpoint_.will_topic.c_str(), static_cast<int>(endpoint_.will_payload.size()),
                         endpoint_.will_payload.data(), kQoS, false);
    mosquitto_connect_callback_set(mosq_, &OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &OnPublish);
    mosquitto_subscribe_callback_set(mosq_, &OnSubscribe);
    mosquitto_message_callback_set(mosq_, &OnMessage);
    mosquitto_log_callback_set(mosq_, &OnLibraryLog);
    if (auto ok = ApplyMqttSecurity(mosq_, endpoint_.security); !ok) setup_error_ = ok.error().message();
  }

  // The network thread goes first (no libmosquitto callback after the join), then the
  // delivery queue's thread, then the library's client; the pools go last.
  ~MqttClientImpl() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (network_.joinable()) network_.join();
    queue_->Stop();
    if (mosq_) mosquitto_destroy(mosq_);
  }

  bool Created() const { return mosq_ != nullptr; }
  // Why the client could not be set up for its connection (TLS files, credentials).
  const std::string& SetupError() const { return setup_error_; }
  bool UsesTls() const override { return endpoint_.security.tls; }

  void Start() {
    network_ = std::thread([this] { Run(); });
  }

  // Waits for the outcome of the first connection attempt: nullopt when there was none
  // within `wait`, else the error text (empty when connected).
  std::optional<std::string> WaitFirstOutcome(Duration wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return first_outcome_.has_value(); })) return std::nullopt;
    return first_outcome_;
  }

  bool IsConnected() const override { return connected_.load(); }

  void PublishBytes(std::string topic, std::string payload) override {
    queue_->Submit(std::move(topic), std::move(payload));
  }

  Result<void> Subscribe(const std::map<std::string, int>& filters, MessageCallback callback) override {
    {
      std::lock_guard lock(dispatch_->mu);
      for (const auto& [filter, q] : filters) {
        std::erase_if(dispatch_->subscriptions, [&](const Subscription& s) { return s.filter == filter; });
        dispatch_->subscriptions.push_back({filter, callback});
      }
    }
    // One request per QoS level (the gateway's filters share one, so one request).
    std::map<int, std::vector<const char*>> by_qos;
    for (const auto& [filter, q] : filters) by_qos[q].push_back(filter.c_str());
    auto deadline = Clock::now() + Timing().mqtt_subscribe_timeout;
    std::vector<int> mids;
    {
      std::lock_guard lock(mu_);
      if (!connected_) return Fail(Error(kSubscribeTimedOut));
      for (auto& [q, subs] : by_qos) {
        int mid = 0;
        int rc = mosquitto_subscribe_multiple(mosq_, &mid, static_cast<int>(subs.size()),
                                              const_cast<char* const*>(subs.data()), q, 0, nullptr);
        int err = errno;
        if (rc == MOSQ_ERR_NO_CONN) return Fail(Error(kSubscribeTimedOut));
        if (rc != MOSQ_ERR_SUCCESS) return Fail(Error(MosquittoError(rc, err)));
        suback_[mid] = std::nullopt;
        mids.push_back(mid);
      }
    }
    std::unique_lock lock(mu_);
    bool answered = cv_.wait_until(lock, deadline, [&] {
      return stopping_ || std::all_of(mids.begin(), mids.end(), [&](int m) { return suback_[m].has_value(); });
    });
    std::vector<int> granted;
    for (int m : mids) {
      if (suback_[m]) granted.insert(granted.end(), suback_[m]->begin(), suback_[m]->end());
      suback_.erase(m);
    }
    if (!answered || stopping_) return Fail(Error(kSubscribeTimedOut));
    for (int g : granted)
      if (g >= 0x80) return Fail(Errorf("subscription refused by the broker (return code {:#x})", g));
    return {};
  }

  void Reconnect() override {
    std::lock_guard lock(mu_);
    want_connection_ = true;
    reconnect_now_ = true;
    if (connected_) mosquitto_disconnect(mosq_);
    cv_.notify_all();
  }

  void Disconnect(Duration quiesce) override {
    // Publications queued just before (the OFFLINE status) get the quiesce period to reach
    // the broker.
    auto deadline = Clock::now() + quiesce;
    while (queue_->Stats().pending > 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::unique_lock lock(mu_);
    want_connection_ = false;
    if (connected_) mosquitto_disconnect(mosq_);
    cv_.notify_all();
    cv_.wait_until(lock, std::max(deadline, Clock::now()) + std::chrono::seconds(1), [&] { return !connected_; });
  }

  std::string ClientId() const override { return endpoint_.client_id; }
  DeliveryStats Stats() const override { return queue_->Stats(); }

  void SetHeldAckHandler(std::function<void(uint64_t)> on_ack) override {
    std::lock_guard lock(mu_);
    held_ack_ = std::move(on_ack);
  }

  bool PublishHeld(const std::string& topic, const std::string& payload, uint64_t token) override {
    std::lock_guard lock(mu_);
    if (!connected_ || held_.size() >= max_held_) return false;
    // A broker that stopped answering keeps what it was sent so far; hand it no more, so a
    // frozen broker that wakes up later has few copies to pass on twice.
    if (!held_.empty() && Clock::now() - held_sent_.begin()->first > kHeldSilence) return false;
    int mid = 0;
    errno = 0;
    int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQoS,
                               false);
    if (!LibraryKeeps(rc)) return false;
    // Taken also when the connection broke under the call: the library queued it and sends it
    // on reconnection.
    auto sent = Clock::now();
    held_[mid] = {token, sent};
    held_sent_.emplace(sent, mid);
    return true;
  }

  HeldState Held() const override {
    std::lock_guard lock(mu_);
    if (held_.empty()) return {};
    return {held_.size(), std::chrono::duration_cast<Duration>(Clock::now() - held_sent_.begin()->first)};
  }

 private:
  struct Attempt {
    uint64_t id;
    Clock::time_point sent;
  };

  static MqttClientImpl* Self(void* obj) { return static_cast<MqttClientImpl*>(obj); }

  // A failed TLS handshake says only "A TLS error occurred"; the reason (an unknown CA, a
  // host name that does not match) comes through the library's log.
  std::string CauseLocked(int rc, int err) const {
    std::string text = MosquittoError(rc, err);
    if (!tls_error_.empty()) text += ": " + tls_error_;
    return text;
  }
  std::string Cause(int rc, int err) {
    std::lock_guard lock(mu_);
    return CauseLocked(rc, err);
  }

  static void OnLibraryLog(mosquitto*, void* obj, int level, const char* text) {
    if (level != MOSQ_LOG_ERR || !text) return;
    std::string_view t = text;
    constexpr std::string_view kPrefix = "OpenSSL Error[0]: ";
    if (!t.starts_with(kPrefix)) return;
    t.remove_prefix(kPrefix.size());
    // "error:0A000086:SSL routines::certificate verify failed" -> the words after the codes.
    if (size_t cut = t.rfind(':'); cut != std::string_view::npos) t.remove_prefix(cut + 1);
    auto* self = Self(obj);
    std::lock_guard lock(self->mu_);
    if (self->tls_error_.empty()) self->tls_error_ = std::string(t);
  }

  // Errors mosquitto_publish reports before it queues a message; after any other outcome
  // the library holds the message until its acknowledgement.
  static bool LibraryKeeps(int rc) {
    switch (rc) {
      case MOSQ_ERR_INVAL:
      case MOSQ_ERR_NOMEM:
      case MOSQ_ERR_PAYLOAD_SIZE:
      case MOSQ_ERR_MALFORMED_UTF8:
      case MOSQ_ERR_OVERSIZE_PACKET:
      case MOSQ_ERR_NOT_SUPPORTED:
      case MOSQ_ERR_QOS_NOT_SUPPORTED: return false;
      default: return true;
    }
  }

  // The network thread: connect, run the loop while connected, back off, again.
  void Run() {
    const TimingPolicy& timing = timing_;
    const auto reconnect_max = std::max<Duration>(timing.mqtt_reconnect_max, std::chrono::seconds(1));
    const int keepalive = EffectiveMqttKeepAliveSeconds(settings::MqttKeepAliveSeconds());
    keepalive_ = std::chrono::seconds(keepalive);
    ping_timeout_ = std::chrono::seconds(settings::MqttPingTimeoutSeconds());
    Duration delay = std::chrono::seconds(1);
    bool first = true;
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || want_connection_; });
        if (stopping_) return;
        reconnect_now_ = false;
      }
      if (!first) LogLine("[MQTT] Attempting to reconnect to broker...");
      {
        std::lock_guard lock(mu_);
        tls_error_.clear();
      }
      errno = 0;
      int rc = first ? mosquitto_connect_async(mosq_, endpoint_.host.c_str(), endpoint_.port, keepalive)
                     : mosquitto_reconnect_async(mosq_);
      int err = errno;
      first = false;
      std::string cause;
      bool was_connected = false;
      if (rc == MOSQ_ERR_SUCCESS) {
        cause = RunConnection(timing.mqtt_connect_timeout, was_connected);
      } else {
        cause = Cause(rc, err);
      }
      std::unique_lock lock(mu_);
      if (!first_outcome_) {
        first_outcome_ = cause.empty() ? std::string("connection closed") : cause;
        cv_.notify_all();
      } else if (!was_connected && !stopping_ && want_connection_ && retry_log_.ShouldLog(cause)) {
        Logf("[MQTT WARNING] Reconnection failed: {}", cause.empty() ? "connection closed" : cause);
      }
      if (was_connected) delay = std::chrono::seconds(1);
      if (stopping_) return;
      if (!reconnect_now_ && want_connection_) {
        cv_.wait_for(lock, delay, [&] { return stopping_ || reconnect_now_; });
        if (!was_connected) delay = std::min<Duration>(delay * 2, reconnect_max);
      }
    }
  }

  // Runs the library's loop until the connection ends; returns why it ended.
  std::string RunConnection(Duration connect_timeout, bool& was_connected) {
    auto started = Clock::now();
    Clock::time_point stop_deadline{};
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (connected_) was_connected = true;
        if (stopping_) {
          // Leave cleanly (no last will) when the broker takes the DISCONNECT in time.
          if (!connected_ || Clock::now() > stop_deadline) return "stopped";
          if (stop_deadline == Clock::time_point{}) {
            mosquitto_disconnect(mosq_);
            stop_deadline = Clock::now() + std::chrono::milliseconds(500);
          }
        }
      }
      errno = 0;
      int rc = mosquitto_loop(mosq_, kLoopWaitMs, 1);
      int err = errno;
      if (rc == MOSQ_ERR_SUCCESS) DropIfPingUnanswered();
      if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard lock(mu_);
        if (connected_) {
          // The library reports a loss it noticed itself through OnDisconnect; one it did
          // not (a failed read or write) is closed and reported here.
          connected_ = false;
          was_connected = true;
          LostConnection(MosquittoError(rc, err));
        }
        if (refusal_) return *std::exchange(refusal_, std::nullopt);
        return CauseLocked(rc, err);
      }
      if (!was_connected && !connected_ && Clock::now() - started > connect_timeout) {
        return "no answer from the broker within " + FormatDuration(connect_timeout);
      }
    }
  }

  // A broker silent past keep-alive + ping time-out has left a ping unanswered: the socket
  // is shut down, the library reports the loss and the reconnect path takes over.
  void DropIfPingUnanswered() {
    std::lock_guard lock(mu_);
    if (!connected_ || drop_cause_) return;
    int fd = mosquitto_socket(mosq_);
    if (!MqttPingOverdue(fd, keepalive_, ping_timeout_)) return;
    drop_cause_ = "keep-alive lost: no answer to the ping within " + FormatDuration(ping_timeout_);
    ::shutdown(fd, SHUT_RDWR);
  }

  // Called with mu_ held.
  void LostConnection(const std::string& library_cause) {
    inflight_.clear();  // attempts on the lost connection time out in the delivery queue
    std::string cause = drop_cause_ ? *std::exchange(drop_cause_, std::nullopt) : library_cause;
    Logf("[MQTT WARNING] Connection lost: {}. Reconnecting automatically in background...", cause);
    cv_.notify_all();
  }

  static void OnConnect(mosquitto* mosq, void* obj, int rc) {
    auto* self = Self(obj);
    std::lock_guard lock(self->mu_);
    if (rc != 0) {
      self->refusal_ = DescribeMqttFailure(rc, 0, /*connack=*/true);
      return;
    }
    int fd = mosquitto_socket(mosq);
    unsigned timeout = kWriteTimeoutMs;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    self->connected_ = true;
    self->drop_cause_.reset();
    if (!self->first_outcome_) self->first_outcome_ = std::string();
    self->cv_.notify_all();
    if (!self->on_connect_) return;
    // The handler subscribes and waits for the broker, which this thread must not do.
    self->dispatch_->connects.Post([weak = self->weak_from_this(), handler = self->on_connect_] {
      if (auto client = weak.lock()) handler(client);
    });
  }

  static void OnDisconnect(mosquitto*, void* obj, int rc) {
    auto* self = Self(obj);
    std::lock_guard lock(self->mu_);
    bool was = self->connected_.exchange(false);
    if (was && rc != 0) self->LostConnection(MosquittoError(rc, errno));
    self->cv_.notify_all();
  }

  static void OnPublish(mosquitto*, void* obj, int mid) {
    auto* self = Self(obj);
    std::optional<uint64_t> id;
    {
      std::unique_lock lock(self->mu_);
      if (auto held = self->held_.find(mid); held != self->held_.end()) {
        uint64_t token = held->second.id;
        self->held_sent_.erase({held->second.sent, mid});
        self->held_.erase(held);
        auto ack = self->held_ack_;
        lock.unlock();
        if (ack) ack(token);
        return;
      }
      auto it = self->inflight_.find(mid);
      if (it == self->inflight_.end()) return;
      id = it->second.id;
      self->inflight_.erase(it);
    }
    self->queue_->Completed(*id, std::nullopt);
  }

  static void OnSubscribe(mosquitto*, void* obj, int mid, int count, const int* granted) {
    auto* self = Self(obj);
    std::lock_guard lock(self->mu_);
    auto it = self->suback_.find(mid);
    if (it == self->suback_.end()) return;
    it->second = std::vector<int>(granted, granted + count);
    self->cv_.notify_all();
  }

  static void OnMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = Self(obj);
    if (!msg || !msg->topic) return;
    MqttMessage m{msg->topic, std::string(static_cast<const char*>(msg->payload), size_t(std::max(0, msg->payloadlen))),
                  msg->retain};
    MessageCallback cb = self->dispatch_->CallbackFor(m.topic);
    self->dispatch_->commands.Post([weak = self->weak_from_this(), cb = std::move(cb), m = std::move(m)] {
      auto client = weak.lock();
      if (!client) return;
      if (cb) cb(client, m);
      else defaultCallback(client, m);
    });
  }

  DeliveryQueue::SendOutcome Send(const std::string& topic, const std::string& payload, uint64_t id) {
    std::lock_guard lock(mu_);
    if (!connected_) return {DeliveryQueue::SendStatus::kFailed, "not connected to the broker"};
    if (inflight_.size() >= max_buffered_) {
      // Attempts whose acknowledgement never came have long timed out in the queue.
      auto stale = Clock::now() - 2 * timing_.publish_ack_timeout;
      std::erase_if(inflight_, [&](const auto& e) { return e.second.sent < stale; });
      if (inflight_.size() >= max_buffered_) return {DeliveryQueue::SendStatus::kBusy, {}};
    }
    int mid = 0;
    errno = 0;
    int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), kQoS,
                               false);
    if (rc != MOSQ_ERR_SUCCESS) return {DeliveryQueue::SendStatus::kFailed, MosquittoError(rc, errno)};
    inflight_[mid] = {id, Clock::now()};
    return {};
  }

  const Endpoint endpoint_;
  const TimingPolicy timing_ = Timing();  // as when made: the network thread never reads a later one
  const OnConnectHandler on_connect_;
  const size_t max_buffered_;
  std::shared_ptr<Dispatch> dispatch_;
  std::unique_ptr<DeliveryQueue> queue_;
  mosquitto* mosq_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> connected_{false};                    // written under mu_
  bool stopping_ = false;                                 // the client is being destroyed
  bool want_connection_ = true;                           // false after Disconnect
  bool reconnect_now_ = false;                            // Reconnect asked: no back-off
  std::optional<std::string> first_outcome_;              // "" connected, else the error
  std::optional<std::string> refusal_;                    // the broker's CONNACK refusal
  std::string tls_error_;                                 // first TLS failure of the attempt
  std::string setup_error_;
  std::optional<std::string> drop_cause_;                 // why we dropped the connection ourselves
  Duration keepalive_{}, ping_timeout_{};                 // set by the network thread before connecting
  FailureLogLimiter retry_log_;                           // background retry failures, once per cause and minute
  std::unordered_map<int, Attempt> inflight_;             // message id -> delivery attempt
  // PublishHeld: message id -> token and when sent; kept across reconnections.
  std::unordered_map<int, Attempt> held_;
  std::set<std::pair<Clock::time_point, int>> held_sent_;  // oldest first
  std::function<void(uint64_t)> held_ack_;
  const size_t max_held_ = 2000;
  static constexpr auto kHeldSilence = std::chrono::seconds(1);
  std::unordered_map<int, std::optional<std::vector<int>>> suback_;  // message id -> granted QoS
  std::thread network_;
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
  auto endpoint = MqttEndpointFromSettings(address, port);
  if (!endpoint) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         endpoint.error());
    return {};
  }
  auto client = std::make_shared<MqttClientImpl>(
      MqttClientImpl::Endpoint{endpoint->host, static_cast<int>(port), client_id, will_topic, will_payload,
                               std::move(endpoint->security)},
      std::move(on_connect), options);
  if (!client->Created()) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         std::strerror(errno));
    return {};
  }
  if (!client->SetupError().empty()) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         client->SetupError());
    return {};
  }
  if (client->UsesTls()) Logf("[MQTT] TLS on for {}:{} (server certificate and host name verified)", address, port);
  client->Start();
  auto outcome = client->WaitFirstOutcome(timing.mqtt_connect_wait);
  if (!outcome) {
    Logf("[MQTT WARNING] Connect timeout after {} \u2014 broker did not respond (check network/port/TLS). MQTT will "
         "be disabled.",
         FormatDuration(timing.mqtt_connect_wait));
    return {client, false};
  }
  if (!outcome->empty()) {
    Logf("[MQTT WARNING] Error connecting to MQTT Broker {}:{} \u2014 {}. MQTT will be disabled.", address, port,
         *outcome);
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
