// Process entry: settings, configuration, the object graph, start, wait for a signal, stop.

#include <cstdio>
#include <cstdlib>

#include <memory>
#include <stop_token>

#include "cloud/access_control_device_adapter.h"
#include "cloud/access_control_server_adapter.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "commands/mqtt_router.h"
#include "core/log.h"
#include "core/settings.h"
#include "scheduler/scheduler.h"
#include "scheduler/time_scale.h"
#include "services/access_control_device_service_impl.h"
#include "services/access_control_server_service.h"
#include "services/device_queue_manager.h"
#include "services/gateway_lifecycle.h"
#include "services/image_processing_service.h"
#include "services/integration_gateway_service_impl.h"
#include "services/person_service.h"

using namespace norvane;

int main() {
  BlockShutdownSignals();

  // Settings and configuration.
  EnterExecutableDirectory();
  if (!settings::LoadDotEnv(".env"))
    LogLine("Note: Error loading .env file. Proceeding with system environment variables.");
  if (settings::CoreApiSecretKeyIsDefault())
    LogLine("[WARN] CORE_API_SECRET_KEY is not set; core API requests are signed with the built-in default key.");
  GatewayLifecycle lifecycle(EnsureGatewayId());
  const BrokerSettings broker{settings::CommunicationMode(), settings::MqttBrokerAddress(),
                              settings::MqttBrokerPort(/*log_warning=*/true), settings::MqttClientId()};

  // The broker connection comes first: every publishing component shares its link.
  lifecycle.ConnectBroker(broker);
  const MqttLinkPtr link = lifecycle.Link();

  // Object graph. Every publishing component shares the link. Person work and device
  // management work each get their own queue manager, so clearing one never touches the other.
  auto gateway_adapter = std::make_shared<IntegrationGatewayAdapter>(link);
  auto device_adapter = std::make_shared<AccessControlDeviceAdapter>(link);
  auto server_adapter = std::make_shared<AccessControlServerAdapter>(link);

  auto person_queue = std::make_shared<DeviceQueueManager>();
  auto person_service = std::make_shared<PersonServiceImpl>(std::make_shared<IntegrationResponseAdapter>(link),
                                                            std::make_shared<TransactionResponseAdapter>(link),
                                                            NewPersonAdapter(), person_queue);
  auto image_service = std::make_shared<ImageProcessingServiceImpl>(std::make_shared<TransactionResponseAdapter>(link));
  auto gateway_service = std::make_shared<IntegrationGatewayServiceImpl>(
      gateway_adapter, std::make_shared<TransactionResponseAdapter>(link));
  lifecycle.SetKeepAlive([gateway_service] { return gateway_service->SendKeepAlive(); });

  auto device_queue = std::make_shared<DeviceQueueManager>();
  auto device_service = std::make_shared<AccessControlDeviceServiceImpl>(
      std::make_shared<TransactionResponseAdapter>(link), device_adapter, gateway_service, device_queue);
  gateway_service->SetDeviceService(device_service);
  auto server_service = std::make_shared<AccessControlServerServiceImpl>(
      std::make_shared<TransactionResponseAdapter>(link), server_adapter, gateway_service);

  // The router takes messages only once every handler is in place.
  auto router = std::make_shared<MQTTRouter>();
  router->SetAccessControlDeviceHandler(std::make_shared<AccessControlDeviceHandler>(device_service));
  router->SetAccessControlServerHandler(std::make_shared<AccessControlServerHandler>(server_service));
  router->SetImageProcessingHandler(std::make_shared<ImageProcessingHandler>(image_service));
  router->SetIntegrationGatewayHandler(std::make_shared<IntegrationGatewayHandler>(gateway_service));
  router->SetPersonHandler(std::make_shared<PersonHandler>(person_service));
  lifecycle.SetRouter([router](const MqttClientPtr& client, const MqttMessage& message) {
    router->CallbackMessage(client, message);
  });

  // Periodic jobs of the mode; they run for the life of the process. Only the scheduler
  // runs a periodic person sync.
  auto scheduler = std::make_shared<Scheduler>(device_service, server_service, person_service, gateway_service);
  ApplyTestTimeScale();
  const std::stop_token never_cancelled;
  const Duration keepalive_interval = ScaledInterval(settings::KeepAliveInterval());
  if (broker.mode == settings::Mode::kMqtt)
    scheduler->StartMQTTModeJobs(never_cancelled, keepalive_interval);
  else
    scheduler->StartHTTPModeJobs(never_cancelled, ScaledInterval(settings::SyncInterval()), keepalive_interval);

  // Run until the first interrupt or termination signal.
  LogStartBanner(broker.mode, broker.address, broker.port);
  WaitForShutdownSignal();
  lifecycle.Shutdown();
  std::fflush(stderr);
  // Background work ends with the process; skip destructors of running components.
  std::_Exit(0);
}
