#pragma once
// IntegrationGatewayServiceImpl: pairing, identity, the unified list push, discovery,
// restart and the liveness loop. Every change of config.json goes through UpdateAppConfig
// (one read-modify-save under the store's update lock); probes and core calls happen
// outside it.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloud/integration_gateway_adapter.h"
#include "cloud/mqtt_client.h"
#include "cloud/transaction_response_adapter.h"
#include "hardware/device/device_adapter.h"
#include "hardware/server/server_adapter.h"
#include "services/access_control_device_service.h"
#include "services/config_change.h"
#include "services/integration_gateway_service.h"

namespace norvane {

// Reachability of every configured device and server, in configuration order. All probes
// run at once: adapters that name their TCP probe target are probed together by
// CheckTCPReachabilityMany on the calling thread; any other adapter's HealthCheck runs on
// a task of its own. Used by the keep-alive and the HTTP heartbeat.
struct LivenessHooks {
  std::function<Result<std::unique_ptr<DeviceAdapter>>(const AccessControlDevice&)> device_adapter;
  std::function<Result<std::unique_ptr<ServerAdapter>>(const AccessControlServer&)> server_adapter;
  static LivenessHooks WithDefaults(LivenessHooks overrides);
};
struct LivenessReport {
  std::vector<AccessControlDeviceStatus> devices;
  std::vector<AccessControlServerStatus> servers;
};
LivenessReport ProbeLiveness(const AppConfig& config, Duration timeout, const LivenessHooks& hooks = {});

struct IntegrationGatewayOptions {
  // The shared broker link and the command callback, so that a new gateway id is
  // subscribed at once ("<id>/#") through the current client.
  MqttLinkPtr link;
  MessageCallback command_callback;
  // Ends the process as an operator's SIGTERM does; default kill(getpid(), SIGTERM).
  std::function<void()> terminate;
  LivenessHooks liveness;
};

class IntegrationGatewayServiceImpl : public IntegrationGatewayService {
 public:
  IntegrationGatewayServiceImpl(std::shared_ptr<IntegrationGatewayAdapter> adapter,
                                std::shared_ptr<TransactionResponseAdapter> responses,
                                IntegrationGatewayOptions options = {});
  // Stops a running loop and waits for it.
  ~IntegrationGatewayServiceImpl() override;

  void SetDeviceService(std::shared_ptr<AccessControlDeviceService> device_service) override;
  Result<void> SendIntegrationGatewayDiscoverable(const Uuid& tenant_id) override;
  Result<void> UpdateIntegrationGatewayConfigs(const Uuid& tenant_id, const std::string& response_topic,
                                               const IntegrationGatewayData& data) override;
  Result<void> RemoveIntegrationGatewayConfigs(const std::string& response_topic,
                                               const std::string& transaction_id) override;
  Result<void> SyncIntegrationGatewayConfigs(const std::string& response_topic, const std::string& transaction_id,
                                             const std::optional<GatewaySyncData>& data) override;
  Result<void> StartKeepAliveLoop(std::stop_token ctx, Duration interval) override;
  Result<void> SendKeepAlive() override;
  Result<void> StartHTTPHeartbeatLoop(std::stop_token ctx, Duration interval) override;
  Result<GatewayActivationData> ActivateGateway(std::stop_token ctx, const std::string& core_base_url,
                                                const std::string& pairing_code,
                                                const std::string& gateway_name) override;
  Result<void> UnpairGateway(std::stop_token ctx) override;
  Result<void> RestartGateway(const std::string& response_topic, const std::string& transaction_id) override;

 private:
  enum class LoopKind { kKeepAlive, kHeartbeat };
  Result<void> StartLoop(LoopKind kind, std::stop_token ctx, Duration interval);
  LivenessReport Probe() const;
  void SendHTTPHeartbeat(std::stop_token ctx);
  void SubscribeGatewayTopics(const std::string& gateway_id) const;
  void Answer(const std::string& topic, const std::string& tx, bool success, const std::string& message,
              const OrderedJson& data = nullptr) const;
  // Answers a configuration change that failed ("failed to get app config" or "failed to
  // save app config") and returns its error, wrapped in `save_error` when the save failed.
  Result<void> AnswerFailedChange(const ConfigChange& change, const std::string& topic, const std::string& tx,
                                  const char* save_error) const;

  std::shared_ptr<IntegrationGatewayAdapter> adapter_;
  std::shared_ptr<TransactionResponseAdapter> responses_;
  IntegrationGatewayOptions options_;

  std::mutex mu_;  // guards device_service_ and is_keep_alive_running_
  std::weak_ptr<AccessControlDeviceService> device_service_;
  bool is_keep_alive_running_ = false;
  std::jthread loop_;
};

}  // namespace norvane
