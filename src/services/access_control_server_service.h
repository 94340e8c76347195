#pragma once
// Face-recognition server management: the server list from the core, status checks,
// server information, importing a server's devices, callback registration and the
// server diagnostics of the local API.

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "cloud/access_control_server_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "hardware/device/device_helpers.h"
#include "hardware/outcome.h"

namespace norvane {

// The server variant of APITestReport: the same fields, the first one keyed "serverId".
struct ServerAPITestReport {
  std::string ServerID;
  std::string Model;
  bool Success = false;
  std::vector<APITestStep> Steps;
  static auto JsonFields() {
    using T = ServerAPITestReport;
    return std::make_tuple(Key("serverId", &T::ServerID), Key("model", &T::Model), Key("success", &T::Success),
                           Key("steps", &T::Steps));
  }
};

class AccessControlServerService {
 public:
  virtual ~AccessControlServerService() = default;

  virtual Result<void> SyncAccessControlServers(const std::string& response_topic, const std::string& transaction_id,
                                                const AccessControlServersData& data) = 0;
  virtual Result<void> SyncServersFromCloud(std::stop_token ctx) = 0;
  virtual void CheckAccessControlServerStatus(const std::string& response_topic,
                                              const std::string& transaction_id) = 0;
  virtual Result<AccessControlServer> GetServerInfo(const std::string& response_topic,
                                                    const std::string& transaction_id,
                                                    const std::string& server_id) = 0;
  virtual Result<void> SyncDevicesFromServer(std::stop_token ctx, const std::string& response_topic,
                                             const std::string& transaction_id, const std::string& server_id) = 0;
  // raw: the server's answer, also on failure.
  virtual RawOutcome SetServerCallback(std::stop_token ctx, const std::string& server_id) = 0;
  virtual Result<void> SetAllServersCallback() = 0;

  virtual Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) = 0;
  // value: the result record, also when an error is set (may be empty then).
  virtual Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id,
                                                               const std::string& function,
                                                               const std::map<std::string, Json>& params) = 0;
};

class DiagnosticsService;
class IntegrationGatewayService;

// Server operations talk to the servers directly, never through the device task queue.
// Every change of config.json is one UpdateAppConfig; network calls happen before it.
class AccessControlServerServiceImpl : public AccessControlServerService {
 public:
  // `core` (the server list from the core), `gateway` (keep-alive after a sync) may be null;
  // `diagnostics` null means DiagnosticsServiceImpl.
  AccessControlServerServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses,
                                 std::shared_ptr<AccessControlServerAdapter> core,
                                 std::shared_ptr<IntegrationGatewayService> gateway = nullptr,
                                 std::shared_ptr<DiagnosticsService> diagnostics = nullptr);

  // For wiring where the gateway service is built after this one.
  void SetIntegrationGatewayService(std::shared_ptr<IntegrationGatewayService> gateway);

  Result<void> SyncAccessControlServers(const std::string& response_topic, const std::string& transaction_id,
                                        const AccessControlServersData& data) override;
  Result<void> SyncServersFromCloud(std::stop_token ctx) override;
  void CheckAccessControlServerStatus(const std::string& response_topic, const std::string& transaction_id) override;
  Result<AccessControlServer> GetServerInfo(const std::string& response_topic, const std::string& transaction_id,
                                            const std::string& server_id) override;
  // A server whose device list cannot be read is answered false with the cause (and the
  // devices stored for it), not as a successful sync.
  Result<void> SyncDevicesFromServer(std::stop_token ctx, const std::string& response_topic,
                                     const std::string& transaction_id, const std::string& server_id) override;
  RawOutcome SetServerCallback(std::stop_token ctx, const std::string& server_id) override;
  // One server failing is logged with that server; the others are still registered.
  Result<void> SetAllServersCallback() override;

  Result<ServerAPITestReport> TestServerAPI(const std::string& server_id) override;
  Outcome<FunctionExecuteResult> ExecuteServerFunction(const std::string& server_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override;

 private:
  void Answer(const std::string& topic, const std::string& transaction_id, bool success, const std::string& message,
              const OrderedJson& data = nullptr) const;

  std::shared_ptr<TransactionResponseAdapter> responses_;
  std::shared_ptr<AccessControlServerAdapter> core_;
  std::shared_ptr<DiagnosticsService> diagnostics_;
  mutable std::mutex gateway_mu_;
  std::shared_ptr<IntegrationGatewayService> gateway_;
};

}  // namespace norvane
