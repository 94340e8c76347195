// Process entry: settings, configuration, the object graph, start, wait for a signal, stop.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "cloud/mqtt_client.h"
#include "core/config_store.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/timing.h"
#include "services/device_queue_manager.h"
#include "services/person_service.h"
#include "services/push_data_service.h"
#include "ingest/camera_endpoints.h"
#include "ingest/terminal_events.h"
#include "services/self_update.h"
#include "web/system_handler.h"
#include "web/debug_console.h"
#include "web/health.h"
#include "web/http_server.h"
#include "web/route_table.h"

using namespace norvane;

namespace {

// Run from the executable's directory so .env, config.json and sync_state.json sit beside
// it, unless it was started from a temporary build location.
void EnterExecutableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string dir = exe.parent_path().string();
  for (const char* marker : {"go-build", "/T/", "\\Temp\\", "/tmp"})
    if (dir.find(marker) != std::string::npos) return;
  std::filesystem::current_path(dir, ec);
}

// Makes sure the configuration carries a gateway identifier; returns it.
std::string EnsureGatewayId() {
  auto cfg = GetAppConfig();
  AppConfig config = cfg ? *cfg : configstore::DefaultAppConfig();
  if (!config.GatewayID.empty()) return config.GatewayID;
  // Nothing else runs yet, so the record just read is saved as is; reading it again would
  // repeat the recovery log lines when the directory cannot be written.
  config.GatewayID = NewUuidString();
  if (auto saved = SaveAppConfig(config)) Logf("[INIT] Generated new GATEWAY_ID: {}", config.GatewayID);
  else Logf("Failed to update config.json: {}", saved.error());
  return config.GatewayID;
}

// The broker status message: exactly "gatewayId" then "status", not an envelope.
OrderedJson StatusMessage(const std::string& gateway_id, const char* status) {
  OrderedJson j = OrderedJson::object();
  j["gatewayId"] = gateway_id;
  j["status"] = status;
  return j;
}

// Parts the on-connect handler needs but which exist only once the object graph is built;
// the handler can run before that, so each is read when used and may still be empty.
class LateSlots {
 public:
  void SetRouter(MessageCallback router) {
    std::lock_guard lock(mu_);
    router_ = std::move(router);
  }
  // The gateway service's SendKeepAlive.
  void SetKeepAlive(std::function<Result<void>()> keep_alive) {
    std::lock_guard lock(mu_);
    keep_alive_ = std::move(keep_alive);
  }
  MessageCallback Router() const {
    std::lock_guard lock(mu_);
    return router_;
  }
  std::function<Result<void>()> KeepAlive() const {
    std::lock_guard lock(mu_);
    return keep_alive_;
  }

 private:
  mutable std::mutex mu_;
  MessageCallback router_;
  std::function<Result<void>()> keep_alive_;
};

LateSlots& Slots() {
  static LateSlots slots;
  return slots;
}

// After every (re)connection: subscribe to both filters, announce ONLINE, and send a
// keep-alive shortly after when the gateway service is already in place.
OnConnectHandler MakeOnConnect(const std::string& startup_gateway_id, const std::string& client_id) {
  return [startup_gateway_id, client_id](const MqttClientPtr& client) {
    std::string gateway_id = startup_gateway_id;
    if (auto cfg = GetAppConfig(); cfg && !cfg->GatewayID.empty()) gateway_id = cfg->GatewayID;
    Logf("[MQTT] Connection established (Client ID: {}, Gateway ID: {})", client_id, gateway_id);
    SubscribeMultiple(client, {{"integration-gateway/#", 1}, {gateway_id + "/#", 1}},
                      [](const MqttClientPtr& c, const MqttMessage& m) {
                        // Messages arriving before the router exists are dropped.
                        if (auto router = Slots().Router()) router(c, m);
                      });
    LogLine("[INFO] MQTT Subscriptions are active.");
    mqtt::Publish(client, "core/gateway/status", StatusMessage(gateway_id, "ONLINE"));
    SharedExecutor().PostAfter(Timing().initial_keepalive_delay, [] {
      auto keep_alive = Slots().KeepAlive();
      if (!keep_alive) return;
      if (auto sent = keep_alive(); !sent) Logf("[MQTT] Failed to send initial keep-alive on connect: {}", sent.error());
    });
  };
}

void LogBanner(settings::Mode mode, const std::string& broker_address, int64_t broker_port) {
  const std::string separator(57, '-');
  LogLine(separator);
  LogLine("[INFO] Gateway Service is running.");
  Logf("       Communication Mode: {}\n", settings::CommunicationModeText());
  if (mode == settings::Mode::kMqtt) Logf("       MQTT Status: Enabled (Broker: {}:{})\n", broker_address, broker_port);
  else LogLine("       MQTT Status: Disabled (HTTP Mode)");
  Logf("       API Port: {}\n", settings::ApiServicePort());
  LogLine(separator);
}

}  // namespace

int main() {
  // Signals are taken synchronously by the main thread; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // 1. Working directory, 2. settings file.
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

  // 3. Configuration with a gateway identifier.
  const std::string startup_gateway_id = EnsureGatewayId();

  // 4. Mode and broker settings.
  const settings::Mode mode = settings::CommunicationMode();
  const std::string client_id = settings::MqttClientId();
  const std::string broker_address = settings::MqttBrokerAddress();
  const int64_t broker_port = settings::MqttBrokerPort(/*log_warning=*/true);

  // 5. The router and the gateway service fill Slots() once they exist.
  // 6. Broker connection.
  MqttClientPtr client;
  if (mode == settings::Mode::kMqtt && !broker_address.empty()) {
    std::string will = DumpJson(StatusMessage(startup_gateway_id, "OFFLINE"));
    Logf("Connecting to MQTT: {} {} {}", broker_address, broker_port, client_id);
    client = ConnectBroker(broker_address, broker_port, client_id, MakeOnConnect(startup_gateway_id, client_id),
                           "core/gateway/status", will);
    if (client) LogLine("[MQTT] Initial connection to MQTT Broker successful");
    else LogLine("[MQTT] Could not connect to MQTT Broker. Gateway will continue running without MQTT.");
  } else {
    LogLine("[MQTT] MQTT is explicitly disabled or broker address is empty. Operating in HTTP/Standalone mode.");
  }

  // 7. Object graph: every publishing component shares `client`, which may be null.
  // Person work and device management work each get their own queue manager, so clearing
  // one never touches the other.
  auto person_queue = std::make_shared<DeviceQueueManager>();
  auto link = LinkTo(client);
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

  // 11-13. Banner, then wait for the first interrupt or termination signal.
  LogBanner(mode, broker_address, broker_port);
  int received = 0;
  sigwait(&signals, &received);

  LogLine("[INFO] Received shutdown signal. Initiating graceful shutdown...");
  if (client && client->IsConnected()) {
    std::string gateway_id = startup_gateway_id;
    if (auto cfg = GetAppConfig()) gateway_id = cfg->GatewayID;
    mqtt::Publish(client, "core/gateway/status", StatusMessage(gateway_id, "OFFLINE"));
    client->Disconnect(Timing().shutdown_quiesce);
    LogLine("[SHUTDOWN] MQTT Client disconnected.");
  }
  LogLine("[SHUTDOWN] Application closed successfully.");
  std::fflush(stderr);
  // A self-update outside systemd starts the new file in this process's place.
  if (std::string next = PendingReexecPath(); !next.empty()) {
    std::fflush(stdout);
    char* const argv[] = {next.data(), nullptr};
    ::execv(next.c_str(), argv);
    Logf("[UPDATE] Could not start the new executable {}: {}", next, std::strerror(errno));
  }
  // Background work ends with the process; skip destructors of running components.
  std::_Exit(0);
}
