#pragma once
// Keeps every terminal's and server's push registration in place. Some terminals forget
// their listening host after a reboot and then push nowhere, while the gateway writes it only
// at start and on request; so every interval, and whenever a device or server is seen
// reachable again after being unreachable, each one is checked: read back where the protocol
// can (MinMoe: the HTTP event host) and written again when it is missing or points
// elsewhere; written again outright where it cannot be read.
//
// One check per device or server at a time: terminal checks go through the device task
// queue (so they never overlap other work on that terminal, and its concurrency limit
// holds); server checks run on a small pool of their own. The last check of each is kept
// for the page and the status model.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/records.h"
#include "core/time.h"
#include "core/worker_pool.h"

namespace norvane {

class DeviceQueueManager;

struct PushCheck {
  std::string kind;     // "device" or "server"
  Time at;              // when the check ended
  std::string outcome;  // "ok", "restored", "rewritten", "unreachable" or "failed"
  std::string detail;   // what was found or the error, empty when ok
  static auto JsonFields() {
    using T = PushCheck;
    return std::make_tuple(Key("kind", &T::kind), Key("at", &T::at), Key("outcome", &T::outcome),
                           Key("detail", &T::detail));
  }
};

struct PushWatchdogOptions {
  Duration interval = std::chrono::minutes(10);  // zero: no periodic checks
  // How often reachability is probed to catch a device coming back; zero: never.
  Duration reachability_interval = std::chrono::seconds(30);
  size_t server_workers = 4;
};

// PUSH_CHECK_INTERVAL_MINUTES (default 10; 0 turns the watchdog off).
PushWatchdogOptions PushWatchdogOptionsFromSettings();

class PushWatchdog {
 public:
  PushWatchdog(std::shared_ptr<DeviceQueueManager> queue, PushWatchdogOptions options);
  ~PushWatchdog();
  PushWatchdog(const PushWatchdog&) = delete;
  PushWatchdog& operator=(const PushWatchdog&) = delete;

  // Starts the loop; does nothing when the interval is zero.
  void Start();
  // Checks every standalone terminal and every server now (those with a check running are
  // left to it).
  void CheckAll();
  // Tells the watchdog what a probe elsewhere saw; a device or server seen reachable after
  // being unreachable is checked at once.
  void ObserveReachability(const std::string& id, bool reachable);

  // Last check of each device and server, by id.
  std::map<std::string, PushCheck> LastChecks() const;
  std::optional<PushCheck> LastCheck(const std::string& id) const;

 private:
  void CheckDevice(const AccessControlDevice& device);
  void CheckServer(const AccessControlServer& server);
  bool Begin(const std::string& id);
  void Finish(const std::string& id, const std::string& kind, std::string outcome, std::string detail);
  void ProbeReachability();
  void Loop(std::stop_token stop);

  std::shared_ptr<DeviceQueueManager> queue_;
  PushWatchdogOptions options_;
  mutable std::mutex mu_;
  std::set<std::string> running_;              // ids with a check under way
  std::map<std::string, PushCheck> last_;      // by id
  std::map<std::string, bool> reachable_;      // last seen reachability, by id
  WorkerPool servers_;
  std::jthread loop_;  // last: stopped and joined first
};

}  // namespace norvane
