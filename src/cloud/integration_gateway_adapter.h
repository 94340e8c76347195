#pragma once
// The gateway's own identity calls to the core: activation (pairing), HTTP heartbeat,
// unpairing, and the keep-alive and discovery publications.
// Implemented in core_api.cpp.

#include <memory>
#include <stop_token>
#include <string>

#include "cloud/core_target.h"
#include "cloud/mqtt_client.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/records.h"

namespace norvane {

class IntegrationGatewayAdapter : protected CoreApiConnection {
 public:
  // `http` defaults to a client with a 15 s time-out.
  explicit IntegrationGatewayAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http = nullptr,
                                     CoreApiTarget target = {});
  virtual ~IntegrationGatewayAdapter() = default;

  // An empty `base_url` means the configured one.
  virtual Result<GatewayActivationData> ActivateGateway(std::stop_token ctx, const std::string& base_url,
                                                        const ActivateGatewayRequest& request);
  virtual Result<void> SendHeartbeatHTTP(std::stop_token ctx, const HeartbeatRequest& heartbeat);
  // Best effort: an unpaired gateway or a non-2xx answer still reports success.
  virtual Result<void> UnpairGatewayHTTP(std::stop_token ctx = {});

  // Fails with "tenant ID is empty" while unpaired.
  virtual Result<void> PublishKeepAlive(const KeepAliveSchema& keep_alive);
  virtual Result<void> PublishIntegrationGatewayDiscoverable(const Uuid& tenant_id,
                                                             const IntegrationGatewayStatus& status);

  MqttClientPtr client() const { return CurrentClient(link_); }
};

}  // namespace norvane
