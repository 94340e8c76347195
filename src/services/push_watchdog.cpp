/*
 * Keeps push registrations of standalone terminals and of servers in place. A jthread loop wakes
 * for two timers: reachability probes, whose offline-to-online transitions trigger an immediate
 * check through ObserveReachability, and full periodic checks through CheckAll. Each check first
 * claims its id in `running_` through Begin and always ends in Finish, which releases the id,
 * stores the result in `last_` and reports it to the status model. Terminal checks run as device
 * tasks on the queue manager, while server checks run on the `servers_` worker pool.
 */
#include "services/push_watchdog.h"

#include <algorithm>
#include <condition_variable>

#include "core/config_store.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/timing.h"
#include "hardware/device/minmoe_adapter.h"
#include "hardware/server/server_adapter.h"
#include "services/device_queue_manager.h"
#include "services/health_probe.h"
#include "services/server_devices.h"
#include "services/status_model.h"

namespace norvane {

namespace {

// Terminals a server manages, and cameras, push nowhere of their own.
bool Standalone(const AccessControlDevice& d) {
  // A device counts as standalone when it has no non-empty server id and is not a CAMERA.
  return !(d.AccessControlServerID && !d.AccessControlServerID->empty()) && d.Type != "CAMERA";
}

std::string Describe(const MinMoePushHost& h) { return fmt::format("{}:{}{}", h.host, h.port, h.url); }

}  // namespace

// A zero value here makes Start a no-op. The reachability interval and server worker count keep
// their defaults.
PushWatchdogOptions PushWatchdogOptionsFromSettings() {
  PushWatchdogOptions o;
  o.interval = std::chrono::minutes(settings::IntAtLeast("PUSH_CHECK_INTERVAL_MINUTES", 10, 0));
  return o;
}

// The server pool always gets at least one worker.
PushWatchdog::PushWatchdog(std::shared_ptr<DeviceQueueManager> queue, PushWatchdogOptions options)
    : queue_(std::move(queue)),
      options_(options),
      servers_(std::max<size_t>(1, options.server_workers), "[PUSH-WATCHDOG] All {} server check workers are busy") {}

// The loop is stopped before the other members are destroyed, so it cannot run a check against a
// dead object.
PushWatchdog::~PushWatchdog() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void PushWatchdog::Start() {
  // A zero or negative interval disables the whole loop, reachability probes included.
  if (options_.interval <= Duration::zero()) return;
  Logf("[PUSH-WATCHDOG] Checking push registrations every {}", FormatDuration(options_.interval));
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

// The local mutex and condition variable exist only so that the wait can be cut short by the stop
// token. Deadlines are measured from the end of each run, so a slow probe pushes later runs back.
void PushWatchdog::Loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::mutex m;
  std::condition_variable_any cv;
  auto next_check = Clock::now() + options_.interval;
  // Probing starts right away, whereas the first full check comes only after one interval. A
  // time_point::max() deadline never fires.
  auto next_probe = options_.reachability_interval > Duration::zero() ? Clock::now() : Clock::time_point::max();
  while (!stop.stop_requested()) {
    auto until = std::min(next_check, next_probe);
    {
      std::unique_lock lock(m);
      // The predicate is always false, so the wait ends only at the deadline or when stop is
      // requested.
      cv.wait_until(lock, stop, until, [] { return false; });
    }
    if (stop.stop_requested()) return;
    auto now = Clock::now();
    if (now >= next_probe) {
      ProbeReachability();
      next_probe = Clock::now() + options_.reachability_interval;
    }
    if (now >= next_check) {
      CheckAll();
      next_check = Clock::now() + options_.interval;
    }
  }
}

// Config is read afresh each time, so added or removed devices are picked up.
void PushWatchdog::CheckAll() {
  auto cfg = GetAppConfig();
  if (!cfg) {
    Logf("[PUSH-WATCHDOG] Failed to get app config: {}", cfg.error());
    return;
  }
  for (const auto& d : cfg->Devices)
    if (Standalone(d)) CheckDevice(d);
  for (const auto& s : cfg->Servers) CheckServer(s);
}

// `ids` and `probes` are filled in the same order, and each result is paired back to its id by
// index.
void PushWatchdog::ProbeReachability() {
  auto cfg = GetAppConfig();
  if (!cfg) return;
  Duration timeout = Timing().device_probe_timeout;
  std::vector<std::string> ids;
  std::vector<HealthProbe> probes;
  for (const auto& d : cfg->Devices) {
    if (!Standalone(d)) continue;
    ids.push_back(d.ID);
    probes.push_back(MakeHealthProbe(NewDeviceAdapter(std::make_shared<AccessControlDevice>(d)), timeout));
  }
  for (const auto& s : cfg->Servers) {
    ids.push_back(s.ID);
    probes.push_back(MakeHealthProbe(BuildServerAdapter(s), timeout));
  }
  auto health = RunHealthProbes(std::move(probes), timeout);
  for (size_t i = 0; i < health.size(); ++i) ObserveReachability(ids[i], health[i].status != "OFFLINE");
}

// Only a true observation following a recorded false triggers a check; the first sighting of an id
// never does. The device is looked up again in the current config before checking.
void PushWatchdog::ObserveReachability(const std::string& id, bool reachable) {
  bool back = false;
  {
    std::lock_guard lock(mu_);
    auto it = reachable_.find(id);
    back = reachable && it != reachable_.end() && !it->second;
    reachable_[id] = reachable;
  }
  if (!back) return;
  auto cfg = GetAppConfig();
  if (!cfg) return;
  for (const auto& d : cfg->Devices)
    if (d.ID == id && Standalone(d)) return CheckDevice(d);
  for (const auto& s : cfg->Servers)
    if (s.ID == id) return CheckServer(s);
}

// Returns false when a check for this id is already under way, which keeps it to one at a time.
bool PushWatchdog::Begin(const std::string& id) {
  std::lock_guard lock(mu_);
  return running_.insert(id).second;
}

void PushWatchdog::Finish(const std::string& id, const std::string& kind, std::string outcome, std::string detail) {
  // Only "ok", "restored" and "rewritten" count as healthy on the status model.
  const bool ok = outcome == "ok" || outcome == "restored" || outcome == "rewritten";
  StatusHook([&](StatusModel& s) { s.RecordPushCheck(id, ok, detail.empty() ? outcome : outcome + ": " + detail, kind == "server"); });
  std::lock_guard lock(mu_);
  running_.erase(id);
  last_[id] = PushCheck{kind, Time::Now(), std::move(outcome), std::move(detail)};
}

void PushWatchdog::CheckDevice(const AccessControlDevice& device) {
  // Without a queue, the id is never claimed. OnDeviceError releases the claim when the task
  // cannot reach the device.
  if (!queue_ || !Begin(device.ID)) return;
  const std::string id = device.ID;
  DeviceTask task;
  task.DeviceID = id;
  task.Description = fmt::format("Check push registration of {}", id);
  task.OnDeviceError = [this, id](const Error& e) { Finish(id, "device", "unreachable", e.message()); };
  task.Execute = [this, device](std::stop_token, DeviceAdapter& adapter) -> Result<void> {
    SetCallbackData data;
    data.DeviceDataList.push_back(device);
    // Only MinMoe adapters can read their registration back, and it counts as in place only when
    // URL, host and port all match.
    if (auto* minmoe = dynamic_cast<MinMoeAdapterImpl*>(&adapter)) {
      auto held = minmoe->GetCallback();
      if (!held.ok()) {
        Finish(device.ID, "device", "failed", held.error->message());
        return Fail(*held.error);
      }
      MinMoePushHost want = minmoe->WantedPushHost();
      if (held.value && held.value->url == want.url && held.value->host == want.host && held.value->port == want.port) {
        Finish(device.ID, "device", "ok", "");
        return {};
      }
      // Records what was found so that the restored or failed detail says what was replaced.
      std::string found =
          held.value && !held.value->url.empty() ? "pointed to " + Describe(*held.value) : "none held";
      RawOutcome set = adapter.SetCallback(data);
      if (!set.ok()) {
        Logf("[PUSH-WATCHDOG] Device {} push address is missing ({}) and could not be written: {}", device.ID, found,
             *set.error);
        Finish(device.ID, "device", "failed", found + "; " + set.error->message());
        return Fail(*set.error);
      }
      Logf("[PUSH-WATCHDOG] Restored push address of device {} ({}): was {}, now {}", device.ID, device.Name, found,
           Describe(want));
      Finish(device.ID, "device", "restored", found);
      return {};
    }
    // Protocols whose registration cannot be read back are written again.
    RawOutcome set = adapter.SetCallback(data);
    if (!set.ok()) {
      Finish(device.ID, "device", "failed", set.error->message());
      return Fail(*set.error);
    }
    Finish(device.ID, "device", "rewritten", "");
    return {};
  };
  queue_->EnqueueTask(std::move(task));
}

void PushWatchdog::CheckServer(const AccessControlServer& server) {
  if (!Begin(server.ID)) return;
  // `server` is captured by value, so the job does not depend on the config it came from.
  servers_.Post([this, server] {
    auto adapter = BuildServerAdapter(server);
    if (!adapter) return Finish(server.ID, "server", "failed", adapter.error().message());
    // A report setting is acknowledged whatever happened, so reachability is asked first.
    auto health = (*adapter)->HealthCheck(Timing().device_probe_timeout);
    if (health.status == "OFFLINE") return Finish(server.ID, "server", "unreachable", health.message);
    RawOutcome set = (*adapter)->SetCallback(SetCallbackData{});
    if (!set.ok()) return Finish(server.ID, "server", "failed", set.error->message());
    Finish(server.ID, "server", "rewritten", "");
  });
}

// Returns a copy taken under the lock, so callers can read it without holding `mu_`.
std::map<std::string, PushCheck> PushWatchdog::LastChecks() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Returns nullopt for an id that has never finished a check.
std::optional<PushCheck> PushWatchdog::LastCheck(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = last_.find(id);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

}  // namespace norvane
