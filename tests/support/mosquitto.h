#pragma once
// Broker peers for MQTT tests, all on 127.0.0.1:
//  - MosquittoBroker: the real mosquitto on a free port with a generated configuration;
//  - SilentListener: accepts TCP connections and never answers (a broker that hangs);
//  - PubackDropProxy: forwards to a broker but withholds the first N PUBACKs, so the
//    client's publications go unacknowledged for that many attempts (or refuses
//    every subscription, or withholds subscription answers).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace norvane::testing {

class MosquittoBroker {
 public:
  // `extra_config` lines are appended to the generated configuration. Starts at once.
  explicit MosquittoBroker(std::vector<std::string> extra_config = {}, int port = 0);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const { return port_; }
  bool running() const { return child_ != nullptr; }
  // The broker process (for SIGSTOP/SIGCONT); -1 when it is not running.
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Starts on the same port; true once it accepts connections.
  bool Start();
  // SIGTERM and wait.
  void Stop();
  bool Restart();
  // The broker's log (standard error of the last run).
  std::string Log() const;

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  std::string last_log_;
};

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> clients_;
  std::thread thread_;
};

class PubackDropProxy {
 public:
  // Drops the first `drop_first` PUBACKs from the broker; a negative count drops them all.
  // `refuse_subscriptions` turns every granted QoS in SUBACKs into 0x80 (refused).
  PubackDropProxy(int upstream_port, int drop_first, bool refuse_subscriptions = false);
  ~PubackDropProxy();
  int port() const { return port_; }
  int publishes_seen() const { return publishes_.load(); }  // PUBLISH packets from clients
  int pubacks_dropped() const { return dropped_.load(); }
  // The next `n` SUBACKs from the broker are never passed on (a subscription left unanswered).
  void WithholdSubacks(int n) { withhold_subacks_ = n; }

 private:
  struct Link;
  void Accept();
  void Pump(int from, int to, bool from_client);

  int upstream_port_;
  int drop_first_;
  bool refuse_subscriptions_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> publishes_{0}, dropped_{0}, withhold_subacks_{0};
  std::mutex mu_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace norvane::testing
