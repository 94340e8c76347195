#include "services/gateway_lifecycle.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/worker_pool.h"
#include "core/log.h"
#include "core/timing.h"
#include "services/status_model.h"

namespace norvane {

bool IsTemporaryBuildLocation(std::string_view dir) {
  size_t start = 0;
  while (start <= dir.size()) {
    size_t end = dir.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = dir.size();
    std::string_view part = dir.substr(start, end - start);
    if (part == "tmp" || part == "T" || part == "Temp" || part.starts_with("go-build")) return true;
    start = end + 1;
  }
  return false;
}

void EnterExecutableDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  std::string dir = exe.parent_path().string();
  if (IsTemporaryBuildLocation(dir)) return;
  std::filesystem::current_path(dir, ec);
}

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

OrderedJson StatusMessage(const std::string& gateway_id, const char* status) {
  OrderedJson j = OrderedJson::object();
  j["gatewayId"] = gateway_id;
  j["status"] = status;
  return j;
}

void LogStartBanner(settings::Mode mode, const std::string& broker_address, int64_t broker_port) {
  const std::string separator(57, '-');
  // One write: the loops and the HTTP server already log from their own threads.
  LogLines({separator, "[INFO] Gateway Service is running.",
            fmt::format("       Communication Mode: {}\n", settings::CommunicationModeText()),
            mode == settings::Mode::kMqtt
                ? fmt::format("       MQTT Status: Enabled (Broker: {}:{})\n", broker_address, broker_port)
                : std::string("       MQTT Status: Disabled (HTTP Mode)"),
            fmt::format("       API Port: {}\n", settings::ApiServicePort()), separator});
}

namespace {
sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockShutdownSignals() {
  sigset_t set = ShutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int WaitForShutdownSignal() {
  sigset_t set = ShutdownSignals();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
  return received;
}

// Process-directed, so whichever thread calls it, the main thread's sigwait takes it.
void RequestShutdown() { kill(getpid(), SIGTERM); }

// How long a command that arrives before the services are built waits for them.
constexpr auto kRouterWait = std::chrono::seconds(30);

// Shared with the client's callbacks, which hold it weakly: a client can outlive the
// lifecycle (publishers hold the link), and then its callbacks find nothing to run.
struct GatewayLifecycle::Core : std::enable_shared_from_this<GatewayLifecycle::Core> {
  std::string startup_gateway_id;
  MqttTransportOptions transport;
  MqttLinkPtr link = std::make_shared<MqttLink>();
  std::string client_id;
  MqttClientPtr client;  // once created, also before its first connection

  mutable std::mutex mu;
  MessageCallback router;
  std::condition_variable router_set;  // also signalled at shutdown
  bool shutting_down = false;
  std::function<Result<void>()> keep_alive;
  // The keep-alive after a connection waits here, never behind commands or the next
  // on-connect run.
  WorkerPool timers{1, ""};

  std::string GatewayId() const {
    if (auto cfg = GetAppConfig(); cfg && !cfg->GatewayID.empty()) return cfg->GatewayID;
    return startup_gateway_id;
  }

  void OnConnect(const MqttClientPtr& c) {
    // The first connection, however late, becomes everyone's.
    if (!link->Get()) link->Set(c);
    const std::string gateway_id = GatewayId();
    Logf("[MQTT] Connection established (Client ID: {}, Gateway ID: {})", client_id, gateway_id);
    StatusHook([](StatusModel& s) { s.RecordMqttState("connected"); });
    std::weak_ptr<Core> weak = shared_from_this();
    auto route = [weak](const MqttClientPtr& from, const MqttMessage& m) {
      auto self = weak.lock();
      if (!self) return;
      MessageCallback router;
      {
        // ONLINE goes out while the services are still being built, and the core may answer
        // it with a command at once: such a command waits here (on its command worker)
        // for the router instead of being lost.
        std::unique_lock lock(self->mu);
        self->router_set.wait_for(lock, kRouterWait, [&] { return self->router || self->shutting_down; });
        router = self->router;
      }
      self.reset();
      if (router) router(from, m);
      else Logf("[MQTT] Message on {} dropped: the gateway was not ready to take commands", m.topic);
    };
    if (!SubscribeMultiple(c, {{"integration-gateway/#", 1}, {gateway_id + "/#", 1}}, route)) return;
    LogLine("[INFO] MQTT Subscriptions are active.");
    mqtt::Publish(c, "core/gateway/status", StatusMessage(gateway_id, "ONLINE"));
    timers.Post([weak] {
      std::this_thread::sleep_for(Timing().initial_keepalive_delay);
      std::function<Result<void>()> keep_alive;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        keep_alive = self->keep_alive;
      }
      if (!keep_alive) return;
      if (auto sent = keep_alive(); !sent) Logf("[MQTT] Failed to send initial keep-alive on connect: {}", sent.error());
    });
  }
};

GatewayLifecycle::GatewayLifecycle(std::string startup_gateway_id, MqttTransportOptions transport)
    : core_(std::make_shared<Core>()) {
  core_->startup_gateway_id = std::move(startup_gateway_id);
  core_->transport = transport;
}

GatewayLifecycle::~GatewayLifecycle() = default;

MqttLinkPtr GatewayLifecycle::Link() const { return core_->link; }

void GatewayLifecycle::ConnectBroker(const BrokerSettings& broker) {
  if (broker.mode != settings::Mode::kMqtt || broker.address.empty()) {
    LogLine("[MQTT] MQTT is explicitly disabled or broker address is empty. Operating in HTTP/Standalone mode.");
    return;
  }
  core_->client_id = broker.client_id;
  std::string will = DumpJson(StatusMessage(core_->startup_gateway_id, "OFFLINE"));
  Logf("Connecting to MQTT: {} {} {}", broker.address, broker.port, broker.client_id);
  std::weak_ptr<Core> weak = core_;
  BrokerStart start = StartBroker(
      broker.address, broker.port, broker.client_id,
      [weak](const MqttClientPtr& c) {
        if (auto self = weak.lock()) self->OnConnect(c);
      },
      "core/gateway/status", will, core_->transport);
  core_->client = start.client;
  if (start.connected) {
    core_->link->Set(start.client);
    LogLine("[MQTT] Initial connection to MQTT Broker successful");
    return;
  }
  LogLine("[MQTT] Could not connect to MQTT Broker. Gateway will continue running without MQTT.");
  if (start.client)
    Logf("[MQTT] Still trying the broker in the background (at most {} apart); MQTT is used once it answers.",
         FormatDuration(std::max<Duration>(Timing().mqtt_reconnect_max, std::chrono::seconds(1))));
}

void GatewayLifecycle::SetRouter(MessageCallback router) {
  {
    std::lock_guard lock(core_->mu);
    core_->router = std::move(router);
  }
  core_->router_set.notify_all();
}

void GatewayLifecycle::SetKeepAlive(std::function<Result<void>()> keep_alive) {
  std::lock_guard lock(core_->mu);
  core_->keep_alive = std::move(keep_alive);
}

void GatewayLifecycle::Shutdown(const std::function<void()>& before_disconnect) {
  LogLine("[INFO] Received shutdown signal. Initiating graceful shutdown...");
  {
    std::lock_guard lock(core_->mu);
    core_->shutting_down = true;
  }
  core_->router_set.notify_all();
  if (before_disconnect) before_disconnect();
  MqttClientPtr client = core_->link->Get();
  if (client && client->IsConnected()) {
    std::string gateway_id = core_->startup_gateway_id;
    if (auto cfg = GetAppConfig()) gateway_id = cfg->GatewayID;
    mqtt::Publish(client, "core/gateway/status", StatusMessage(gateway_id, "OFFLINE"));
    client->Disconnect(Timing().shutdown_quiesce);
    LogLine("[SHUTDOWN] MQTT Client disconnected.");
  }
  LogLine("[SHUTDOWN] Application closed successfully.");
}

}  // namespace norvane
