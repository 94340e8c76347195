/*
 * Wraps one libmosquitto client whose static callbacks run on the network thread, record CONNACK,
 * SUBACK, PUBACK and incoming messages under mu_, and wake cv_. Each public call starts an
 * operation, then blocks on cv_ until the matching record appears or options_.wait runs out. The
 * object is the callback user data. Construction connects and waits for CONNACK; Close must stop
 * the network thread before the handle is destroyed.
 */
#include "support/mqtt_peer.h"

#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace norvane::testing {
namespace {

// The process id plus a process-wide counter keeps ids distinct across peers and across test
// programs running at once, since a broker drops an older connection that reuses a client id.
std::string UniqueId() {
  static std::atomic<int> next{0};
  return "peer-" + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

void Check(int rc, const std::string& what) {
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("MQTT peer: " + what + ": " + mosquitto_strerror(rc));
}

}  // namespace

MqttPeer::MqttPeer(int port, std::string client_id) : MqttPeer(port, MqttPeerOptions{.client_id = std::move(client_id)}) {}

MqttPeer::MqttPeer(int port, MqttPeerOptions options) : options_(std::move(options)) {
  static std::once_flag init;
  // Library setup runs once per process, whichever thread builds the first peer.
  std::call_once(init, [] { mosquitto_lib_init(); });
  if (options_.client_id.empty()) options_.client_id = UniqueId();
  // Clean session is on, and `this` becomes the user data passed to every callback.
  mosq_ = mosquitto_new(options_.client_id.c_str(), true, this);
  if (!mosq_) throw std::runtime_error("MQTT peer: mosquitto_new failed");
  try {
    Check(mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311), "protocol version");
    Check(mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, options_.max_inflight), "max inflight");
    mosquitto_connect_callback_set(mosq_, &MqttPeer::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPeer::OnDisconnect);
    mosquitto_subscribe_callback_set(mosq_, &MqttPeer::OnSubscribe);
    mosquitto_publish_callback_set(mosq_, &MqttPeer::OnPublish);
    mosquitto_message_callback_set(mosq_, &MqttPeer::OnMessage);
    if (!options_.username.empty())
      Check(mosquitto_username_pw_set(mosq_, options_.username.c_str(), options_.password.c_str()), "credentials");
    if (!options_.ca_file.empty())
      Check(mosquitto_tls_set(mosq_, options_.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr), "TLS");
    const std::string where = "127.0.0.1:" + std::to_string(port);
    Check(mosquitto_connect(mosq_, "127.0.0.1", port, 60), "connect to " + where);
    Check(mosquitto_loop_start(mosq_), "loop start");
    loop_running_ = true;
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, options_.wait, [&] { return connack_; }))
      throw std::runtime_error("MQTT peer: no CONNACK from " + where);
    if (connack_rc_ != 0)
      throw std::runtime_error("MQTT peer: " + where + " refused the connection: " + mosquitto_connack_string(connack_rc_));
  } catch (...) {
    // A constructor that throws runs no destructor, so the thread and handle are released here
    // before rethrowing.
    Close();
    throw;
  }
}

MqttPeer::~MqttPeer() { Close(); }

void MqttPeer::Close() {
  if (!mosq_) return;
  // Disconnecting marks the session as ended, so the network thread leaves its loop (also
  // from a reconnect wait); after the join no callback can run.
  mosquitto_disconnect(mosq_);
  if (loop_running_) mosquitto_loop_stop(mosq_, false);
  loop_running_ = false;
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

void MqttPeer::Subscribe(const std::string& filter, int qos) {
  int mid = 0;
  Check(mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos), "subscribe to " + filter);
  std::unique_lock lock(mu_);
  // Each SUBACK is matched by its message id, and the entry is erased once read so the map does
  // not grow.
  if (!cv_.wait_for(lock, options_.wait, [&] { return suback_.contains(mid); }))
    throw std::runtime_error("MQTT peer: no SUBACK for " + filter);
  int granted = suback_[mid];
  suback_.erase(mid);
  // A refusal comes back as 0x80, outside 0..2; OnSubscribe stores -1 when the SUBACK carries no
  // entries.
  if (granted < 0 || granted > 2) throw std::runtime_error("MQTT peer: broker refused the subscription to " + filter);
}

void MqttPeer::Publish(const std::string& topic, const std::string& payload, int qos, bool wait, bool retain) {
  uint64_t before = 0;
  // The snapshot comes before publishing, because the PUBACK may arrive before the wait below
  // begins.
  if (wait) {
    std::lock_guard lock(mu_);
    before = acked_;
  }
  int mid = 0;
  Check(mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain),
        "publish on " + topic);
  if (!wait) return;
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, options_.wait, [&] {
        auto it = puback_.find(mid);
        // With before = 7, a stale entry for a reused id stamped 5 is ignored, while this
        // publication's acknowledgement, stamped 8 or more, ends the wait.
        return it != puback_.end() && it->second > before;
      }))
    throw std::runtime_error("MQTT peer: publication on " + topic + " not acknowledged");
}

std::vector<MqttPeer::Message> MqttPeer::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<MqttPeer::Message> MqttPeer::Since(size_t from) const {
  std::lock_guard lock(mu_);
  if (from >= messages_.size()) return {};
  // Lets a caller read only what arrived after an index it noted earlier; an index at or past the
  // end gives an empty list.
  return {messages_.begin() + static_cast<long>(from), messages_.end()};
}

size_t MqttPeer::Count() const {
  std::lock_guard lock(mu_);
  return received_;
}

uint64_t MqttPeer::Acked() const {
  std::lock_guard lock(mu_);
  return acked_;
}

void MqttPeer::ResetCount() {
  std::lock_guard lock(mu_);
  received_ = 0;
  // Both the counter and the kept list restart, so indexes taken for Since before the reset no
  // longer line up.
  messages_.clear();
}

bool MqttPeer::WaitFor(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_ >= n; });
}

bool MqttPeer::WaitForAcks(uint64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return acked_ >= n; });
}

bool MqttPeer::WaitUntil(const std::function<bool(const std::vector<Message>&)>& pred,
                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

void MqttPeer::OnConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<MqttPeer*>(self);
  std::lock_guard lock(p->mu_);
  p->connack_ = true;
  p->connack_rc_ = rc;
  p->cv_.notify_all();
}

void MqttPeer::OnDisconnect(mosquitto*, void* self, int) {
  auto* p = static_cast<MqttPeer*>(self);
  std::lock_guard lock(p->mu_);
  p->connack_ = false;
  p->cv_.notify_all();
}

void MqttPeer::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* p = static_cast<MqttPeer*>(self);
  std::lock_guard lock(p->mu_);
  // Only the first granted QoS is kept, since Subscribe sends one filter per request.
  p->suback_[mid] = count > 0 ? granted[0] : -1;
  p->cv_.notify_all();
}

void MqttPeer::OnPublish(mosquitto*, void* self, int mid) {
  auto* p = static_cast<MqttPeer*>(self);
  std::lock_guard lock(p->mu_);
  // A reused id gets its old stamp overwritten with the new running count.
  p->puback_[mid] = ++p->acked_;
  p->cv_.notify_all();
}

void MqttPeer::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* p = static_cast<MqttPeer*>(self);
  // Topic and payload are copied into std::string, so the Message stays valid after the callback
  // returns; a null topic becomes empty.
  Message msg{m->topic ? m->topic : "", {}, std::chrono::steady_clock::now()};
  if (m->payload && m->payloadlen > 0) msg.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  // on_message runs before the lock is taken, so it may publish without waiting; Count rises only
  // after it returns.
  if (p->options_.on_message) p->options_.on_message(msg);
  std::lock_guard lock(p->mu_);
  ++p->received_;
  // received_ rises even when messages are not kept, so WaitFor still works in counting-only runs.
  if (p->options_.keep_messages) p->messages_.push_back(std::move(msg));
  p->cv_.notify_all();
}

}  // namespace norvane::testing
