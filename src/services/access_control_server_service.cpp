/*
 * Implements the server service: it keeps the server list in config.json, answers core requests on
 * their response topic, probes servers, imports a server's devices and registers server callbacks.
 * Each config write goes through ChangeConfig, a single read-modify-save. Answers go through
 * Answer, which passes the response adapter to AnswerIfAsked. gateway_ can be replaced at runtime
 * by SetIntegrationGatewayService, so it is only read or written under gateway_mu_. Diagnostics
 * calls forward to diagnostics_, which the constructor fills with a DiagnosticsServiceImpl when
 * none is given.
 */
#include "services/access_control_server_service_impl.h"

#include "core/config_store.h"
#include "core/log.h"
#include "services/config_change.h"
#include "services/diagnostics.h"
#include "services/health_probe.h"
#include "services/secret_fields.h"
#include "services/integration_gateway_service.h"
#include "services/server_devices.h"
#include "services/status_model.h"

namespace norvane {

namespace {

// Used both as each probe's own timeout and as the timeout of the whole probe batch.
constexpr Duration kServerProbeTimeout = 1500ms;

// One read-modify-save; a failed read and a failed save are told apart.
Result<AppConfig> ChangeConfig(const std::function<void(AppConfig&)>& change, const std::string& save_prefix) {
  // The change lambda never fails, so any error comes from the read or the save; r.failed says
  // which of the two steps failed, and that picks the error prefix.
  ConfigChange r = ChangeAppConfig([&](AppConfig& cfg) -> Result<void> {
    change(cfg);
    return {};
  });
  // A failed read always gets the prefix "failed to get app config"; a failed save gets the
  // caller's save_prefix. On success the saved config is returned.
  if (!r.result)
    return Fail(Wrap(r.failed == ConfigChange::Step::kRead ? "failed to get app config" : save_prefix,
                     r.result.error()));
  return r.result;
}

// Builds the answer payload from the config's devices that are bound to server_id; devices without
// a server id are skipped. Defaults for an empty Status or Type are set on the copy only, and
// config.json is not changed. With 5 devices of which 3 have AccessControlServerID "s1", the
// result for "s1" has totalDevices 3.
OrderedJson ServerDevicesData(const std::string& server_id, const AppConfig& cfg) {
  std::vector<AccessControlDevice> devices;
  for (const auto& d : cfg.Devices) {
    if (!d.AccessControlServerID || *d.AccessControlServerID != server_id) continue;
    AccessControlDevice copy = d;
    if (copy.Status.empty()) copy.Status = "ONLINE";
    if (copy.Type.empty()) copy.Type = "FACE_RECOGNITION";
    devices.push_back(std::move(copy));
  }
  OrderedJson data = OrderedJson::object();
  data["serverId"] = server_id;
  data["totalDevices"] = devices.size();
  data["devices"] = ToJson(devices);
  return data;
}

}  // namespace

AccessControlServerServiceImpl::AccessControlServerServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses,
                                                               std::shared_ptr<AccessControlServerAdapter> core,
                                                               std::shared_ptr<IntegrationGatewayService> gateway,
                                                               std::shared_ptr<DiagnosticsService> diagnostics)
    : responses_(std::move(responses)),
      core_(std::move(core)),
      diagnostics_(diagnostics ? std::move(diagnostics) : std::make_shared<DiagnosticsServiceImpl>()),
      gateway_(std::move(gateway)) {}

void AccessControlServerServiceImpl::SetIntegrationGatewayService(std::shared_ptr<IntegrationGatewayService> gateway) {
  // The lock lets this swap happen while SyncAccessControlServers is copying the pointer.
  std::lock_guard lock(gateway_mu_);
  gateway_ = std::move(gateway);
}

void AccessControlServerServiceImpl::Answer(const std::string& topic, const std::string& transaction_id, bool success,
                                            const std::string& message, const OrderedJson& data) const {
  AnswerIfAsked(responses_.get(), topic, transaction_id, success, message, data);
}

Result<void> AccessControlServerServiceImpl::SyncAccessControlServers(const std::string& response_topic,
                                                                      const std::string& transaction_id,
                                                                      const AccessControlServersData& data) {
  // The whole list is replaced by the pushed one, so an empty ServerDataList clears all configured
  // servers.
  auto saved =
      ChangeConfig([&](AppConfig& cfg) { cfg.Servers = data.ServerDataList; }, "failed to save app config");
  // When the save fails, no answer is sent and only the error is returned.
  if (!saved) return Fail(saved.error());
  Logf("[ServerService] Successfully synced {} access control servers", data.ServerDataList.size());
  Answer(response_topic, transaction_id, true, fmt::format("Successfully synced {} servers", data.ServerDataList.size()),
         ToJson(data.ServerDataList));
  std::shared_ptr<IntegrationGatewayService> gateway;
  {
    // The pointer is copied under the lock so the keep-alive runs without holding gateway_mu_. Its
    // result is ignored.
    std::lock_guard lock(gateway_mu_);
    gateway = gateway_;
  }
  if (gateway) (void)gateway->SendKeepAlive();
  return {};
}

Result<void> AccessControlServerServiceImpl::SyncServersFromCloud(std::stop_token ctx) {
  if (!core_) return Fail("access control server adapter is not initialized");
  // Fetch first and replace afterwards, so a failed fetch leaves the stored servers untouched.
  auto fetched = core_->FetchServersHTTP(ctx);
  if (!fetched) return Fail(Wrap("failed to fetch servers from cloud", fetched.error()));
  auto saved = ChangeConfig([&](AppConfig& cfg) { cfg.Servers = *fetched; },
                            "failed to save synced servers to config.json");
  if (!saved) return Fail(saved.error());
  Logf("[ServerService] Successfully synced {} servers from cloud", fetched->size());
  return {};
}

void AccessControlServerServiceImpl::CheckAccessControlServerStatus(const std::string& response_topic,
                                                                    const std::string& transaction_id) {
  auto cfg = GetAppConfig();
  // A failed config read is only logged, and the requester gets no answer.
  if (!cfg) {
    Logf("[ServerService] Failed to get app config: {}", cfg.error().message());
    return;
  }
  // All servers at once: TCP probes in one batch, no thread per server.
  std::vector<HealthProbe> probes;
  probes.reserve(cfg->Servers.size());
  // probes are built in the order of cfg->Servers. The loop below reads health[i] for server i, so
  // it relies on RunHealthProbes returning one status per probe, in the same order.
  for (const auto& s : cfg->Servers) probes.push_back(MakeHealthProbe(BuildServerAdapter(s), kServerProbeTimeout));
  std::vector<HealthStatus> health = RunHealthProbes(std::move(probes), kServerProbeTimeout);

  std::vector<DeviceStatusResult> results;
  results.reserve(cfg->Servers.size());
  for (size_t i = 0; i < cfg->Servers.size(); ++i) {
    const AccessControlServer& s = cfg->Servers[i];
    const HealthStatus& h = health[i];
    // Any status other than "ONLINE" is logged as offline. The answer is a success even when every
    // server is offline.
    if (h.status == "ONLINE")
      Logf("[ServerService] Server {} ({}) is online", s.ID, s.IPAddress);
    else
      Logf("[ServerService] Server {} ({}) is offline: {}", s.ID, s.IPAddress, h.message);
    results.push_back(DeviceStatusResult{s.ID, s.IPAddress, h.status, h.message});
  }
  Answer(response_topic, transaction_id, true, "Server status check completed", ToJson(results));
}

Result<AccessControlServer> AccessControlServerServiceImpl::GetServerInfo(const std::string& response_topic,
                                                                          const std::string& transaction_id,
                                                                          const std::string& server_id) {
  auto cfg = GetAppConfig();
  // A failed config read returns an error without sending an answer. An unknown id is both
  // answered as a failure and returned as one.
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  const AccessControlServer* server = FindServer(*cfg, server_id);
  if (!server) {
    Error e = Errorf("server ID {} not found in gateway config", server_id);
    Answer(response_topic, transaction_id, false, e.message());
    return Fail(std::move(e));
  }
  std::string message = "Server info retrieved";
  OrderedJson data = InfoAnswer(*server, responses_ && responses_->LinkIsTls(), message);
  Answer(response_topic, transaction_id, true, message, data);
  return *server;
}

Result<void> AccessControlServerServiceImpl::SyncDevicesFromServer(std::stop_token, const std::string& response_topic,
                                                                   const std::string& transaction_id,
                                                                   const std::string& server_id) {
  auto cfg = GetAppConfig();
  if (!cfg) {
    Answer(response_topic, transaction_id, false, fmt::format("Failed to get app config: {}", cfg.error().message()));
    return Fail(Wrap("failed to get app config", cfg.error()));
  }
  const AccessControlServer* found = FindServer(*cfg, server_id);
  if (!found) {
    Error e = Errorf("server ID {} not found in gateway config", server_id);
    Answer(response_topic, transaction_id, false, e.message());
    return Fail(std::move(e));
  }
  // A copy is taken because cfg may be reassigned after the merge, and that would leave `found`
  // pointing into the old config.
  const AccessControlServer server = *found;

  // A list that cannot be read is a failed import, answered with the devices stored so far.
  auto fail_import = [&](Error e) -> Result<void> {
    Logf("[ServerService] Failed to sync devices for server {}: {}", server.ID, e.message());
    Answer(response_topic, transaction_id, false, e.message(), ServerDevicesData(server.ID, *cfg));
    return Fail(std::move(e));
  };
  auto adapter = BuildServerAdapter(server);
  if (!adapter) return fail_import(Wrap("failed to create server adapter", adapter.error()));
  auto listed = (*adapter)->GetDevices();
  if (!listed.ok()) return fail_import(Wrap(fmt::format("failed to get devices from server {}", server.ID), *listed.error));

  // An empty device list leaves config.json untouched and answers with the stored devices. A
  // failed merge is only logged and the answer is still a success. If the re-read fails, the
  // earlier cfg is used.
  if (!listed.value.empty()) {
    if (auto merged = mergeServerDevicesToConfig(server.ID, listed.value); !merged)
      Logf("[ServerService] Warning: Failed to save merged devices to config.json: {}", merged.error().message());
    if (auto again = GetAppConfig()) cfg = std::move(again);
  }

  OrderedJson data = ServerDevicesData(server.ID, *cfg);
  // The count is read back from the payload, so the message and the data always agree.
  size_t total = data["totalDevices"].get<size_t>();
  Answer(response_topic, transaction_id, true,
         fmt::format("Successfully synced {} devices for server {}", total, server.ID), data);
  Logf("[ServerService] Successfully synced {} devices for server {} (returned via response topic)", total, server.ID);
  return {};
}

// The stop token is ignored; registration is looked up by server id.
RawOutcome AccessControlServerServiceImpl::SetServerCallback(std::stop_token, const std::string& server_id) {
  return RegisterServerCallback(server_id);
}

Result<void> AccessControlServerServiceImpl::SetAllServersCallback() {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  if (cfg->Servers.empty()) {
    Logf("[SERVER-CALLBACK] No servers configured in config.json to set callback");
    return {};
  }
  Logf("[SERVER-CALLBACK] Setting callback for {} configured servers...", cfg->Servers.size());
  // Every server is tried. A failure is logged and recorded through StatusHook as a failed push
  // check, but the method still returns success. On success, r.error is not dereferenced.
  for (const auto& server : cfg->Servers) {
    RawOutcome r = RegisterServerCallback(*cfg, server);
    if (!r.ok())
      Logf("[SERVER-CALLBACK] Error setting callback for server {}: {} (response: {})", server.ID,
           r.error->message(), r.raw);
    StatusHook([&](StatusModel& s) {
      s.RecordPushCheck(server.ID, r.ok(), r.ok() ? "callback registered" : "callback registration failed: " + r.error->message(),
                        /*server=*/true);
    });
  }
  return {};
}

Result<ServerAPITestReport> AccessControlServerServiceImpl::TestServerAPI(const std::string& server_id) {
  // Both diagnostics entry points forward unchanged to diagnostics_, which the constructor always
  // sets.
  return diagnostics_->TestServerAPI(server_id);
}

Outcome<FunctionExecuteResult> AccessControlServerServiceImpl::ExecuteServerFunction(
    const std::string& server_id, const std::string& function, const std::map<std::string, Json>& params) {
  return diagnostics_->ExecuteServerFunction(server_id, function, params);
}

}  // namespace norvane
