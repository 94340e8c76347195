// Process entry: settings, configuration, the object graph, start, wait for a signal, stop.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/log.h"
#include "core/settings.h"
#include "ingest/camera_endpoints.h"
#include "ingest/terminal_events.h"
#include "services/device_queue_manager.h"
#include "services/gateway_lifecycle.h"
#include "services/person_service.h"
#include "services/push_data_service.h"
#include "services/self_update.h"
#include "web/debug_console.h"
#include "web/health.h"
#include "web/http_server.h"
#include "web/route_table.h"
#include "web/system_handler.h"

using namespace norvane;

int main() {
  BlockShutdownSignals();

  // Settings and configuration.
  EnterExecutableDirectory();
  // Two gateways sharing config.json and sync_state.json would undo each other's work.
  if (auto locked = AcquireInstanceLock("."); !locked) {
    Logf("[INIT] Cannot start: {}", locked.error());
    return 1;
  }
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
  auto push_data = std::make_shared<PushDataServiceImpl>(std::make_shared<AccessRecordAdapterImpl>(link),
                                                         PushDataOptionsFromSettings());
  (void)person_service;
  (void)device_queue;

  // 9-10. HTTP handlers, the route table and the server on its own threads.
  {
    auto shenxing = std::make_shared<ShenxingHandler>(push_data);
    auto ufacex = std::make_shared<UfaceXHandler>(push_data);
    auto debug = std::make_shared<web::DebugHandler>(50);
    auto health = std::make_shared<web::HealthHandler>(link);
    web::RouteHandlers h;
    h.shenxing_access_event = [shenxing](const web::WebRequest& r) { return shenxing->AccessEvent(r); };
    h.ufacex_access_event = [ufacex](const web::WebRequest& r) { return ufacex->AccessEvent(r); };
    h.get_debug_logs = [debug](const web::WebRequest& r) { return debug->GetDebugLogs(r); };
    h.clear_debug_logs = [debug](const web::WebRequest& r) { return debug->ClearDebugLogs(r); };
    h.console_print = [debug](const web::WebRequest& r) { return debug->ConsolePrint(r); };
    h.check_health = [health](const web::WebRequest& r) { return health->CheckHealth(r); };
    auto hikvision = std::make_shared<HikVisionHandler>(push_data);
    auto dahua = std::make_shared<DahuaCameraFaceRecognitionHandler>(push_data);
    auto system = std::make_shared<web::SystemHandler>();
    h.hikvision_face_recognition = [hikvision](const web::WebRequest& r) { return hikvision->AccessEvent(r); };
    h.hikvision_license_plate_recognition = [hikvision](const web::WebRequest& r) {
      return hikvision->LicensePlateRecognition(r);
    };
    h.dahua_face_recognition = [dahua](const web::WebRequest& r) { return dahua->FaceRecognitionEvent(r); };
    h.dahua_face_recognition_picture = [dahua](const web::WebRequest& r) {
      return dahua->FaceRecognitionImageEvent(r);
    };
    h.update_gateway = [system](const web::WebRequest& r) { return system->UpdateGateway(r); };
    web::StartHttpServerInBackground(web::NewRouter(h), web::ServerOptionsFromSettings());
  }

  // Run until the first interrupt or termination signal.
  LogStartBanner(broker.mode, broker.address, broker.port);
  WaitForShutdownSignal();
  lifecycle.Shutdown();
  std::fflush(stderr);
  // A self-update outside systemd starts the new file in this process's place.
  if (std::string next = PendingReexecPath(); !next.empty()) {
    std::fflush(stdout);
    // Nothing of this process (the listening socket above all) may outlive it in the new one.
    ::close_range(3, ~0U, 0);
    char* const argv[] = {next.data(), nullptr};
    ::execv(next.c_str(), argv);
    Logf("[UPDATE] Could not start the new executable {}: {}", next, std::strerror(errno));
  }
  // Background work ends with the process; skip destructors of running components.
  std::_Exit(0);
}
