// Process entry: settings, configuration, the object graph, start, wait for a signal, stop.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stop_token>
#include <string>

#include "cloud/access_control_device_adapter.h"
#include "cloud/access_control_server_adapter.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "commands/mqtt_router.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "core/settings.h"
#include "ingest/camera_endpoints.h"
#include "ingest/terminal_events.h"
#include "scheduler/scheduler.h"
#include "scheduler/time_scale.h"
#include "services/access_control_device_service_impl.h"
#include "services/access_control_server_service_impl.h"
#include "services/device_queue_manager.h"
#include "services/diagnostics.h"
#include "services/event_outbox.h"
#include "services/gateway_lifecycle.h"
#include "services/image_processing_service_impl.h"
#include "services/integration_gateway_service_impl.h"
#include "services/person_service.h"
#include "services/push_data_service.h"
#include "services/self_update.h"
#include "web/debug_console.h"
#include "web/device_handler.h"
#include "web/health.h"
#include "web/http_server.h"
#include "web/route_table.h"
#include "web/system_handler.h"
#include "web/web_assets.h"

using namespace norvane;

namespace {

// The local server's routes, each filled from the component that serves it.
web::RouteHandlers HttpRoutes(const MqttLinkPtr& link, const std::shared_ptr<PushDataService>& push_data,
                              const std::shared_ptr<AccessControlDeviceService>& devices,
                              const std::shared_ptr<AccessControlServerService>& servers,
                              const std::shared_ptr<IntegrationGatewayService>& gateway,
                              const std::shared_ptr<PersonService>& people) {
  auto shenxing = std::make_shared<ShenxingHandler>(push_data);
  auto ufacex = std::make_shared<UfaceXHandler>(push_data);
  auto hikvision = std::make_shared<HikVisionHandler>(push_data);
  auto dahua = std::make_shared<DahuaCameraFaceRecognitionHandler>(push_data);
  auto debug = std::make_shared<web::DebugHandler>(50);
  auto health = std::make_shared<web::HealthHandler>(link);
  auto system = std::make_shared<web::SystemHandler>();
  using web::WebRequest;
  web::RouteHandlers h;
  h.shenxing_access_event = [shenxing](const WebRequest& r) { return shenxing->AccessEvent(r); };
  h.ufacex_access_event = [ufacex](const WebRequest& r) { return ufacex->AccessEvent(r); };
  h.hikvision_face_recognition = [hikvision](const WebRequest& r) { return hikvision->AccessEvent(r); };
  h.hikvision_license_plate_recognition = [hikvision](const WebRequest& r) {
    return hikvision->LicensePlateRecognition(r);
  };
  h.dahua_face_recognition = [dahua](const WebRequest& r) { return dahua->FaceRecognitionEvent(r); };
  h.dahua_face_recognition_picture = [dahua](const WebRequest& r) { return dahua->FaceRecognitionImageEvent(r); };
  h.get_debug_logs = [debug](const WebRequest& r) { return debug->GetDebugLogs(r); };
  h.clear_debug_logs = [debug](const WebRequest& r) { return debug->ClearDebugLogs(r); };
  h.console_print = [debug](const WebRequest& r) { return debug->ConsolePrint(r); };
  h.check_health = [health](const WebRequest& r) { return health->CheckHealth(r); };
  h.update_gateway = [system](const WebRequest& r) { return system->UpdateGateway(r); };
  web::AddManagementRoutes(h, devices, servers, gateway, people);
  return h;
}

// After a self-update outside systemd the new file takes this process's place.
void ExecUpdatedExecutable() {
  std::string next = PendingReexecPath();
  if (next.empty()) return;
  FlushLog();
  // Nothing of this process (the listening socket above all) may outlive it in the new one.
  ::close_range(3, ~0U, 0);
  char* const argv[] = {next.data(), nullptr};
  ::execv(next.c_str(), argv);
  Logf("[UPDATE] Could not start the new executable {}: {}", next, std::strerror(errno));
}

}  // namespace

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
  if (auto pages = web::ValidatePageTemplates(); !pages) {
    Logf("[INIT] Page templates are broken: {}", pages.error());
    return 1;
  }
  GatewayLifecycle lifecycle(EnsureGatewayId());
  const BrokerSettings broker{settings::CommunicationMode(), settings::MqttBrokerAddress(),
                              settings::MqttBrokerPort(/*log_warning=*/true), settings::MqttClientId()};

  // The broker connection comes first: every publishing component shares its link.
  lifecycle.ConnectBroker(broker);
  const MqttLinkPtr link = lifecycle.Link();

  // Object graph. Person work and device management work each get their own queue
  // manager, so clearing one never touches the other.
  auto gateway_adapter = std::make_shared<IntegrationGatewayAdapter>(link);
  auto device_adapter = std::make_shared<AccessControlDeviceAdapter>(link);
  auto server_adapter = std::make_shared<AccessControlServerAdapter>(link);

  auto person_queue = std::make_shared<DeviceQueueManager>();
  auto person_service = std::make_shared<PersonServiceImpl>(std::make_shared<IntegrationResponseAdapter>(link),
                                                            std::make_shared<TransactionResponseAdapter>(link),
                                                            NewPersonAdapter(), person_queue);
  auto push_data = std::make_shared<PushDataServiceImpl>(std::make_shared<AccessRecordAdapterImpl>(link),
                                                         PushDataOptionsFromSettings(), OpenEventOutbox(link));
  auto image_service = std::make_shared<ImageProcessingServiceImpl>(std::make_shared<TransactionResponseAdapter>(link));

  // A changed gateway id is subscribed at once through the router.
  auto router = std::make_shared<MQTTRouter>();
  MessageCallback route = [router](const MqttClientPtr& client, const MqttMessage& message) {
    router->CallbackMessage(client, message);
  };
  auto gateway_service = std::make_shared<IntegrationGatewayServiceImpl>(
      gateway_adapter, std::make_shared<TransactionResponseAdapter>(link),
      IntegrationGatewayOptions{.link = link, .command_callback = route});
  lifecycle.SetKeepAlive([gateway_service] { return gateway_service->SendKeepAlive(); });

  auto device_queue = std::make_shared<DeviceQueueManager>();
  // Diagnostics back the page's device test suite and function tester.
  auto diagnostics = std::make_shared<DiagnosticsServiceImpl>();
  auto device_service = std::make_shared<AccessControlDeviceServiceImpl>(
      std::make_shared<TransactionResponseAdapter>(link), device_adapter, gateway_service, device_queue, diagnostics);
  gateway_service->SetDeviceService(device_service);
  auto server_service = std::make_shared<AccessControlServerServiceImpl>(
      std::make_shared<TransactionResponseAdapter>(link), server_adapter, gateway_service, diagnostics);

  // The router takes messages only once every handler is in place.
  router->SetAccessControlDeviceHandler(std::make_shared<AccessControlDeviceHandler>(device_service));
  router->SetAccessControlServerHandler(std::make_shared<AccessControlServerHandler>(server_service));
  router->SetImageProcessingHandler(std::make_shared<ImageProcessingHandler>(image_service));
  router->SetIntegrationGatewayHandler(std::make_shared<IntegrationGatewayHandler>(gateway_service));
  router->SetPersonHandler(std::make_shared<PersonHandler>(person_service));
  lifecycle.SetRouter(route);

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

  // The local HTTP server on threads of its own.
  auto http_server = web::StartHttpServerInBackground(
      web::NewRouter(HttpRoutes(link, push_data, device_service, server_service, gateway_service, person_service)),
      web::ServerOptionsFromSettings());

  // Run until the first interrupt or termination signal (a restart request, also after a
  // self-update, sends one too).
  LogStartBanner(broker.mode, broker.address, broker.port);
  WaitForShutdownSignal();
  lifecycle.Shutdown([&] {
    // Events already accepted reach the core while the broker connection is still up;
    // nothing new is accepted meanwhile.
    http_server->StopIntake();
    push_data->Drain(settings::ShutdownDrainTime());
  });
  std::fflush(stderr);
  FlushLog();
  ExecUpdatedExecutable();
  // Background work ends with the process; skip destructors of running components.
  std::_Exit(0);
}
