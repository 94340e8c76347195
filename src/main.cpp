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
#include "cloud/core_link_checks.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "commands/mqtt_router.h"
#include "core/log.h"
#include "core/log_flush.h"
#include "core/settings.h"
#include "ingest/b3r_handler.h"
#include "ingest/camera_endpoints.h"
#include "ingest/minmoe_handler.h"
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
#include "services/push_watchdog.h"
#include "services/self_update.h"
#include "services/status_model.h"
#include "services/update_guard.h"
#include "web/auth.h"
#include "web/debug_console.h"
#include "web/device_handler.h"
#include "web/health.h"
#include "web/http_server.h"
#include "web/push_checks.h"
#include "web/route_table.h"
#include "web/status_handler.h"
#include "web/system_handler.h"
#include "web/web_assets.h"

using namespace norvane;

namespace {

// The local server's routes, each filled from the component that serves it.
web::RouteHandlers HttpRoutes(const MqttLinkPtr& link, const std::shared_ptr<PushDataService>& push_data,
                              const std::shared_ptr<AccessControlDeviceService>& devices,
                              const std::shared_ptr<AccessControlServerService>& servers,
                              const std::shared_ptr<IntegrationGatewayService>& gateway,
                              const std::shared_ptr<PersonService>& people,
                              const std::shared_ptr<StatusModel>& status_model) {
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
  auto status = std::make_shared<web::StatusHandler>(status_model);
  h.get_status = [status](const WebRequest& r) { return status->GetStatus(r); };
  if (web::MetricsEnabled()) h.get_metrics = [status](const WebRequest& r) { return status->GetMetrics(r); };
  web::AddManagementRoutes(h, devices, servers, gateway, people);
  return h;
}

// MinMoe and B3R pushes, and the watchdog's view; what they do not forward goes to the
// capture console.
void AddPushRoutes(web::RouteHandlers& h, const std::shared_ptr<PushDataService>& push_data,
                   const std::shared_ptr<PushWatchdog>& watchdog) {
  using web::WebRequest;
  MinMoeHandler::Keep keep = [print = h.console_print](const WebRequest& r) {
    if (print) (void)print(r);
  };
  auto minmoe = std::make_shared<MinMoeHandler>(push_data, keep);
  auto b3r = std::make_shared<B3RReportHandler>(push_data, keep);
  h.minmoe_access_event = [minmoe](const WebRequest& r) { return minmoe->AccessEvent(r); };
  h.b3r_report = [b3r](const WebRequest& r) { return b3r->Report(r); };
  h.get_push_checks = [watchdog](const WebRequest&) { return web::GetPushChecks(watchdog.get()); };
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
  GuardUpdatedStart();
  if (!settings::LoadDotEnv(".env"))
    LogLine("Note: Error loading .env file. Proceeding with system environment variables.");
  if (settings::CoreApiSecretKeyIsDefault())
    LogLine("[WARN] CORE_API_SECRET_KEY is not set; core API requests are signed with the built-in default key.");
  WarnAboutCoreLink();
  if (auto pages = web::ValidatePageTemplates(); !pages) {
    Logf("[INIT] Page templates are broken: {}", pages.error());
    return 1;
  }
  GatewayLifecycle lifecycle(EnsureGatewayId());
  const BrokerSettings broker{settings::CommunicationMode(), settings::MqttBrokerAddress(),
                              settings::MqttBrokerPort(/*log_warning=*/true), settings::MqttClientId()};

  // The live status model, fed by hooks in the services from here on.
  auto status_model = std::make_shared<StatusModel>();
  InstallStatusModel(status_model.get());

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
  // Events wait in the durable outbox when it is on, else in the forwarding queue.
  status_model->SetOutboxSource([push_data] {
    if (auto o = CurrentOutboxStatus(); o && o->enabled) {
      const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
      const int64_t age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(o->oldest_age).count();
      return OutboxSnapshot{.source = "outbox", .depth = o->depth, .bytes = static_cast<uint64_t>(o->bytes),
                            .oldest_ms = o->depth ? now_ms - age_ms : 0,
                            .last_delivery_ms = o->last_delivery ? o->last_delivery->Unix() * 1000 +
                                                                      o->last_delivery->Nanos() / 1000000 : 0,
                            .delivered = o->delivered, .refused = o->refused, .expired = o->expired,
                            .failed = o->failed};
    }
    PushDataStats q = push_data->Stats();
    return OutboxSnapshot{.source = "queue", .depth = q.queued, .bytes = q.queued_bytes,
                          .oldest_ms = q.oldest_waiting_ms, .delivered = q.forwarded, .refused = q.overflow};
  });
  status_model->SetMqttStateSource([link, mqtt = broker.mode == settings::Mode::kMqtt && !broker.address.empty()] {
    if (!mqtt) return std::string("disabled");
    auto client = CurrentClient(link);
    return std::string(client && client->IsConnected() ? "connected" : "disconnected");
  });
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

  // Push registrations are checked on the device queue, beside the other device work.
  PushWatchdogOptions watchdog_options = PushWatchdogOptionsFromSettings();
  watchdog_options.interval = ScaledInterval(watchdog_options.interval);
  watchdog_options.reachability_interval = ScaledInterval(watchdog_options.reachability_interval);
  auto push_watchdog = std::make_shared<PushWatchdog>(device_queue, watchdog_options);
  push_watchdog->Start();

  // The local HTTP server on threads of its own.
  // The installer's login and the access rules go with it (web/auth.h).
  auto auth = web::InstallerAuth::Create(web::AuthOptionsFromSettings());
  auto routes =
      HttpRoutes(link, push_data, device_service, server_service, gateway_service, person_service, status_model);
  AddPushRoutes(routes, push_data, push_watchdog);
  web::AddAuthRoutes(routes, auth);
  auto http_options = web::ServerOptionsFromSettings();
  http_options.auth = auth;
  auto http_server = web::StartHttpServerInBackground(web::NewRouter(routes), std::move(http_options));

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
