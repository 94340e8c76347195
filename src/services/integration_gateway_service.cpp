/*
 * Carries out the gateway's own commands and reports the liveness of its devices and servers. Each
 * configuration command passes an edit to ChangeAppConfig, which reports whether reading or saving
 * failed and otherwise returns the saved configuration. Commands that have a response topic answer
 * on it, and a changed gateway ID is subscribed on the current broker connection. Liveness probes
 * every configured device and server in one batch, records the outcome in the status model, and
 * sends it as a broker keep-alive or an HTTP heartbeat, repeated by a single background loop. A
 * restart answers first and then signals the process from a detached thread.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>

#include "core/config_store.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "core/text.h"
#include "core/timing.h"
#include "hardware/device_helpers.h"
#include "services/config_change.h"
#include "services/health_probe.h"
#include "services/status_model.h"
#include "services/integration_gateway_service_impl.h"

namespace norvane {

namespace {

const char* const kDefaultGatewayName = "Norvane Gateway";
const char* const kGatewayVersion = "1.0.0";

// Decodes one UTF-8 code point at s[i]; -1 for an invalid sequence.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte gives the number of continuation bytes: 110xxxxx one, 1110xxxx two, 11110xxx
  // three. A stray continuation byte (10xxxxxx) or a byte of 0xF8 and above is invalid.
  int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  // A sequence cut off at the end of the view is invalid, so nothing past the view is read.
  if (extra < 0 || i + extra > s.size()) return -1;
  // 0x3F >> extra keeps the lead byte's payload bits: 5, 4 or 3 of them. E.g. C3 A9: 0xC3 & 0x1F =
  // 3, then (3 << 6) | 0x29 = 0xE9.
  int32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    auto n = static_cast<unsigned char>(s[i++]);
    if ((n & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (n & 0x3F);
  }
  return cp;
}

bool IsSpaceOrControl(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;  // C0, DEL, C1, NBSP
  switch (cp) {
    case ' ': case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // U+2000 to U+200B covers the typographic spaces up to the zero-width space.
      return cp >= 0x2000 && cp <= 0x200B;
  }
}

// Waits on a private condition whose predicate is never true, so only a stop request or the
// deadline can end it. The result is true when the deadline passed without a stop.
bool SleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point when) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_until(lock, stop, when, [] { return false; }) && !stop.stop_requested();
}

// Unpairing forgets the tenant and everything configured for it.
Result<void> ForgetPairing(AppConfig& cfg) {
  // The gateway ID, name and IP address are kept, and this edit never fails.
  cfg.TenantID.clear();
  cfg.Servers.clear();
  cfg.Devices.clear();
  return {};
}

OrderedJson StatusData(const AppConfig& cfg, const std::string& status) {
  return ToJson(IntegrationGatewayStatus{cfg.GatewayName, cfg.GatewayID, status});
}

Result<std::unique_ptr<DeviceAdapter>> DefaultDeviceAdapter(const AccessControlDevice& d) {
  return NewDeviceAdapter(std::make_shared<AccessControlDevice>(d));
}

// Only exactly "OFFLINE" is unreachable.
void RecordLivenessStatus(const LivenessReport& report) {
  StatusHook([&](StatusModel& model) {
    std::vector<ProbeOutcome> outcomes;
    outcomes.reserve(report.devices.size() + report.servers.size());
    for (const auto& d : report.devices) outcomes.push_back({d.DeviceID, false, d.Status != "OFFLINE"});
    for (const auto& s : report.servers) outcomes.push_back({s.ServerID, true, s.Status != "OFFLINE"});
    model.RecordLiveness(outcomes);
  });
}

}  // namespace

// Walks code points, not bytes, so a multi-byte character passes unless it is one of the listed
// spaces, and any invalid UTF-8 fails. An empty value passes because the loop never runs.
Result<void> ValidateExternalIdentifier(std::string_view what, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    int32_t cp = NextCodePoint(value, i);
    bool bad = cp < 0 || IsSpaceOrControl(cp);
    // For an invalid sequence (cp = -1) no case matches, and bad is already true.
    switch (cp) {
      case '/': case '+': case '#': case '?': case '&': case '%': bad = true; break;
      default: break;
    }
    if (bad)
      return Fail(Errorf("invalid {} {}: it must not contain '/', '+', '#', '?', '&', '%', whitespace or "
                         "control characters",
                         what, Quote(value)));
  }
  return {};
}

static Result<std::unique_ptr<ServerAdapter>> BuildServerAdapter(const AccessControlServer& s) {
  std::string host = ResolveDeviceHostAddress(s.Protocol, s.IPAddress, s.Port, s.Model);
  // When no username is configured, the API token is used as the login name.
  return NewServerAdapter(s.Model, host, s.Username.empty() ? s.APIToken : s.Username, s.Password, s.ID);
}

// Fills only the hooks left empty, so a caller can replace one builder and keep the other.
LivenessHooks LivenessHooks::WithDefaults(LivenessHooks h) {
  if (!h.device_adapter) h.device_adapter = DefaultDeviceAdapter;
  if (!h.server_adapter) h.server_adapter = BuildServerAdapter;
  return h;
}

LivenessReport ProbeLiveness(const AppConfig& cfg, Duration timeout, const LivenessHooks& overrides) {
  LivenessHooks hooks = LivenessHooks::WithDefaults(overrides);
  std::vector<HealthProbe> probes;
  probes.reserve(cfg.Devices.size() + cfg.Servers.size());
  for (const auto& d : cfg.Devices) probes.push_back(MakeHealthProbe(hooks.device_adapter(d), timeout));
  for (const auto& s : cfg.Servers) probes.push_back(MakeHealthProbe(hooks.server_adapter(s), timeout));
  // Devices and servers in one batch: the whole report takes one probe time-out.
  auto health = RunHealthProbes(std::move(probes), timeout);

  LivenessReport report;
  report.devices.reserve(cfg.Devices.size());
  report.servers.reserve(cfg.Servers.size());
  // The probes were pushed devices first, then servers, in configuration order, so k walks both.
  // E.g. 2 devices and 1 server: health[0] and health[1] are the devices, health[2] is the server.
  size_t k = 0;
  for (const auto& d : cfg.Devices) report.devices.push_back({d.ID, d.IPAddress, health[k++].status});
  for (const auto& s : cfg.Servers) report.servers.push_back({s.ID, s.IPAddress, health[k++].status});
  return report;
}

IntegrationGatewayServiceImpl::IntegrationGatewayServiceImpl(std::shared_ptr<IntegrationGatewayAdapter> adapter,
                                                             std::shared_ptr<TransactionResponseAdapter> responses,
                                                             IntegrationGatewayOptions options)
    : adapter_(std::move(adapter)), responses_(std::move(responses)), options_(std::move(options)) {
  // The default sends SIGTERM to this process so the main thread's wait starts the graceful
  // shutdown. If the signal cannot be sent, the process exits at once.
  if (!options_.terminate)
    options_.terminate = [] {
      if (::kill(::getpid(), SIGTERM) != 0) std::_Exit(0);
    };
}

// The loop thread calls this object's methods, so it is stopped and joined before the members go.
IntegrationGatewayServiceImpl::~IntegrationGatewayServiceImpl() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

void IntegrationGatewayServiceImpl::Answer(const std::string& topic, const std::string& tx, bool success,
                                           const std::string& message, const OrderedJson& data) const {
  AnswerIfAsked(responses_.get(), topic, tx, success, message, data);
}

// When the change succeeded, returns success and leaves the answer to the caller. Otherwise it
// answers the requester and returns the error; a read failure is named apart from the caller's
// save message.
Result<void> IntegrationGatewayServiceImpl::AnswerFailedChange(const ConfigChange& change, const std::string& topic,
                                                              const std::string& tx, const char* save_error) const {
  if (change.result) return {};
  const bool read = change.failed == ConfigChange::Step::kRead;
  Answer(topic, tx, false, read ? "failed to get app config" : "failed to save app config");
  return Fail(Wrap(read ? "failed to get app config" : save_error, change.result.error()));
}

// Only adds a subscription, routed to the command callback. It does not touch the subscription of
// the previous ID.
void IntegrationGatewayServiceImpl::SubscribeGatewayTopics(const std::string& gateway_id) const {
  auto client = CurrentClient(options_.link);
  if (!client || gateway_id.empty()) return;  // the next connection subscribes it
  if (auto r = client->Subscribe({{gateway_id + "/#", 1}}, options_.command_callback); !r)
    Logf("[GATEWAY-UPDATE] Warning: failed to subscribe to {}/#: {}", gateway_id, r.error());
  else
    Logf("[GATEWAY-UPDATE] Subscribed to {}/#", gateway_id);
}

// device_service_ is read with lock() during a sync, so it is held weakly and this service does
// not keep the device service alive. A sync after it is gone skips the device refresh.
void IntegrationGatewayServiceImpl::SetDeviceService(std::shared_ptr<AccessControlDeviceService> device_service) {
  std::lock_guard lock(mu_);
  device_service_ = device_service;
}

// The discoverable announcement carries an empty status.
Result<void> IntegrationGatewayServiceImpl::SendIntegrationGatewayDiscoverable(const Uuid& tenant_id) {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  return adapter_->PublishIntegrationGatewayDiscoverable(tenant_id,
                                                         IntegrationGatewayStatus{cfg->GatewayName, cfg->GatewayID, ""});
}

Result<void> IntegrationGatewayServiceImpl::UpdateIntegrationGatewayConfigs(const Uuid& tenant_id,
                                                                            const std::string& response_topic,
                                                                            const IntegrationGatewayData& data) {
  // Identifiers become topic filters and URL parts: refuse before anything changes.
  for (auto [what, value] : {std::pair<const char*, const std::string*>{"gateway ID", &data.GatewayID},
                             {"tenant ID", &data.TenantID}}) {
    // Empty identifiers pass the check; below, an empty value means "leave unchanged".
    if (auto ok = ValidateExternalIdentifier(what, *value); !ok) {
      Answer(response_topic, "", false, ok.error().message());
      return Fail(ok.error());
    }
  }

  std::string previous_id;
  auto change = ChangeAppConfig([&](AppConfig& cfg) -> Result<void> {
    previous_id = cfg.GatewayID;
    if (!data.GatewayID.empty()) cfg.GatewayID = data.GatewayID;
    // Tenant precedence: the payload's TenantID first. If that is empty, the command's tenant is
    // used unless it is a default-constructed Uuid. Otherwise the stored tenant stays.
    if (!data.TenantID.empty()) {
      cfg.TenantID = data.TenantID;
    } else if (tenant_id != Uuid{}) {
      cfg.TenantID = tenant_id.ToString();
    }
    if (!data.Name.empty()) cfg.GatewayName = data.Name;
    if (!data.IPAddress.empty()) cfg.IPAddress = data.IPAddress;
    return {};
  });
  // A read failure returns without an answer, unlike a save failure below.
  if (change.failed == ConfigChange::Step::kRead)
    return Fail(Wrap("failed to get app config", change.result.error()));
  if (!change.result) {
    Answer(response_topic, "", false, "failed to save app config");
    return Fail(Wrap("failed to save app config", change.result.error()));
  }
  if (!data.Name.empty()) Logf("[GATEWAY-UPDATE] Updated Gateway Name to '{}'", data.Name);
  if (!data.IPAddress.empty()) Logf("[GATEWAY-UPDATE] Updated Gateway IPAddress to '{}'", data.IPAddress);
  // Subscribes only when the stored ID actually changed, so sending the same ID again adds
  // nothing.
  if (change.result->GatewayID != previous_id) SubscribeGatewayTopics(change.result->GatewayID);
  Answer(response_topic, "", true, "success", StatusData(*change.result, "SUCCESS"));
  return {};
}

Result<void> IntegrationGatewayServiceImpl::RemoveIntegrationGatewayConfigs(const std::string& response_topic,
                                                                            const std::string& transaction_id) {
  auto change = ChangeAppConfig(ForgetPairing);
  if (auto ok = AnswerFailedChange(change, response_topic, transaction_id, "failed to save app config"); !ok)
    return ok;
  Answer(response_topic, transaction_id, true, "success", StatusData(*change.result, "SUCCESS"));
  return {};
}

Result<void> IntegrationGatewayServiceImpl::SyncIntegrationGatewayConfigs(const std::string& response_topic,
                                                                          const std::string& transaction_id,
                                                                          const std::optional<GatewaySyncData>& data) {
  // With no payload, the configuration is read and saved unchanged. A list absent from the payload
  // keeps its stored value, while a present empty list clears it.
  auto change = ChangeAppConfig([&](AppConfig& cfg) -> Result<void> {
    if (!data) return {};
    if (data->ServerDataList) cfg.Servers = *data->ServerDataList;
    if (data->DeviceDataList) cfg.Devices = *data->DeviceDataList;
    return {};
  });
  if (auto ok = AnswerFailedChange(change, response_topic, transaction_id,
                                   "failed to save app config during gateway sync");
      !ok)
    return ok;
  if (data) {
    if (data->ServerDataList)
      Logf("[GATEWAY-SYNC] Updated {} servers from unified sync payload", data->ServerDataList->size());
    if (data->DeviceDataList)
      Logf("[GATEWAY-SYNC] Updated {} devices from unified sync payload", data->DeviceDataList->size());
    std::shared_ptr<AccessControlDeviceService> devices;
    {
      std::lock_guard lock(mu_);
      devices = device_service_.lock();
    }
    // Device callbacks are refreshed only for a non-empty device list and only while the device
    // service still exists. Their failures are ignored.
    if (!change.result->Devices.empty() && devices) {
      Logf("[GATEWAY-SYNC] Registering callbacks and fetching info for {} devices...", change.result->Devices.size());
      (void)devices->SetAllDevicesCallback();
      (void)devices->FetchAllDevicesInfo();
    }
  }
  Answer(response_topic, transaction_id, true, "success", StatusData(*change.result, "SUCCESS"));
  (void)SendKeepAlive();
  return {};
}

// If the configuration cannot be read, the report is empty, nothing is recorded in the status
// model, and callers still send that empty report.
LivenessReport IntegrationGatewayServiceImpl::Probe() const {
  auto cfg = GetAppConfig();
  if (!cfg) {
    Logf("[KeepAlive] Failed to get app config: {}", cfg.error());
    return {};
  }
  LivenessReport report = ProbeLiveness(*cfg, Timing().device_probe_timeout, options_.liveness);
  RecordLivenessStatus(report);
  return report;
}

Result<void> IntegrationGatewayServiceImpl::SendKeepAlive() {
  LivenessReport report = Probe();
  KeepAliveSchema body{std::move(report.servers), std::move(report.devices), Time::Now()};
  if (auto r = adapter_->PublishKeepAlive(body); !r) {
    Logf("failed to send keep-alive: {}", r.error());
    StatusHook([&](StatusModel& model) { model.RecordError("keep-alive", "failed to send keep-alive: " + r.error().message()); });
    return r;
  }
  return {};
}

void IntegrationGatewayServiceImpl::SendHTTPHeartbeat(std::stop_token ctx) {
  LivenessReport report = Probe();
  HeartbeatRequest body{std::move(report.servers), std::move(report.devices), Time::Now()};
  if (auto r = adapter_->SendHeartbeatHTTP(ctx, body); !r) {
    Logf("[HEARTBEAT-HTTP] Error sending heartbeat: {}", r.error());
    StatusHook([&](StatusModel& model) { model.RecordError("heartbeat", "failed to send heartbeat: " + r.error().message()); });
  }
}

Result<void> IntegrationGatewayServiceImpl::StartKeepAliveLoop(std::stop_token ctx, Duration interval) {
  return StartLoop(LoopKind::kKeepAlive, std::move(ctx), interval);
}

Result<void> IntegrationGatewayServiceImpl::StartHTTPHeartbeatLoop(std::stop_token ctx, Duration interval) {
  return StartLoop(LoopKind::kHeartbeat, std::move(ctx), interval);
}

// One loop per service, of either kind. While one runs, a second start returns success and does
// nothing. An interval of zero or less becomes 60 s.
Result<void> IntegrationGatewayServiceImpl::StartLoop(LoopKind kind, std::stop_token ctx, Duration interval) {
  std::lock_guard lock(mu_);
  if (is_keep_alive_running_) return {};
  is_keep_alive_running_ = true;
  if (interval <= Duration::zero()) interval = 60s;
  // Move-assigning a std::jthread requests stop on the thread it replaces and joins it, so a
  // finished earlier loop is reaped here.
  loop_ = std::jthread([this, kind, ctx, interval](std::stop_token own) {
    // Ends with the caller's context or with this service.
    std::stop_source both;
    std::stop_callback on_ctx(ctx, [&] { both.request_stop(); });
    std::stop_callback on_own(own, [&] { both.request_stop(); });
    std::stop_token stop = both.get_token();
    bool heartbeat = kind == LoopKind::kHeartbeat;

    if (heartbeat)
      Logf("[HEARTBEAT-HTTP] Heartbeat loop started (Interval: {})", FormatDuration(interval));
    else
      Logf("KeepAlive loop started (Interval: {})", FormatDuration(interval));
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      if (heartbeat)
        SendHTTPHeartbeat(stop);
      else
        (void)SendKeepAlive();
      // A ticker: a pass longer than the interval is followed by the next one at once.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      auto now = std::chrono::steady_clock::now();
      // E.g. interval 60 s and a pass that took 90 s: next is 30 s in the past, so it is moved to
      // now and the next pass starts at once. Later ticks count from there.
      if (next < now) next = now;
      // A stop during the wait ends the loop without another pass.
      if (!SleepUntil(stop, next)) break;
    }
    {
      // Cleared under the lock so a later StartLoop can start a new loop.
      std::lock_guard done(mu_);
      is_keep_alive_running_ = false;
    }
    LogLine(heartbeat ? "[HEARTBEAT-HTTP] Heartbeat loop stopped" : "KeepAlive loop stopped");
  });
  return {};
}

Result<GatewayActivationData> IntegrationGatewayServiceImpl::ActivateGateway(std::stop_token ctx,
                                                                             const std::string& core_base_url,
                                                                             const std::string& pairing_code,
                                                                             const std::string& gateway_name) {
  AppConfig current;
  if (auto cfg = GetAppConfig()) current = *cfg;
  // Name precedence: the argument, then the stored name, then the default. If the configuration
  // cannot be read, current stays empty and the IP address is sent empty.
  ActivateGatewayRequest request{pairing_code,
                                 !gateway_name.empty()          ? gateway_name
                                 : !current.GatewayName.empty() ? current.GatewayName
                                                                : kDefaultGatewayName,
                                 current.IPAddress, kGatewayVersion};
  auto answer = adapter_->ActivateGateway(ctx, core_base_url, request);
  if (!answer) return Fail(Wrap("activation error", answer.error()));
  // Checked before anything is saved; empty identifiers pass and leave the stored values.
  for (auto [what, value] : {std::pair<const char*, const std::string*>{"gateway ID", &answer->GatewayID},
                             {"tenant ID", &answer->TenantID}})
    if (auto ok = ValidateExternalIdentifier(what, *value); !ok) return Fail(Wrap("activation error", ok.error()));

  std::string previous_id;
  // A configuration that cannot be read is never replaced by an empty one.
  auto change = ChangeAppConfig([&](AppConfig& cfg) -> Result<void> {
    previous_id = cfg.GatewayID;
    if (!answer->GatewayID.empty()) cfg.GatewayID = answer->GatewayID;
    if (!answer->TenantID.empty()) cfg.TenantID = answer->TenantID;
    if (!answer->Name.empty()) cfg.GatewayName = answer->Name;
    return {};
  });
  if (change.failed == ConfigChange::Step::kRead)
    return Fail(Wrap("failed to get app config", change.result.error()));
  if (!change.result) return Fail(Wrap("failed to save activated credentials to config.json", change.result.error()));
  if (change.result->GatewayID != previous_id) SubscribeGatewayTopics(change.result->GatewayID);
  Logf("[ACTIVATION] Gateway successfully activated and paired with Tenant: {} (GatewayID: {})",
       change.result->TenantID, change.result->GatewayID);
  // Returns the core's answer, not the saved configuration.
  return answer;
}

Result<void> IntegrationGatewayServiceImpl::UnpairGateway(std::stop_token ctx) {
  (void)adapter_->UnpairGatewayHTTP(ctx);
  auto change = ChangeAppConfig(ForgetPairing);
  if (change.failed == ConfigChange::Step::kRead)
    return Fail(Wrap("failed to get app config", change.result.error()));
  if (!change.result) return Fail(Wrap("failed to save config.json", change.result.error()));
  LogLine("[UNPAIR] Gateway has been successfully unpaired and credentials cleared");
  return {};
}

Result<void> IntegrationGatewayServiceImpl::RestartGateway(const std::string& response_topic,
                                                           const std::string& transaction_id) {
  auto cfg = GetAppConfig();
  if (!cfg) {
    Answer(response_topic, transaction_id, false, "failed to get app config");
    return Fail(Wrap("failed to get app config", cfg.error()));
  }
  // Answers before the delay, so the reply is sent while the connection is still up.
  Answer(response_topic, transaction_id, true, "Gateway is restarting", StatusData(*cfg, "RESTARTING"));
  Logf("[RESTART] Gateway restart scheduled via MQTT (TX: {}). Exiting process in 2 seconds...", transaction_id);
  // A thread of its own: the signal reaches the main thread's wait, which shuts down as for
  // an operator's SIGTERM.
  std::thread([delay = Timing().restart_delay, terminate = options_.terminate] {
    std::this_thread::sleep_for(delay);
    LogLine("[RESTART] Sending SIGTERM to initiate graceful shutdown...");
    FlushLog();  // the process may end before the log writer's next write
    terminate();
  }).detach();
  return {};
}

}  // namespace norvane
