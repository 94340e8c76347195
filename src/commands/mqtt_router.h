#pragma once
// The MQTT router: every message of the gateway's two subscriptions comes here. It checks
// the topic against the configured gateway identifier (read afresh per message), decodes
// the envelope and calls the one handler operation the topic's domain and action name.
// The router itself never answers the core; a rejected message is dropped after at most
// one log line. Handlers are set once during startup; a message for a handler not yet set
// is dropped.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/mqtt_client.h"
#include "commands/command_handlers.h"
#include "core/config_store.h"

namespace norvane {

// Why a command may not run for a gateway of `gateway_tenant` (empty: unpaired), or nullopt.
// An unpaired gateway takes only pairing (discovery is routed apart); a paired one refuses an
// envelope that names another tenant.
std::optional<std::string> TenantRefusal(std::string_view gateway_tenant, std::string_view domain,
                                         std::string_view action, const MQTTPayload& envelope);

class MQTTRouter {
 public:
  // How the router reads the configuration for each message; GetAppConfig in the gateway.
  using ConfigReader = std::function<Result<AppConfig>()>;
  explicit MQTTRouter(ConfigReader read_config = GetAppConfig) : read_config_(std::move(read_config)) {}

  void SetPersonHandler(std::shared_ptr<PersonHandler> handler);
  void SetImageProcessingHandler(std::shared_ptr<ImageProcessingHandler> handler);
  void SetIntegrationGatewayHandler(std::shared_ptr<IntegrationGatewayHandler> handler);
  void SetAccessControlDeviceHandler(std::shared_ptr<AccessControlDeviceHandler> handler);
  void SetAccessControlServerHandler(std::shared_ptr<AccessControlServerHandler> handler);

  // The subscription callback: logs the topic and routes the message.
  void CallbackMessage(const MqttClientPtr& client, const MqttMessage& message);
  void RouteHandler(const MqttClientPtr& client, std::string_view topic, std::string_view payload);

  // CallbackMessage bound to this router (which must outlive the subscription).
  MessageCallback Callback();

  struct Handlers {
    std::shared_ptr<PersonHandler> person;
    std::shared_ptr<ImageProcessingHandler> image;
    std::shared_ptr<IntegrationGatewayHandler> gateway;
    std::shared_ptr<AccessControlDeviceHandler> device;
    std::shared_ptr<AccessControlServerHandler> server;
  };

 private:
  Handlers Snapshot() const;
  void dispatchAction(const MqttClientPtr& client, const std::string& domain, const std::string& action,
                      const std::string& resource_id, const MQTTPayload& envelope);

  const ConfigReader read_config_;
  mutable std::mutex mu_;
  Handlers handlers_;
};

}  // namespace norvane
