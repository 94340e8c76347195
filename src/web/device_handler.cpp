/*
 * HTTP adapters for device, server and people-sync management. Most endpoints check their service
 * pointer, read the target id and body through shared helpers, make one service call and shape an
 * {error, message, data} JSON answer with Answer. Device and server records go out through
 * PublicRecord, which drops credential keys. SyncHandler posts people syncs to a WorkerPool; a
 * shared mutex and transaction string mark the running manual sync so repeat requests join it.
 * AddManagementRoutes binds handler methods into RouteHandlers slots, each slot holding its own
 * shared_ptr to the handler.
 */
#include "web/device_handler.h"

#include <fmt/format.h>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/log.h"
#include "web/web_assets.h"

namespace norvane::web {

namespace {

struct DeviceIdBody {
  std::string DeviceID;
  static auto JsonFields() { return std::make_tuple(Key("deviceId", &DeviceIdBody::DeviceID)); }
};
struct ServerIdBody {
  std::string ServerID;
  static auto JsonFields() { return std::make_tuple(Key("serverId", &ServerIdBody::ServerID)); }
};
struct NtpServerBody {
  std::string NTPServer;
  static auto JsonFields() { return std::make_tuple(Key("ntpServer", &NtpServerBody::NTPServer)); }
};
// Stop requests may name one device under deviceId, several under deviceIds, or both.
struct StopSyncBody {
  std::vector<std::string> DeviceIDs;
  std::string DeviceID;
  static auto JsonFields() {
    return std::make_tuple(Key("deviceIds", &StopSyncBody::DeviceIDs), Key("deviceId", &StopSyncBody::DeviceID));
  }
};

// The common answer shape; Answer adds the data under "data" when given.
OrderedJson Body(bool error, std::string_view message) {
  OrderedJson j = OrderedJson::object();
  j["error"] = error;
  j["message"] = message;
  return j;
}
WebResponse Answer(int status, bool error, std::string_view message) {
  return WebResponse::Json(status, Body(error, message));
}
WebResponse Answer(int status, bool error, std::string_view message, OrderedJson data) {
  OrderedJson j = Body(error, message);
  j["data"] = std::move(data);
  return WebResponse::Json(status, j);
}

// A body that does not decode counts as empty where the endpoint says so.
template <class T>
T DecodeOrEmpty(const WebRequest& r) {
  // Bad JSON and missing fields both end up as a default T, so an id read from it is simply empty.
  auto v = Unmarshal<T>(r.body);
  return v ? *v : T{};
}

// The first matching pair wins; an absent key and an empty value both give "".
std::string QueryValue(const WebRequest& r, std::string_view key) {
  for (const auto& [k, v] : r.QueryPairs())
    if (k == key) return v;
  return {};
}

// The path's :id, else the body's key for POST, else the query parameter.
template <class T>
std::string TargetId(const WebRequest& r, std::string T::*field, std::string_view query_key) {
  // For POST the query string is never consulted, even when the body lacks the field; for other
  // methods the body is ignored.
  std::string id = r.Param("id");
  if (!id.empty()) return id;
  if (r.method == "POST") return DecodeOrEmpty<T>(r).*field;
  return QueryValue(r, query_key);
}

template <class Rec>
OrderedJson WithoutSecrets(const Rec& rec) {
  // Only top-level keys are removed; nested objects keep any such keys.
  OrderedJson j = ToJson(rec);
  for (const char* k : {"password", "token", "accessToken", "apiToken"}) j.erase(k);
  return j;
}

// Both service answers use status 400, not 500, when the service pointer is null.
WebResponse NoDevices() { return Answer(400, true, "AccessControlDeviceService is not initialized"); }
WebResponse NoServers() { return Answer(400, true, "AccessControlServerService is not initialized"); }

// The result of a function run, shared by devices and servers.
WebResponse FunctionAnswer(const Outcome<FunctionExecuteResult>& out, const std::string& function) {
  // On failure the value is still sent as data, so a partial result stays visible beside the 500.
  if (out.error) return Answer(500, true, out.error->message(), ToJson(out.value));
  return Answer(200, false, fmt::format("Function {} executed successfully", function), ToJson(out.value));
}

}  // namespace

OrderedJson PublicRecord(const AccessControlDevice& d) { return WithoutSecrets(d); }
OrderedJson PublicRecord(const AccessControlServer& s) { return WithoutSecrets(s); }

namespace {

// What terminals and servers share below; `kind` is "Device" or "Server".

// An API test: the id from the body, the report of `run` as data.
template <class IdBody, class Run>
WebResponse ApiTestAnswer(const WebRequest& r, std::string IdBody::*id_field, std::string_view kind, Run run) {
  // An undecodable body and an empty id both answer 400 "<kind> ID is required". A service failure
  // answers 500 with its message.
  auto body = Unmarshal<IdBody>(r.body);
  if (!body || ((*body).*id_field).empty()) return Answer(400, true, fmt::format("{} ID is required", kind));
  auto report = run((*body).*id_field);
  if (!report) return Answer(500, true, report.error().message());
  return Answer(200, false, fmt::format("{} test completed", kind), ToJson(*report));
}

// Function parameters go to a terminal or server as they are: a handful of small values.
constexpr int kMaxParamDepth = 16;
constexpr size_t kMaxParamKeys = 64;
// 64u << 10 is 65536 bytes.
constexpr size_t kMaxParamBytes = 64u << 10;

// Why `params` is refused, or empty when it is within the bounds.
std::string ParamsProblem(const std::map<std::string, Json>& params) {
  if (params.size() > kMaxParamKeys) return fmt::format("params has more than {} keys", kMaxParamKeys);
  std::vector<std::pair<const Json*, int>> todo;
  size_t bytes = 0;
  for (const auto& [k, v] : params) {
    todo.emplace_back(&v, 1);
    bytes += k.size();
  }
  while (!todo.empty()) {  // iterative, so the check itself never recurses
    auto [v, depth] = todo.back();
    todo.pop_back();
    // Top-level values are depth 1. Children of a depth-16 value are pushed at 17 and refused when
    // popped.
    if (depth > kMaxParamDepth) return fmt::format("params nested deeper than {} levels", kMaxParamDepth);
    if (v->is_string()) bytes += v->get_ref<const std::string&>().size();
    else bytes += 8;
    if (v->is_object())
      for (auto it = v->begin(); it != v->end(); ++it) {
        bytes += it.key().size();
        todo.emplace_back(&it.value(), depth + 1);
      }
    else if (v->is_array())
      for (const auto& e : *v) todo.emplace_back(&e, depth + 1);
    // The total is checked after each value, so the walk stops as soon as the bound is passed.
    if (bytes > kMaxParamBytes) return fmt::format("params larger than {} bytes", kMaxParamBytes);
  }
  return {};
}

// A function run on the target named by targetId, else by `id_field` (deviceId or serverId).
template <class Run>
WebResponse FunctionRunAnswer(const WebRequest& r, std::string FunctionExecuteRequest::*id_field,
                              std::string_view missing_id, Run run) {
  // The checks run in this order: decoding, target, function name, params. A body with several
  // faults reports only the first.
  auto req = Unmarshal<FunctionExecuteRequest>(r.body);
  if (!req) return Answer(400, true, "Invalid request body: " + req.error().message());
  // A non-empty targetId wins over deviceId or serverId.
  std::string target = req->TargetID.empty() ? (*req).*id_field : req->TargetID;
  if (target.empty()) return Answer(400, true, missing_id);
  if (req->Function.empty()) return Answer(400, true, "Function name is required");
  if (auto problem = ParamsProblem(req->Params); !problem.empty())
    return Answer(400, true, "Invalid request body: " + problem);
  return FunctionAnswer(run(target, *req), req->Function);
}

// The record the service reads for the id TargetId finds, without credentials.
template <class IdBody, class Get>
WebResponse InfoAnswer(const WebRequest& r, std::string IdBody::*id_field, std::string_view query_key,
                       std::string_view kind, Get get) {
  // A service failure answers 500; an empty id answers 400.
  std::string id = TargetId(r, id_field, query_key);
  if (id.empty()) return Answer(400, true, fmt::format("{} ID is required", kind));
  auto rec = get(id);
  if (!rec) return Answer(500, true, rec.error().message());
  return Answer(200, false, fmt::format("{} info retrieved successfully", kind), PublicRecord(*rec));
}

// The configured records of one kind without credentials; null when the configuration
// cannot be read.
template <class Rec>
OrderedJson PublicRecords(std::vector<Rec> AppConfig::*list) {
  // The list is read back from the configuration after the call. When it cannot be read, the
  // answer carries "data": null.
  auto cfg = GetAppConfig();
  if (!cfg) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& rec : (*cfg).*list) out.push_back(PublicRecord(rec));
  return out;
}

}  // namespace

std::string NewSyncTransactionId(std::string_view prefix) {
  // The result is the prefix plus the first eight characters of a fresh UUID string.
  return std::string(prefix) + NewUuidString().substr(0, 8);
}

DeviceHandler::DeviceHandler(std::shared_ptr<AccessControlDeviceService> devices,
                             std::shared_ptr<AccessControlServerService> servers,
                             std::shared_ptr<IntegrationGatewayService> gateway, std::string doc_data)
    : devices_(std::move(devices)),
      servers_(std::move(servers)),
      gateway_(std::move(gateway)),
      doc_data_(std::move(doc_data)),
      background_(std::make_unique<WorkerPool>(2, "[ACTIVATION] {} device pulls running; further pulls wait")) {}

DeviceHandler::~DeviceHandler() = default;

// The lambda captures by reference; ApiTestAnswer calls it before returning, while this is still
// alive.
WebResponse DeviceHandler::TestDeviceAPI(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  return ApiTestAnswer(r, &DeviceIdBody::DeviceID, "Device", [&](const std::string& id) {
    return devices_->TestDeviceAPI(id);
  });
}

WebResponse DeviceHandler::ExecuteDeviceFunction(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  return FunctionRunAnswer(r, &FunctionExecuteRequest::DeviceID, "Device ID (targetId or deviceId) is required",
                           [&](const std::string& target, const FunctionExecuteRequest& req) {
                             return devices_->ExecuteDeviceFunction(target, req.Function, req.Params);
                           });
}

// The service's raw reply is sent as data on both failure and success.
WebResponse DeviceHandler::ClearDevicePersons(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  auto body = Unmarshal<DeviceIdBody>(r.body);
  if (!body || body->DeviceID.empty()) return Answer(400, true, "Device ID is required");
  auto out = devices_->ClearAllPersonsFromDevice(body->DeviceID);
  if (out.error) return Answer(500, true, out.error->message(), out.raw);
  return Answer(200, false,
                fmt::format("All persons on device {} have been cleared successfully", body->DeviceID), out.raw);
}

// This does not check devices_; both callers check it before calling. The counts appear at top
// level and the full report again under "data".
WebResponse DeviceHandler::SyncAllNTP(const std::string& ntp_server) const {
  auto out = devices_->SyncAllDevicesNTP(ntp_server);
  if (out.error) return Answer(500, true, out.error->message(), ToJson(out.value));
  const auto& rep = out.value;
  OrderedJson j = Body(false, fmt::format("NTP synchronization completed for {} devices ({} succeeded, {} failed)",
                                          rep.TotalDevices, rep.SuccessCount, rep.FailedCount));
  j["totalDevices"] = rep.TotalDevices;
  j["successCount"] = rep.SuccessCount;
  j["failedCount"] = rep.FailedCount;
  j["data"] = ToJson(rep);
  return WebResponse::Json(200, j);
}

WebResponse DeviceHandler::SyncDeviceNTP(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  auto req = Unmarshal<SyncDeviceNTPRequest>(r.body);
  if (!req) return Answer(400, true, "Invalid request body: " + req.error().message());
  // An empty id or "ALL" in any letter case, such as "all", syncs every device instead of one.
  if (req->DeviceID.empty() || WebRequest::EqualFold(req->DeviceID, "ALL")) return SyncAllNTP(req->NTPServer);
  auto out = devices_->SyncDeviceNTP(req->DeviceID, req->NTPServer);
  if (out.error) return Answer(500, true, out.error->message(), out.raw);
  return Answer(200, false, fmt::format("NTP synchronized successfully on device {}", req->DeviceID), out.raw);
}

WebResponse DeviceHandler::SyncAllDevicesNTP(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  // A body that does not decode passes an empty NTP server on to the service.
  return SyncAllNTP(DecodeOrEmpty<NtpServerBody>(r).NTPServer);
}

// Both services must be present, or the answer is 400. Their failures are only logged, so once
// both exist the answer is always 200.
WebResponse DeviceHandler::SetCallbackTrigger(const WebRequest&) const {
  if (!devices_) return NoDevices();
  if (!servers_) return NoServers();
  if (auto ok = devices_->SetAllDevicesCallback(); !ok) Logf("[CALLBACK] Device callback failed: {}", ok.error());
  if (auto ok = servers_->SetAllServersCallback(); !ok) Logf("[CALLBACK] Server callback failed: {}", ok.error());
  return Answer(200, false, "Device & Server callback commands enqueued successfully");
}

WebResponse DeviceHandler::GetDeviceInfo(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  return InfoAnswer(r, &DeviceIdBody::DeviceID, "deviceId", "Device",
                    [&](const std::string& id) { return devices_->GetDeviceInfo("", "", id); });
}

WebResponse DeviceHandler::TestServerAPI(const WebRequest& r) const {
  if (!servers_) return NoServers();
  return ApiTestAnswer(r, &ServerIdBody::ServerID, "Server", [&](const std::string& id) {
    return servers_->TestServerAPI(id);
  });
}

WebResponse DeviceHandler::ExecuteServerFunction(const WebRequest& r) const {
  if (!servers_) return NoServers();
  return FunctionRunAnswer(r, &FunctionExecuteRequest::ServerID, "Server ID (targetId or serverId) is required",
                           [&](const std::string& target, const FunctionExecuteRequest& req) {
                             return servers_->ExecuteServerFunction(target, req.Function, req.Params);
                           });
}

// An empty or undecodable body configures all servers. Failures here answer 400, not 500, and the
// service's raw reply goes under "raw" rather than "data".
WebResponse DeviceHandler::SetServerCallbackTrigger(const WebRequest& r) const {
  if (!servers_) return NoServers();
  std::string id = DecodeOrEmpty<ServerIdBody>(r).ServerID;
  if (id.empty()) {
    if (auto ok = servers_->SetAllServersCallback(); !ok) return Answer(400, true, ok.error().message());
    return Answer(200, false, "All server callback commands executed successfully");
  }
  auto out = servers_->SetServerCallback(r.context, id);
  OrderedJson j = Body(out.error.has_value(),
                       out.error ? out.error->message() : fmt::format("Server {} callback configured successfully", id));
  j["raw"] = out.raw;
  return WebResponse::Json(out.error ? 400 : 200, j);
}

WebResponse DeviceHandler::GetServerInfo(const WebRequest& r) const {
  if (!servers_) return NoServers();
  return InfoAnswer(r, &ServerIdBody::ServerID, "serverId", "Server",
                    [&](const std::string& id) { return servers_->GetServerInfo("", "", id); });
}

// The pull runs inside the request. On success the stored device list is sent without credentials.
WebResponse DeviceHandler::SyncDevicesTrigger(const WebRequest& r) const {
  if (!devices_) return NoDevices();
  if (auto ok = devices_->SyncDevicesFromCloud(r.context); !ok) return Answer(400, true, ok.error().message());
  return Answer(200, false, "Access control devices synced successfully from Cloud",
                PublicRecords(&AppConfig::Devices));
}

WebResponse DeviceHandler::SyncServersTrigger(const WebRequest& r) const {
  if (!servers_) return NoServers();
  if (auto ok = servers_->SyncServersFromCloud(r.context); !ok) return Answer(400, true, ok.error().message());
  return Answer(200, false, "Access control servers synced successfully from Cloud",
                PublicRecords(&AppConfig::Servers));
}

SyncHandler::SyncHandler(std::shared_ptr<PersonService> people)
    : people_(std::move(people)),
      background_(std::make_unique<WorkerPool>(4, "[SYNC-API] {} manual syncs running; further requests wait")) {}

SyncHandler::~SyncHandler() = default;

// A body that does not decode as GetPeopleQueryParams leaves query empty, so the sync runs without
// it. A joining request's query is dropped. The answer is always 200 with a transaction id,
// whether new or joined; failures of the sync itself are only logged.
WebResponse SyncHandler::SyncPeopleTrigger(const WebRequest& r) {
  std::optional<GetPeopleQueryParams> query;
  if (auto q = Unmarshal<GetPeopleQueryParams>(r.body)) query = *q;
  std::string tx = NewSyncTransactionId("manual-sync-");
  Logf("[SYNC-API] Manual people sync triggered via HTTP API (TX: {})", tx);
  bool joined = false;
  {
    // Claiming the marker and checking it happen under one lock, so two requests at once cannot
    // both start a sync.
    std::lock_guard lock(*running_mu_);
    if (running_tx_->empty()) {
      *running_tx_ = tx;
    } else {
      Logf("[SYNC-API] Manual people sync (TX: {}) joined the running sync (TX: {})", tx, *running_tx_);
      tx = *running_tx_;
      joined = true;
    }
  }
  if (!joined)
    background_->Post([people = people_, tx, query, mu = running_mu_, running = running_tx_] {
      // A default std::stop_token has no stop state, so this sync is never asked to stop through
      // it.
      if (auto ok = people->SyncAllPersonsFromCloud(std::stop_token{}, tx, query); !ok)
        Logf("[SYNC-API] Manual people sync failed (TX: {}): {}", tx, ok.error());
      else
        Logf("[SYNC-API] Manual people sync dispatched successfully (TX: {})", tx);
      // Clearing the marker after either outcome lets the next request start a new sync.
      std::lock_guard lock(*mu);
      running->clear();
    });
  OrderedJson j = OrderedJson::object();
  j["code"] = 200;
  j["status"] = "Success";
  j["message"] = "People sync initiated in background.";
  j["transactionId"] = tx;
  return WebResponse::Json(200, j);
}

WebResponse SyncHandler::StopSyncTrigger(const WebRequest& r) const {
  // An undecodable body yields no ids. The single deviceId goes first, then the list; duplicates
  // are kept.
  auto body = DecodeOrEmpty<StopSyncBody>(r);
  std::vector<std::string> ids;
  if (!body.DeviceID.empty()) ids.push_back(body.DeviceID);
  ids.insert(ids.end(), body.DeviceIDs.begin(), body.DeviceIDs.end());
  std::string tx = NewSyncTransactionId("stop-sync-");
  auto cleared = people_->StopSync(tx, "", ids);
  OrderedJson j = OrderedJson::object();
  // A StopSync failure answers 500 with no transaction id.
  if (!cleared) {
    j["code"] = 500;
    j["status"] = "Error";
    j["message"] = cleared.error().message();
    return WebResponse::Json(500, j);
  }
  j["code"] = 200;
  j["status"] = "Success";
  j["message"] = "Sync stopped and device queue cleared successfully";
  j["clearedTasks"] = *cleared;
  j["transactionId"] = tx;
  return WebResponse::Json(200, j);
}

void AddManagementRoutes(RouteHandlers& h, std::shared_ptr<DeviceHandler> d, std::shared_ptr<SyncHandler> s) {
  // Each handler copies the shared_ptr, so the handler lives as long as any route holding it.
  auto bind = [](auto obj, auto method) -> WebHandler {
    return [obj, method](const WebRequest& r) { return ((*obj).*method)(r); };
  };
  using D = DeviceHandler;
  h.test_device_api = bind(d, &D::TestDeviceAPI);
  h.execute_device_function = bind(d, &D::ExecuteDeviceFunction);
  h.clear_device_persons = bind(d, &D::ClearDevicePersons);
  h.sync_device_ntp = bind(d, &D::SyncDeviceNTP);
  h.sync_all_devices_ntp = bind(d, &D::SyncAllDevicesNTP);
  h.set_callback_trigger = bind(d, &D::SetCallbackTrigger);
  h.get_device_info = bind(d, &D::GetDeviceInfo);
  h.test_server_api = bind(d, &D::TestServerAPI);
  h.execute_server_function = bind(d, &D::ExecuteServerFunction);
  h.set_server_callback_trigger = bind(d, &D::SetServerCallbackTrigger);
  h.get_server_info = bind(d, &D::GetServerInfo);
  h.sync_devices_trigger = bind(d, &D::SyncDevicesTrigger);
  h.sync_servers_trigger = bind(d, &D::SyncServersTrigger);
  h.update_config = bind(d, &D::UpdateConfig);
  h.activate_gateway = bind(d, &D::ActivateGateway);
  h.serve_config_page = bind(d, &D::ServeConfigPage);
  h.serve_docs_page = bind(d, &D::ServeDocsPage);
  h.serve_docs_data_json = bind(d, &D::ServeDocsDataJSON);
  h.serve_static = bind(d, &D::ServeStatic);
  // Without a SyncHandler the two sync slots are left as they were.
  if (s) {
    h.sync_people_trigger = bind(s, &SyncHandler::SyncPeopleTrigger);
    h.stop_sync_trigger = bind(s, &SyncHandler::StopSyncTrigger);
  }
}

void AddManagementRoutes(RouteHandlers& routes, std::shared_ptr<AccessControlDeviceService> devices,
                         std::shared_ptr<AccessControlServerService> servers,
                         std::shared_ptr<IntegrationGatewayService> gateway, std::shared_ptr<PersonService> people) {
  // When the embedded docs file is absent, doc_data is an empty string. A SyncHandler is built
  // only when a PersonService is given.
  auto docs = EmbeddedWebFile("templates/doc_data.json");
  auto d = std::make_shared<DeviceHandler>(std::move(devices), std::move(servers), std::move(gateway),
                                           docs ? std::string(*docs) : std::string());
  auto s = people ? std::make_shared<SyncHandler>(std::move(people)) : nullptr;
  AddManagementRoutes(routes, std::move(d), std::move(s));
}

}  // namespace norvane::web
