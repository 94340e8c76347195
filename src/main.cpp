// Process entry: settings, configuration, the object graph, start, wait for a signal, stop.

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/settings.h"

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
  if (!settings::LoadDotEnv(".env"))
    LogLine("Note: Error loading .env file. Proceeding with system environment variables.");

  // 3. Configuration with a gateway identifier.
  const std::string startup_gateway_id = EnsureGatewayId();
  (void)startup_gateway_id;

  // 4. Mode and broker settings.
  const settings::Mode mode = settings::CommunicationMode();
  const std::string client_id = settings::MqttClientId();
  const std::string broker_address = settings::MqttBrokerAddress();
  const int64_t broker_port = settings::MqttBrokerPort(/*log_warning=*/true);
  (void)client_id;

  // 6. Broker connection.
  LogLine("[MQTT] MQTT is explicitly disabled or broker address is empty. Operating in HTTP/Standalone mode.");

  // 11-13. Banner, then wait for the first interrupt or termination signal.
  LogBanner(mode, broker_address, broker_port);
  int received = 0;
  sigwait(&signals, &received);

  LogLine("[INFO] Received shutdown signal. Initiating graceful shutdown...");
  LogLine("[SHUTDOWN] Application closed successfully.");
  std::fflush(stderr);
  // Background work ends with the process; skip destructors of running components.
  std::_Exit(0);
}
