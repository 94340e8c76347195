/*
 * Keeps the gateway's configured access-control devices and runs work on them: it replaces the
 * list from a pushed list or a cloud fetch, registers callbacks on standalone terminals, reads
 * hardware info, probes status, and runs logged-in clock and clear operations. Config edits go
 * through ChangeAppConfig, whose failed step is checked to tell read, change and save failures
 * apart. Callback and info work is queued as DeviceTasks on queue_, while status, NTP and clear
 * use direct adapters from hooks_.device_adapter. An info read pairs its queued task with a shared
 * InfoSlot that the caller waits on with a timeout. Health probes for a whole list run together,
 * and their results are read by the same index as the device list.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "services/access_control_device_service_impl.h"
#include "services/config_change.h"
#include "services/diagnostics.h"
#include "services/health_probe.h"
#include "services/secret_fields.h"
#include "services/status_model.h"

namespace norvane {

namespace {

// Workers for direct per-device work (clock changes): bounded, not one thread per device.
constexpr size_t kDirectWorkers = 16;

// A non-empty server ID or the CAMERA type marks a device whose callbacks are set at server level;
// an empty server ID counts as standalone.
bool IsManagedElsewhere(const AccessControlDevice& d) {
  return (d.AccessControlServerID && !d.AccessControlServerID->empty()) || d.Type == "CAMERA";
}

// Copies the three fields a terminal reports about itself, where `from` has them.
bool Enrich(AccessControlDevice& into, const AccessControlDevice& from) {
  bool changed = false;
  for (auto field : {&AccessControlDevice::FirmwareVersion, &AccessControlDevice::MACAddress,
                     &AccessControlDevice::SerialNumber}) {
    // An empty reported value never overwrites a stored one, and the result is true only on a real
    // change, so the same firmware reported twice yields false.
    if (!(from.*field).empty() && from.*field != into.*field) {
      into.*field = from.*field;
      changed = true;
    }
  }
  return changed;
}

bool SameEndpoint(const AccessControlDevice& a, const AccessControlDevice& b) {
  // Only IP address and port tie read values to one terminal; the same ID at a new endpoint does
  // not inherit or receive them.
  return a.IPAddress == b.IPAddress && a.Port == b.Port;
}

std::string OfflineText(const AccessControlDevice& d, const std::string& message) {
  return fmt::format("device {} ({}) is offline/unreachable: {}", d.ID, d.IPAddress, message);
}

// On duplicate IDs the first match wins; the pointer points into cfg and stays valid only while
// cfg lives unchanged.
const AccessControlDevice* FindDevice(const AppConfig& cfg, const std::string& id) {
  for (const auto& d : cfg.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

}  // namespace

// Keeps only the persisted fields: connection, credentials, server link and the three hardware
// fields. Everything else, such as Name and Status, stays default.
AccessControlDevice StoredDeviceFields(const AccessControlDevice& d) {
  AccessControlDevice out;
  out.ID = d.ID;
  out.IPAddress = d.IPAddress;
  out.Port = d.Port;
  out.Protocol = d.Protocol;
  out.Model = d.Model;
  out.Username = d.Username;
  out.Password = d.Password;
  out.Token = d.Token;
  out.AccessControlServerID = d.AccessControlServerID;
  out.FirmwareVersion = d.FirmwareVersion;
  out.MACAddress = d.MACAddress;
  out.SerialNumber = d.SerialNumber;
  return out;
}

// Shared between the waiting caller and the queued task, so a late outcome after the wait
// lands here harmlessly.
struct AccessControlDeviceServiceImpl::InfoSlot {
  std::mutex mu;
  std::condition_variable cv;
  // Stays empty until the first Deliver; AwaitInfo waits for it under mu.
  std::optional<Result<AccessControlDevice>> outcome;
  bool abandoned = false;  // the caller stopped waiting

  void Deliver(Result<AccessControlDevice> r) {
    std::lock_guard lock(mu);
    if (outcome || abandoned) return;  // the first outcome wins; late ones are dropped
    outcome = std::move(r);
    cv.notify_all();
  }
  // Read under the lock, so a task checking it sees a timeout that AwaitInfo has set.
  bool Abandoned() {
    std::lock_guard lock(mu);
    return abandoned;
  }
};

AccessControlDeviceServiceImpl::AccessControlDeviceServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses,
                                                               std::shared_ptr<AccessControlDeviceAdapter> core,
                                                               std::shared_ptr<IntegrationGatewayService> gateway,
                                                               std::shared_ptr<DeviceQueueManager> queue,
                                                               std::shared_ptr<DiagnosticsService> diagnostics,
                                                               DeviceServiceHooks hooks)
    : responses_(std::move(responses)),
      core_(std::move(core)),
      gateway_(std::move(gateway)),
      queue_(std::move(queue)),
      diagnostics_(diagnostics ? std::move(diagnostics) : std::make_shared<DiagnosticsServiceImpl>()),
      hooks_(std::move(hooks)) {
  // The default hook builds a fresh adapter over a copy of the device on every call, so callers
  // never share one.
  if (!hooks_.device_adapter)
    hooks_.device_adapter = [](const AccessControlDevice& d) {
      return NewDeviceAdapter(std::make_shared<AccessControlDevice>(d));
    };
}

void AccessControlDeviceServiceImpl::Answer(const std::string& topic, const std::string& tx, bool success,
                                            const std::string& message, const OrderedJson& data) const {
  AnswerIfAsked(responses_.get(), topic, tx, success, message, data);
}

Result<void> AccessControlDeviceServiceImpl::SyncAccessControlDevices(const std::string& response_topic,
                                                                      const std::string& transaction_id,
                                                                      const AccessControlDevicesData& data) {
  std::vector<AccessControlDevice> stored;
  stored.reserve(data.DeviceDataList.size());
  // The pushed list is cut down to stored fields before it replaces the config.
  for (const auto& d : data.DeviceDataList) stored.push_back(StoredDeviceFields(d));

  auto change = ChangeAppConfig([&](AppConfig& cfg) -> Result<void> {
    // The whole list is replaced, not merged: devices missing from the push are removed.
    cfg.Devices = stored;
    return {};
  });
  // The closure cannot fail, so any failure other than the read is the save.
  if (change.failed == ConfigChange::Step::kRead) return Fail(Wrap("failed to get app config", change.result.error()));
  if (!change.result) return Fail(Wrap("failed to save app config", change.result.error()));
  Logf("[Service] Successfully synced {} access control devices. Registering callbacks and fetching hardware info...",
       stored.size());

  // The answer defaults to the stored list and becomes the config's enriched list only when the
  // info fetch returns devices.
  std::vector<AccessControlDevice> answer = stored;
  // An empty push clears the config and skips callback and info work; the answer then reports 0
  // devices.
  if (!stored.empty()) {
    (void)SetAllDevicesCallback();
    if (auto enriched = FetchAllDevicesInfo(); enriched && !enriched->empty()) answer = std::move(*enriched);
  }
  Answer(response_topic, transaction_id, true, fmt::format("Successfully synced {} devices", answer.size()),
         ToJson(answer));
  // The keep-alive is sent after the answer, and only when a gateway is present.
  if (gateway_) (void)gateway_->SendKeepAlive();
  return {};
}

Result<void> AccessControlDeviceServiceImpl::SyncDevicesFromCloud(std::stop_token ctx) {
  if (!core_) return Fail("access control device adapter is not initialized");
  // The pairing the lists belong to; an unpair or re-pair during the fetch drops them.
  std::string tenant;
  if (auto cfg = GetAppConfig()) tenant = cfg->TenantID;

  // Devices are fetched before servers; if the device fetch fails, the sync ends with the config
  // untouched.
  auto devices = core_->FetchDevicesHTTP(ctx);
  if (!devices) return Fail(Wrap("failed to fetch devices from cloud", devices.error()));
  auto servers = core_->FetchServersHTTP(ctx);
  // A server fetch failure only warns: devices are still saved and cfg.Servers keeps its old list.
  if (!servers) Logf("[DEVICE-SYNC] Warning: failed to fetch servers: {}", servers.error());

  auto change = ChangeAppConfig([&](AppConfig& cfg) -> Result<void> {
    // The check runs inside the change, against the config about to be written, so a pairing that
    // changed during the fetches fails the change step.
    if (cfg.TenantID != tenant)
      return Fail("gateway pairing changed while the device list was fetched; the fetched lists were dropped");
    std::vector<AccessControlDevice> merged = *devices;
    for (auto& fetched : merged) {
      const AccessControlDevice* old = FindDevice(cfg, fetched.ID);
      if (!old || !SameEndpoint(*old, fetched)) continue;
      for (auto field : {&AccessControlDevice::FirmwareVersion, &AccessControlDevice::MACAddress,
                         &AccessControlDevice::SerialNumber})
        if ((fetched.*field).empty()) fetched.*field = old->*field;
    }
    cfg.Devices = std::move(merged);
    if (servers) cfg.Servers = *servers;
    return {};
  });
  // The pairing error from the change step is returned as is; read and save failures get a
  // wrapper.
  switch (change.failed) {
    case ConfigChange::Step::kRead: return Fail(Wrap("failed to get app config", change.result.error()));
    case ConfigChange::Step::kChange: return Fail(change.result.error());
    case ConfigChange::Step::kSave:
      return Fail(Wrap("failed to save synced devices/servers to config.json", change.result.error()));
    case ConfigChange::Step::kNone: break;
  }
  Logf("[DEVICE-SYNC] Successfully pulled {} devices and {} servers from Core Cloud and saved to config.json",
       devices->size(), servers ? servers->size() : 0);
  // Callbacks and info reads follow only for a non-empty list, and their results are not part of
  // this return.
  if (!devices->empty()) {
    (void)SetAllDevicesCallback();
    (void)FetchAllDevicesInfo();
  }
  return {};
}

void AccessControlDeviceServiceImpl::CheckAccessControlDeviceStatus(const std::string& response_topic,
                                                                    const std::string& transaction_id) {
  auto cfg = GetAppConfig();
  // A config read failure is only logged; no answer is sent for this transaction.
  if (!cfg) {
    Logf("[Service] Failed to get app config: {}", cfg.error());
    return;
  }
  Duration timeout = Timing().device_probe_timeout;
  std::vector<HealthProbe> probes;
  probes.reserve(cfg->Devices.size());
  // One probe per device in config order, so health[i] is the status of Devices[i].
  for (const auto& d : cfg->Devices) probes.push_back(MakeHealthProbe(hooks_.device_adapter(d), timeout));
  auto health = RunHealthProbes(std::move(probes), timeout);

  std::vector<DeviceStatusResult> results;
  results.reserve(health.size());
  for (size_t i = 0; i < health.size(); ++i) {
    const auto& d = cfg->Devices[i];
    if (health[i].status == "ONLINE")
      Logf("[Service] Device {} ({}) is online", d.ID, d.IPAddress);
    else
      Logf("[Service] Device {} ({}) is offline: {}", d.ID, d.IPAddress, health[i].message);
    results.push_back({d.ID, d.IPAddress, health[i].status, health[i].message});
  }

  // By id into the fresh list: a list pushed while probing keeps its devices and order.
  std::unordered_map<std::string, std::string> status_by_id;
  // Duplicate IDs keep the first status.
  for (const auto& r : results) status_by_id.emplace(r.ID, r.Status);
  auto saved = ChangeAppConfig([&](AppConfig& fresh) -> Result<void> {
    for (auto& d : fresh.Devices)
      if (auto it = status_by_id.find(d.ID); it != status_by_id.end()) d.Status = it->second;
    return {};
  });
  // A save failure is logged, and publishing and the answer still go ahead.
  if (!saved.result) Logf("[Service] Failed to save device status to config: {}", saved.result.error());

  // core_ may be null, and publishing is then skipped.
  if (core_)
    if (auto published = core_->PublishDeviceStatus(results); !published)
      Logf("[Service] Failed to publish device status: {}", published.error());
  // The answer is a success whatever the devices' states, offline ones included.
  Answer(response_topic, transaction_id, true, fmt::format("Checked status for {} devices", results.size()));
}

void AccessControlDeviceServiceImpl::SetCallback(const std::string& response_topic, const std::string& transaction_id,
                                                 const SetCallbackData& data) {
  for (const auto& device : data.DeviceDataList) {
    // Managed devices get an immediate success answer and no task, so one transaction can receive
    // several answers.
    if (IsManagedElsewhere(device)) {
      std::string manager = device.AccessControlServerID ? "server " + *device.AccessControlServerID : "server";
      Logf("[DEVICE-QUEUE] Skipping SetCallback for device {} ({}): managed by {} (callbacks are configured at server "
           "level)",
           device.ID, device.Name, manager);
      Answer(response_topic, transaction_id, true,
             fmt::format("Device {} is managed by {} (callbacks are handled at server level)", device.ID, manager));
      continue;
    }
    std::string id = device.ID;
    DeviceTask task;
    task.DeviceID = id;
    task.Description = fmt::format("Set callback for device {}", id);
    // Tasks hold what they need themselves, not this service.
    auto answer = [responses = responses_, response_topic, transaction_id](bool ok, const std::string& message) {
      AnswerIfAsked(responses.get(), response_topic, transaction_id, ok, message);
    };
    // The queue's error path does what the failure branch of Execute does: it logs, records a
    // failed push check and answers false.
    task.OnDeviceError = [answer, id](const Error& e) {
      Logf("[DEVICE-QUEUE] Set callback on-device error for {}: {}", id, e);
      StatusHook([&](StatusModel& s) { s.RecordPushCheck(id, false, e.message()); });
      answer(false, fmt::format("Failed to set callback for device {}: {}", id, e));
    };
    // data is captured by value, so the task owns the list it passes to SetCallback after this
    // call has returned.
    task.Execute = [answer, id, data](std::stop_token, DeviceAdapter& adapter) -> Result<void> {
      RawOutcome out = adapter.SetCallback(data);
      if (!out) {
        Logf("[DEVICE-QUEUE] Failed to set callback for device {}: {}, response: {}", id, *out.error, out.raw);
        StatusHook([&](StatusModel& s) { s.RecordPushCheck(id, false, "callback registration failed: " + out.error->message()); });
        answer(false, fmt::format("Failed to set callback for device {}: {}", id, *out.error));
        // The answer has already been sent; the returned error goes back to the queue.
        return Fail(*out.error);
      }
      Logf("[DEVICE-QUEUE] Successfully set callback for device {}", id);
      StatusHook([&](StatusModel& s) { s.RecordPushCheck(id, true, "callback registered"); });
      answer(true, fmt::format("Successfully set callback for device {}", id));
      return {};
    };
    // Enqueueing returns at once; the answers come later, when the queue runs the task.
    queue_->EnqueueTask(std::move(task));
  }
}

Result<void> AccessControlDeviceServiceImpl::SetAllDevicesCallback() {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  // No devices counts as success and is only logged.
  if (cfg->Devices.empty()) {
    LogLine("[DEVICE-CALLBACK] No devices configured in config.json to set callback");
    return {};
  }
  SetCallbackData standalone;
  for (const auto& d : cfg->Devices)
    if (!IsManagedElsewhere(d)) standalone.DeviceDataList.push_back(d);
  // E.g. 5 devices with 2 on a server give 3 standalone and 2 skipped.
  size_t skipped = cfg->Devices.size() - standalone.DeviceDataList.size();
  if (standalone.DeviceDataList.empty()) {
    Logf("[DEVICE-CALLBACK] All {} devices in config are server-managed or CAMERA types. Standalone device callback "
         "skipped.",
         cfg->Devices.size());
    return {};
  }
  Logf("[DEVICE-CALLBACK] Setting callback for {} standalone devices (skipping {} server-managed devices)...",
       standalone.DeviceDataList.size(), skipped);
  // Called with an empty topic and transaction, so per-device outcomes are not returned here; they
  // are logged and recorded in the status model.
  SetCallback("", "", standalone);
  return {};
}

std::shared_ptr<AccessControlDeviceServiceImpl::InfoSlot> AccessControlDeviceServiceImpl::StartInfoRead(
    const AccessControlDevice& configured) {
  // The slot is shared by both task callbacks and the waiter, so it outlives whichever of them
  // finishes last.
  auto slot = std::make_shared<InfoSlot>();
  DeviceTask task;
  task.DeviceID = configured.ID;
  task.Description = fmt::format("Get device info for {}", configured.ID);
  // Both paths deliver into the slot, and Deliver keeps the first outcome.
  task.OnDeviceError = [slot](const Error& e) { slot->Deliver(Fail(e)); };
  task.Execute = [slot, configured](std::stop_token, DeviceAdapter& adapter) -> Result<void> {
    if (slot->Abandoned()) return {};  // nobody waits any more: leave the device alone
    auto info = adapter.GetDeviceInfo();
    if (!info) {
      Error e = Wrap("failed to get device info", *info.error);
      slot->Deliver(Fail(e));
      return Fail(e);
    }
    AccessControlDevice copy = configured;
    // A read without a value delivers the configured device unchanged.
    if (info.value) Enrich(copy, *info.value);
    slot->Deliver(copy);
    return {};
  };
  queue_->EnqueueTask(std::move(task));
  return slot;
}

Result<AccessControlDevice> AccessControlDeviceServiceImpl::AwaitInfo(InfoSlot& slot, const std::string& device_id) {
  std::unique_lock lock(slot.mu);
  // On timeout, abandoned is set under the same lock, so a later Deliver is dropped and a task not
  // yet started leaves the device alone.
  if (!slot.cv.wait_for(lock, Timing().device_info_wait, [&] { return slot.outcome.has_value(); })) {
    slot.abandoned = true;
    return Fail(Errorf("timeout waiting for device {} info in queue", device_id));
  }
  // Returns a copy of the outcome, whether error or device.
  return *slot.outcome;
}

Result<AccessControlDevice> AccessControlDeviceServiceImpl::GetDeviceInfo(const std::string& response_topic,
                                                                          const std::string& transaction_id,
                                                                          const std::string& device_id) {
  auto cfg = GetAppConfig();
  if (!cfg) {
    Answer(response_topic, transaction_id, false, fmt::format("Failed to load app config: {}", cfg.error()));
    return Fail(Wrap("failed to get app config", cfg.error()));
  }
  const AccessControlDevice* device = FindDevice(*cfg, device_id);
  auto fail = [&](Error e) -> Result<AccessControlDevice> {
    Answer(response_topic, transaction_id, false, e.message());
    return Fail(std::move(e));
  };
  // Each failure from here on both answers the requester and returns the error.
  if (!device) return fail(Errorf("device ID {} not found in gateway config", device_id));
  // The reachability pre-check runs only when an adapter can be built; otherwise the queued read
  // decides.
  if (auto adapter = hooks_.device_adapter(*device)) {
    HealthStatus health = (*adapter)->HealthCheck(Timing().device_probe_timeout);
    // An OFFLINE device fails at once, with no task queued.
    if (health.status == "OFFLINE") return fail(Error(OfflineText(*device, health.message)));
  }
  auto slot = StartInfoRead(*device);
  auto info = AwaitInfo(*slot, device_id);
  if (!info) return fail(info.error());
  std::string message = "Successfully retrieved device info";
  // Without a response adapter, the link counts as not TLS.
  OrderedJson data = InfoAnswer(*info, responses_ && responses_->LinkIsTls(), message);
  Answer(response_topic, transaction_id, true, message, data);
  return info;
}

Result<std::vector<AccessControlDevice>> AccessControlDeviceServiceImpl::FetchAllDevicesInfo() {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  // No devices gives an empty list, so SyncAccessControlDevices keeps its stored answer.
  if (cfg->Devices.empty()) return std::vector<AccessControlDevice>{};
  Logf("[DEVICE-INFO] Fetching hardware info for {} configured devices...", cfg->Devices.size());

  // The pre-check of every device at once, then every read queued before any wait, so
  // the waits overlap and no thread waits per device.
  Duration timeout = Timing().device_probe_timeout;
  std::vector<HealthProbe> probes;
  std::vector<bool> has_adapter;
  for (const auto& d : cfg->Devices) {
    auto adapter = hooks_.device_adapter(d);
    has_adapter.push_back(adapter.has_value());
    // Without a direct adapter there is no pre-check: the queue decides.
    probes.push_back(adapter ? MakeHealthProbe(std::move(adapter), timeout)
                             : HealthProbe{HealthStatus{"ONLINE", ""}, std::nullopt, nullptr});
  }
  // health has one entry per device, in config order.
  auto health = RunHealthProbes(std::move(probes), timeout);

  // These pointers point into cfg->Devices, which lives until the function returns.
  std::vector<std::pair<const AccessControlDevice*, std::shared_ptr<InfoSlot>>> reads;
  for (size_t i = 0; i < cfg->Devices.size(); ++i) {
    const auto& d = cfg->Devices[i];
    // Offline devices are logged and get no read.
    if (health[i].status == "OFFLINE") {
      Logf("[DEVICE-INFO] Fetch info failed for device {}: {}", d.ID, OfflineText(d, health[i].message));
      continue;
    }
    reads.emplace_back(&d, StartInfoRead(d));
  }
  std::unordered_map<std::string, AccessControlDevice> kept;
  for (auto& [device, slot] : reads) {
    // The waits run in order; a later wait returns at once if its read has already delivered.
    auto info = AwaitInfo(*slot, device->ID);
    if (!info) {
      Logf("[DEVICE-INFO] Fetch info failed for device {}: {}", device->ID, info.error());
      continue;
    }
    // Duplicate IDs keep the first outcome.
    kept.emplace(device->ID, std::move(*info));
  }

  bool changed = false;
  auto saved = ChangeAppConfig([&](AppConfig& fresh) -> Result<void> {
    for (auto& d : fresh.Devices) {
      auto it = kept.find(d.ID);
      // Values read from another address belong to another device.
      if (it == kept.end() || !SameEndpoint(d, it->second)) continue;
      // Enrich sits before the ||, so it runs for every matching device even once changed is true.
      changed = Enrich(d, it->second) || changed;
    }
    // No change is reported as a failed change step, so it fails before any save and takes the
    // fallback path below.
    if (!changed) return Fail("unchanged");
    return {};
  });
  if (saved.result) {
    LogLine("[DEVICE-INFO] Successfully batch updated enriched device info in config.json");
    // The saved list is the one returned.
    return saved.result->Devices;
  }
  // Only a save failure warns; an unchanged list is not an error.
  if (saved.failed == ConfigChange::Step::kSave)
    Logf("[DEVICE-INFO] Warning: failed to save batch enriched devices to config.json: {}", saved.result.error());
  // If the config was unreadable at change time, the snapshot taken at the start is returned.
  if (saved.failed == ConfigChange::Step::kRead) return cfg->Devices;
  // Otherwise the current list is read again, falling back to the snapshot if that read fails.
  if (auto fresh = GetAppConfig()) return fresh->Devices;
  return cfg->Devices;
}

RawOutcome AccessControlDeviceServiceImpl::RunLoggedIn(
    const std::string& device_id, const std::function<RawOutcome(DeviceAdapter&, const AccessControlDevice&)>& work) {
  // The steps run in order: find the device, build the adapter, probe, log in, work, log out. Any
  // failure before the work returns early.
  auto cfg = GetAppConfig();
  if (!cfg) return RawFailure(Wrap("failed to get app config", cfg.error()));
  const AccessControlDevice* device = FindDevice(*cfg, device_id);
  if (!device) return RawFailure(Errorf("device ID {} not found in gateway config", device_id));
  auto adapter = hooks_.device_adapter(*device);
  if (!adapter) return RawFailure(Wrap("failed to create device adapter", adapter.error()));
  HealthStatus health = (*adapter)->HealthCheck(Timing().device_probe_timeout);
  if (health.status == "OFFLINE") return RawFailure(Error(OfflineText(*device, health.message)));
  if (auto login = (*adapter)->Login(); !login) return RawFailure(Wrap("failed to login to device", login.error()));
  // Logout follows the work whatever its outcome, and its result is ignored; a failed login above
  // returns before any logout.
  RawOutcome out = work(**adapter, *device);
  (void)(*adapter)->Logout();
  return out;
}

RawOutcome AccessControlDeviceServiceImpl::ClearAllPersonsFromDevice(const std::string& device_id) {
  return RunLoggedIn(device_id, [&](DeviceAdapter& adapter, const AccessControlDevice& d) {
    RawOutcome out = adapter.ClearAllPersons();
    // The error is wrapped with the device ID, and the raw response is kept.
    if (!out)
      return RawFailure(WrapText(*out.error, "failed to clear all persons on device {}: {}", d.ID, out.error->message()),
                        out.raw);
    Logf("[DEVICE-CLEAR] Successfully cleared all persons on device {} ({})", d.ID, d.Model);
    return out;
  });
}

RawOutcome AccessControlDeviceServiceImpl::SyncDeviceNTP(const std::string& device_id, const std::string& ntp_server) {
  return RunLoggedIn(device_id, [&](DeviceAdapter& adapter, const AccessControlDevice& d) {
    RawOutcome out = adapter.SyncNTP(ntp_server);
    if (!out)
      return RawFailure(WrapText(*out.error, "failed to sync NTP on device {}: {}", d.ID, out.error->message()),
                        out.raw);
    Logf("[DEVICE-NTP] Successfully synced NTP ({}) on device {} ({})", ntp_server, d.ID, d.Model);
    return out;
  });
}

Outcome<SyncAllNTPReport> AccessControlDeviceServiceImpl::SyncAllDevicesNTP(const std::string& ntp_server) {
  auto cfg = GetAppConfig();
  if (!cfg) return Outcome<SyncAllNTPReport>::Failure(Wrap("failed to get app config", cfg.error()));
  SyncAllNTPReport report;
  report.TotalDevices = static_cast<int64_t>(cfg->Devices.size());
  report.NTPServer = ntp_server;
  // No devices gives success with every count at zero.
  if (cfg->Devices.empty()) return Outcome<SyncAllNTPReport>::Success(std::move(report));

  std::mutex mu;
  // Workers call this concurrently, so counts and Details are guarded by mu; Details ends up in
  // recording order, not config order.
  auto record = [&](DeviceNTPSyncDetail detail) {
    std::lock_guard lock(mu);
    ++(detail.Success ? report.SuccessCount : report.FailedCount);
    report.Details.push_back(std::move(detail));
  };

  // Every device's reachability at once; the logged-in steps on a bounded set of workers.
  Duration timeout = Timing().device_probe_timeout;
  // Indexed like the device list; an entry stays null where no adapter could be built.
  std::vector<std::unique_ptr<DeviceAdapter>> adapters(cfg->Devices.size());
  std::vector<HealthProbe> probes;
  for (size_t i = 0; i < cfg->Devices.size(); ++i) {
    auto adapter = hooks_.device_adapter(cfg->Devices[i]);
    if (!adapter) {
      // A placeholder probe keeps probe and device indices aligned; its result is ignored, because
      // devices without an adapter are skipped below.
      probes.push_back({HealthStatus{"OFFLINE", ""}, std::nullopt, nullptr});
      const auto& d = cfg->Devices[i];
      record({d.ID, d.Name, d.Model, false, fmt::format("Failed to create adapter: {}", adapter.error()), ""});
      continue;
    }
    adapters[i] = std::move(*adapter);
    DeviceAdapter* raw = adapters[i].get();
    // A probe by target when the adapter offers one, else a callback running its own HealthCheck;
    // the raw pointer stays valid because adapters outlives the probes.
    if (auto target = raw->HealthTarget())
      probes.push_back({std::nullopt, std::move(target), nullptr});
    else
      probes.push_back({std::nullopt, std::nullopt, [raw, timeout] { return raw->HealthCheck(timeout); }});
  }
  auto health = RunHealthProbes(std::move(probes), timeout);

  std::vector<size_t> online;
  for (size_t i = 0; i < cfg->Devices.size(); ++i) {
    if (!adapters[i]) continue;
    const auto& d = cfg->Devices[i];
    if (health[i].status == "OFFLINE")
      record({d.ID, d.Name, d.Model, false, fmt::format("Device is offline/unreachable: {}", health[i].message), ""});
    else
      online.push_back(i);
  }
  std::atomic<size_t> next{0};
  {
    // The jthreads join when this block ends, so the report is complete before it is logged and
    // returned.
    std::vector<std::jthread> workers;
    // The workers are capped: 40 online devices get 16 workers, 3 get 3, and none get none.
    for (size_t w = 0; w < std::min(kDirectWorkers, online.size()); ++w)
      workers.emplace_back([&] {
        // The shared counter hands each online index to exactly one worker; a worker stops once
        // the counter passes the list.
        for (size_t k; (k = next.fetch_add(1)) < online.size();) {
          size_t i = online[k];
          const auto& d = cfg->Devices[i];
          DeviceAdapter& adapter = *adapters[i];
          // A failed login is recorded with no logout.
          if (auto login = adapter.Login(); !login) {
            record({d.ID, d.Name, d.Model, false, fmt::format("Login failed: {}", login.error()), ""});
            continue;
          }
          // Logout follows the sync whatever its result.
          RawOutcome out = adapter.SyncNTP(ntp_server);
          (void)adapter.Logout();
          if (!out)
            record({d.ID, d.Name, d.Model, false, fmt::format("Sync NTP failed: {}", *out.error), out.raw});
          else
            record({d.ID, d.Name, d.Model, true, "NTP synchronized successfully", out.raw});
        }
      });
  }
  Logf("[DEVICE-NTP] Completed SyncAllDevicesNTP: {}/{} succeeded (NTP Server: {})", report.SuccessCount,
       report.TotalDevices, ntp_server);
  return Outcome<SyncAllNTPReport>::Success(std::move(report));
}

Result<APITestReport> AccessControlDeviceServiceImpl::TestDeviceAPI(const std::string& device_id) {
  // Both diagnostic calls hand off to diagnostics_, and a null pointer gives an error instead.
  if (!diagnostics_) return Fail("diagnostics service is not initialized");
  return diagnostics_->TestDeviceAPI(device_id);
}

Outcome<FunctionExecuteResult> AccessControlDeviceServiceImpl::ExecuteDeviceFunction(
    const std::string& device_id, const std::string& function, const std::map<std::string, Json>& params) {
  if (!diagnostics_) return Outcome<FunctionExecuteResult>::Failure(Error("diagnostics service is not initialized"));
  return diagnostics_->ExecuteDeviceFunction(device_id, function, params);
}

}  // namespace norvane
