#pragma once
// The server management service: server list sync, status checks, device import,
// callback registration; its diagnostics are handed to the DiagnosticsService.

#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "cloud/access_control_server_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "services/access_control_server_service.h"

namespace norvane {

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
