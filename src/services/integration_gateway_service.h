#pragma once
// The gateway's identity towards the core (pairing, unpairing, identity updates, the
// unified device/server push, discovery, restart) and its liveness reports: the MQTT
// keep-alive or the HTTP heartbeat, one loop per process whichever starts it.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"
#include "core/records.h"
#include "core/time.h"

namespace norvane {

class AccessControlDeviceService;

class IntegrationGatewayService {
 public:
  virtual ~IntegrationGatewayService() = default;

  // The two services refer to each other; the gateway service keeps a weak link.
  virtual void SetDeviceService(std::shared_ptr<AccessControlDeviceService> device_service) = 0;
  virtual Result<void> SendIntegrationGatewayDiscoverable(const Uuid& tenant_id) = 0;
  // Pairing and identity update commands; `tenant_id` is the envelope's (nil when absent).
  virtual Result<void> UpdateIntegrationGatewayConfigs(const Uuid& tenant_id, const std::string& response_topic,
                                                       const IntegrationGatewayData& data) = 0;
  virtual Result<void> RemoveIntegrationGatewayConfigs(const std::string& response_topic,
                                                       const std::string& transaction_id) = 0;
  // A list absent from `data` (nullopt) leaves the stored one as it is.
  virtual Result<void> SyncIntegrationGatewayConfigs(const std::string& response_topic,
                                                     const std::string& transaction_id,
                                                     const std::optional<GatewaySyncData>& data) = 0;
  // Both loops share one running flag: a second start of either kind does nothing.
  virtual Result<void> StartKeepAliveLoop(std::stop_token ctx, Duration interval) = 0;
  virtual Result<void> SendKeepAlive() = 0;
  virtual Result<void> StartHTTPHeartbeatLoop(std::stop_token ctx, Duration interval) = 0;
  // Local pairing by code; an empty `core_base_url` means the configured core address and
  // an empty `gateway_name` the configured one.
  virtual Result<GatewayActivationData> ActivateGateway(std::stop_token ctx, const std::string& core_base_url,
                                                        const std::string& pairing_code,
                                                        const std::string& gateway_name) = 0;
  virtual Result<void> UnpairGateway(std::stop_token ctx) = 0;
  // Answers at once; the process then ends through its own SIGTERM path.
  virtual Result<void> RestartGateway(const std::string& response_topic, const std::string& transaction_id) = 0;
};

// The one rule for identifiers that arrive from outside and end up in MQTT topic filters
// and URL paths (gateway and tenant ids): empty is fine (the caller keeps its current
// value); otherwise no '/', '+', '#', '?', '&', '%', whitespace or control characters.
// `what` names the field in the error, e.g. "gateway ID".
Result<void> ValidateExternalIdentifier(std::string_view what, std::string_view value);

}  // namespace norvane
