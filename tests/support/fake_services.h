/*
 * Each fake overrides one service interface and also inherits CallRecorder. Every method first
 * calls Record, which appends the call and looks up an error set by FailWith under the same name,
 * all under one mutex. Result-returning methods return Fail of that error or else a canned public
 * member. Outcome and RawOutcome methods always return their canned value and carry the error
 * beside it. void methods and the two PersonService string methods record the call but cannot
 * fail.
 */
#pragma once
// Recording fakes of the service interfaces, for tests of the callers (MQTT handlers, HTTP
// endpoints, scheduler). Each call is recorded as an operation name with its arguments as
// text (records as their JSON); a test makes an operation fail by putting an error under
// its name in `errors`, and sets canned values through the public members. Thread-safe:
// handlers call from several tasks at once.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/json.h"
#include "services/access_control_device_service.h"
#include "services/access_control_server_service.h"
#include "services/diagnostics_service.h"
#include "services/image_processing_service.h"
#include "services/integration_gateway_service.h"
#include "services/person_service.h"

namespace norvane::testing {

// One recorded call. The defaulted == lets a test compare Calls() against a literal {op, args}
// list.
struct RecordedCall {
  std::string op;
  std::vector<std::string> args;
  bool operator==(const RecordedCall&) const = default;
};

class CallRecorder {
 public:
  // Returns a copy, so the caller may iterate while other tasks keep recording.
  std::vector<RecordedCall> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Filters in recording order, so CallsOf(op)[0] is the first call of that operation.
  std::vector<RecordedCall> CallsOf(const std::string& op) const {
    std::lock_guard lk(mu_);
    std::vector<RecordedCall> out;
    for (const auto& c : calls_)
      if (c.op == op) out.push_back(c);
    return out;
  }
  // Takes the lock through CallsOf.
  size_t Count(const std::string& op) const { return CallsOf(op).size(); }
  // Only the recorded calls are cleared; errors set by FailWith stay in force.
  void Clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Errors returned by the named operation from now on.
  void FailWith(const std::string& op, std::string message) {
    std::lock_guard lk(mu_);
    // Overwrites any earlier error for the same name. No call removes one.
    errors_[op] = Error(std::move(message));
  }

 protected:
  // Records the call and returns the error set for it, if any.
  std::optional<Error> Record(std::string op, std::vector<std::string> args = {}) {
    // The call is appended and the error looked up under the same lock, so the recorded list and
    // the error a call sees stay consistent.
    std::lock_guard lk(mu_);
    // The call is recorded even when an error is about to be returned, so tests can count failed
    // attempts too.
    calls_.push_back({op, std::move(args)});
    auto it = errors_.find(op);
    if (it == errors_.end()) return std::nullopt;
    return it->second;
  }
  // Renders an argument as text through Marshal from core/json.h.
  template <class T>
  static std::string J(const T& v) {
    return Marshal(v);
  }
  static std::string B(bool v) { return v ? "true" : "false"; }

  mutable std::mutex mu_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, Error> errors_;
};

// For Result<void> methods. The variadic arguments become a brace list of strings, so each must
// convert to std::string, and none gives an empty argument list. When Record finds an error it
// returns Fail of it; otherwise it returns a value-initialized result. The do/while(0) makes the
// macro act as a single statement.
#define NORVANE_FAKE_VOID(op, ...)              \
  do {                                          \
    if (auto e = Record(op, {__VA_ARGS__})) return Fail(*e); \
    return {};                                  \
  } while (0)

class FakeIntegrationGatewayService : public IntegrationGatewayService, public CallRecorder {
 public:
  // Copied out on each successful ActivateGateway call.
  GatewayActivationData activation;  // returned by ActivateGateway

  void SetDeviceService(std::shared_ptr<AccessControlDeviceService> device_service) override {
    // Only whether a service was passed is recorded. The pointer is not kept, and an error set for
    // this name has no effect.
    Record("SetDeviceService", {device_service ? "set" : "null"});
  }
  Result<void> SendIntegrationGatewayDiscoverable(const Uuid& tenant_id) override {
    NORVANE_FAKE_VOID("SendIntegrationGatewayDiscoverable", tenant_id.ToString());
  }
  Result<void> UpdateIntegrationGatewayConfigs(const Uuid& tenant_id, const std::string& response_topic,
                                               const IntegrationGatewayData& data) override {
    NORVANE_FAKE_VOID("UpdateIntegrationGatewayConfigs", tenant_id.ToString(), response_topic, J(data));
  }
  Result<void> RemoveIntegrationGatewayConfigs(const std::string& response_topic,
                                               const std::string& transaction_id) override {
    NORVANE_FAKE_VOID("RemoveIntegrationGatewayConfigs", response_topic, transaction_id);
  }
  // The sync record is recorded as "none" when absent.
  Result<void> SyncIntegrationGatewayConfigs(const std::string& response_topic, const std::string& transaction_id,
                                             const std::optional<GatewaySyncData>& data) override {
    NORVANE_FAKE_VOID("SyncIntegrationGatewayConfigs", response_topic, transaction_id, data ? J(*data) : "none");
  }
  Result<void> StartKeepAliveLoop(std::stop_token, Duration interval) override {
    // The stop token is ignored and the call returns at once. Only the raw tick count of the
    // interval is recorded, in Duration's units.
    NORVANE_FAKE_VOID("StartKeepAliveLoop", std::to_string(interval.count()));
  }
  Result<void> SendKeepAlive() override { NORVANE_FAKE_VOID("SendKeepAlive"); }
  Result<void> StartHTTPHeartbeatLoop(std::stop_token, Duration interval) override {
    NORVANE_FAKE_VOID("StartHTTPHeartbeatLoop", std::to_string(interval.count()));
  }
  Result<GatewayActivationData> ActivateGateway(std::stop_token, const std::string& core_base_url,
                                                const std::string& pairing_code,
                                                const std::string& gateway_name) override {
    // The activation data is returned only when no error is set; otherwise the error replaces it.
    if (auto e = Record("ActivateGateway", {core_base_url, pairing_code, gateway_name})) return Fail(*e);
    return activation;
  }
  Result<void> UnpairGateway(std::stop_token) override { NORVANE_FAKE_VOID("UnpairGateway"); }
  Result<void> RestartGateway(const std::string& response_topic, const std::string& transaction_id) override {
    NORVANE_FAKE_VOID("RestartGateway", response_topic, transaction_id);
  }
};

class FakeAccessControlDeviceService : public AccessControlDeviceService, public CallRecorder {
 public:
  // Canned values, each returned by the method named beside it. Tests set them before calling.
  AccessControlDevice device_info;              // GetDeviceInfo
  std::vector<AccessControlDevice> all_info;    // FetchAllDevicesInfo
  std::string raw;                              // ClearAllPersonsFromDevice, SyncDeviceNTP
  SyncAllNTPReport ntp_report;                  // SyncAllDevicesNTP
  APITestReport test_report;                    // TestDeviceAPI
  FunctionExecuteResult function_result;        // ExecuteDeviceFunction

  Result<void> SyncAccessControlDevices(const std::string& response_topic, const std::string& transaction_id,
                                        const AccessControlDevicesData& data) override {
    NORVANE_FAKE_VOID("SyncAccessControlDevices", response_topic, transaction_id, J(data));
  }
  Result<void> SyncDevicesFromCloud(std::stop_token) override { NORVANE_FAKE_VOID("SyncDevicesFromCloud"); }
  void CheckAccessControlDeviceStatus(const std::string& response_topic, const std::string& transaction_id) override {
    // void in the interface, so a FailWith error for this name is looked up but discarded.
    Record("CheckAccessControlDeviceStatus", {response_topic, transaction_id});
  }
  void SetCallback(const std::string& response_topic, const std::string& transaction_id,
                   const SetCallbackData& data) override {
    Record("SetCallback", {response_topic, transaction_id, J(data)});
  }
  Result<void> SetAllDevicesCallback() override { NORVANE_FAKE_VOID("SetAllDevicesCallback"); }
  Result<AccessControlDevice> GetDeviceInfo(const std::string& response_topic, const std::string& transaction_id,
                                            const std::string& device_id) override {
    if (auto e = Record("GetDeviceInfo", {response_topic, transaction_id, device_id})) return Fail(*e);
    return device_info;
  }
  Result<std::vector<AccessControlDevice>> FetchAllDevicesInfo() override {
    if (auto e = Record("FetchAllDevicesInfo")) return Fail(*e);
    return all_info;
  }
  RawOutcome ClearAllPersonsFromDevice(const std::string& device_id) override {
    auto e = Record("ClearAllPersonsFromDevice", {device_id});
    // The value-initialized first field, raw and the looked-up error travel together, so a caller
    // sees raw even when the call failed.
    return RawOutcome{{}, raw, e};
  }
  RawOutcome SyncDeviceNTP(const std::string& device_id, const std::string& ntp_server) override {
    auto e = Record("SyncDeviceNTP", {device_id, ntp_server});
    return RawOutcome{{}, raw, e};
  }
  Outcome<SyncAllNTPReport> SyncAllDevicesNTP(const std::string& ntp_server) override {
    auto e = Record("SyncAllDevicesNTP", {ntp_server});
    // The report is returned together with any error, not replaced by it.
    return Outcome<SyncAllNTPReport>{ntp_report, {}, e};
  }
  Result<APITestReport> TestDeviceAPI(const std::string& device_id) override {
    if (auto e = Record("TestDeviceAPI", {device_id})) return Fail(*e);
    return test_report;
  }
  Outcome<FunctionExecuteResult> ExecuteDeviceFunction(const std::string& device_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override {
    // std::map keeps its keys sorted, so the dumped JSON is the same for the same params
    // regardless of insertion order.
    auto e = Record("ExecuteDeviceFunction", {device_id, function, Json(params).dump()});
    return Outcome<FunctionExecuteResult>{function_result, {}, e};
  }
};

class FakeAccessControlServerService : public AccessControlServerService, public CallRecorder {
 public:
  // Canned values for the server fake. Calls to SetServerCallback return raw, whether they succeed
  // or fail.
  AccessControlServer server_info;        // GetServerInfo
  std::string raw;                        // SetServerCallback
  ServerAPITestReport test_report;        // TestServerAPI
  FunctionExecuteResult function_result;  // ExecuteServerFunction

  Result<void> SyncAccessControlServers(const std::string& response_topic, const std::string& transaction_id,
                                        const AccessControlServersData& data) override {
    NORVANE_FAKE_VOID("SyncAccessControlServers", response_topic, transaction_id, J(data));
  }
  Result<void> SyncServersFromCloud(std::stop_token) override { NORVANE_FAKE_VOID("SyncServersFromCloud"); }
  void CheckAccessControlServerStatus(const std::string& response_topic, const std::string& transaction_id) override {
    Record("CheckAccessControlServerStatus", {response_topic, transaction_id});
  }
  Result<AccessControlServer> GetServerInfo(const std::string& response_topic, const std::string& transaction_id,
                                            const std::string& server_id) override {
    if (auto e = Record("GetServerInfo", {response_topic, transaction_id, server_id})) return Fail(*e);
    return server_info;
  }
  Result<void> SyncDevicesFromServer(std::stop_token, const std::string& response_topic,
                                     const std::string& transaction_id, const std::string& server_id) override {
    NORVANE_FAKE_VOID("SyncDevicesFromServer", response_topic, transaction_id, server_id);
  }
  RawOutcome SetServerCallback(std::stop_token, const std::string& server_id) override {
    // The stop token is not recorded. Only the server id is.
    auto e = Record("SetServerCallback", {server_id});
    return RawOutcome{{}, raw, e};
  }
  Result<void> SetAllServersCallback() override { NORVANE_FAKE_VOID("SetAllServersCallback"); }
  Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) override {
    if (auto e = Record("TestServerAPI", {server_id})) return Fail(*e);
    return test_report;
  }
  Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override {
    auto e = Record("ExecuteServerFunction", {server_id, function, Json(params).dump()});
    return Outcome<FunctionExecuteResult>{function_result, {}, e};
  }
};

// Has its own recorder, so its TestDeviceAPI and ExecuteDeviceFunction calls never mix with those
// of FakeAccessControlDeviceService.
class FakeDiagnosticsService : public DiagnosticsService, public CallRecorder {
 public:
  // device_report and server_report are returned by TestDeviceAPI and TestServerAPI;
  // function_result is returned by both Execute functions.
  APITestReport device_report;
  ServerAPITestReport server_report;
  FunctionExecuteResult function_result;

  Result<APITestReport> TestDeviceAPI(const std::string& device_id) override {
    if (auto e = Record("TestDeviceAPI", {device_id})) return Fail(*e);
    return device_report;
  }
  Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) override {
    if (auto e = Record("TestServerAPI", {server_id})) return Fail(*e);
    return server_report;
  }
  Outcome<FunctionExecuteResult> ExecuteDeviceFunction(const std::string& device_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override {
    auto e = Record("ExecuteDeviceFunction", {device_id, function, Json(params).dump()});
    return Outcome<FunctionExecuteResult>{function_result, {}, e};
  }
  Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override {
    auto e = Record("ExecuteServerFunction", {server_id, function, Json(params).dump()});
    return Outcome<FunctionExecuteResult>{function_result, {}, e};
  }
};

class FakeImageProcessingService : public ImageProcessingService, public CallRecorder {
 public:
  Result<void> CheckFaceImageQualifyFromDevice(const std::string& response_topic, const std::string& transaction_id,
                                               const CheckFaceImageQualifyData& data) override {
    // Only the base64 image text of the request is recorded, not the rest of the data.
    NORVANE_FAKE_VOID("CheckFaceImageQualifyFromDevice", response_topic, transaction_id, data.ImageBase64);
  }
};

class FakePersonService : public PersonService, public CallRecorder {
 public:
  // The same answer is returned by both methods, and errors set for either name are ignored.
  std::string answer;   // UpdatePersonToDevices, DeletePersonFromDevices
  // Returned by StopSync when no error is set for it.
  int stopped = 0;      // StopSync

  std::string DeletePersonFromDevices(const std::string& transaction_id, const PersonAndDeviceIDs& data) override {
    Record("DeletePersonFromDevices", {transaction_id, J(data)});
    return answer;
  }
  Result<void> StartPeriodicSyncLoop(std::stop_token, Duration interval) override {
    NORVANE_FAKE_VOID("StartPeriodicSyncLoop", std::to_string(interval.count()));
  }
  // Device ids are recorded one argument each, after the two texts.
  Result<int> StopSync(const std::string& transaction_id, const std::string& response_topic,
                       const std::vector<std::string>& device_ids = {}) override {
    // For example, StopSync("t1", "resp", {"d1", "d2"}) is recorded as args {"t1", "resp", "d1",
    // "d2"}, and an empty id list leaves just the two.
    std::vector<std::string> args{transaction_id, response_topic};
    args.insert(args.end(), device_ids.begin(), device_ids.end());
    if (auto e = Record("StopSync", std::move(args))) return Fail(*e);
    return stopped;
  }
  // The query is recorded as "none" when absent.
  Result<void> SyncAllPersonsFromCloud(std::stop_token, const std::string& transaction_id,
                                       const std::optional<GetPeopleQueryParams>& query = std::nullopt) override {
    NORVANE_FAKE_VOID("SyncAllPersonsFromCloud", transaction_id, query ? J(*query) : "none");
  }
  std::string UpdatePersonToDevices(const std::string& transaction_id, const PersonAndDeviceIDs& data) override {
    Record("UpdatePersonToDevices", {transaction_id, J(data)});
    return answer;
  }
};

#undef NORVANE_FAKE_VOID

}  // namespace norvane::testing
