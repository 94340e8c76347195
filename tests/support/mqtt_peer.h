#pragma once
// An independent MQTT peer for tests and benchmarks (libmosquitto, MQTT 3.1.1, clean
// session, 127.0.0.1): the subscriber that collects what reaches the broker, or the core
// that publishes commands.
//
// libmosquitto runs one network thread per peer. Every callback only takes the peer's one
// mutex; the destructor disconnects and joins that thread before any member goes away, so
// no callback outlives the object. Every wait is bounded; a failure to connect, subscribe
// or get a publication acknowledged throws std::runtime_error with the reason.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace norvane::testing {

struct MqttPeerMessage {
  std::string topic, payload;
  std::chrono::steady_clock::time_point at;  // arrival
};

struct MqttPeerOptions {
  std::string client_id;  // empty: a unique one
  // Runs on the network thread for every message, outside the peer's lock. It may publish
  // without waiting; a waiting Publish from here would block the thread that reads the PUBACK.
  std::function<void(const MqttPeerMessage&)> on_message;
  bool keep_messages = true;  // false: only counted (long benchmark runs)
  int max_inflight = 20;      // unacknowledged QoS 1/2 publications at once (libmosquitto's default)
  std::chrono::milliseconds wait = std::chrono::seconds(10);  // CONNACK, SUBACK and PUBACK waits
  std::string username, password;  // empty user name: anonymous
  std::string ca_file;             // set: TLS, the broker's certificate checked against it
};

class MqttPeer {
 public:
  using Message = MqttPeerMessage;

  explicit MqttPeer(int port, std::string client_id = {});
  MqttPeer(int port, MqttPeerOptions options);
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // Returns once the broker granted the subscription.
  void Subscribe(const std::string& filter, int qos = 1);
  // With `wait`, returns once the broker acknowledged it (PUBACK at QoS 1, sent at QoS 0).
  void Publish(const std::string& topic, const std::string& payload, int qos = 1, bool wait = true,
               bool retain = false);

  const std::string& client_id() const { return options_.client_id; }
  std::vector<Message> Messages() const;
  std::vector<Message> Since(size_t from) const;
  size_t Count() const;      // messages received, kept or not
  uint64_t Acked() const;    // publications acknowledged
  void ResetCount();         // counts from zero again and drops kept messages
  bool WaitFor(size_t n, std::chrono::milliseconds timeout);
  bool WaitForAcks(uint64_t n, std::chrono::milliseconds timeout);
  // `pred` runs under the peer's lock with every kept message.
  bool WaitUntil(const std::function<bool(const std::vector<Message>&)>& pred, std::chrono::milliseconds timeout);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  void Close();

  MqttPeerOptions options_;
  mosquitto* mosq_ = nullptr;
  bool loop_running_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool connack_ = false;
  int connack_rc_ = -1;
  std::vector<Message> messages_;
  size_t received_ = 0;
  uint64_t acked_ = 0;
  // Message id -> value of acked_ when its acknowledgement came. Ids wrap at 65535, so a
  // waiting publisher only accepts an acknowledgement newer than its own publication.
  std::map<int, uint64_t> puback_;
  std::map<int, int> suback_;  // message id -> granted QoS
};

}  // namespace norvane::testing
