// Process entry: settings, configuration, the object graph, start, wait for a signal, stop.

#include <cstdio>
#include <cstdlib>

#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/log.h"
#include "core/settings.h"
#include "services/device_queue_manager.h"
#include "services/gateway_lifecycle.h"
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

  // Object graph. Person work and device management work each get their own queue
  // manager, so clearing one never touches the other.
  auto person_queue = std::make_shared<DeviceQueueManager>();
  auto person_service = std::make_shared<PersonServiceImpl>(std::make_shared<IntegrationResponseAdapter>(link),
                                                            std::make_shared<TransactionResponseAdapter>(link),
                                                            NewPersonAdapter(), person_queue);
  auto device_queue = std::make_shared<DeviceQueueManager>();

  // Run until the first interrupt or termination signal.
  LogStartBanner(broker.mode, broker.address, broker.port);
  WaitForShutdownSignal();
  lifecycle.Shutdown();
  std::fflush(stderr);
  // Background work ends with the process; skip destructors of running components.
  std::_Exit(0);
}
