/*
 * Reads every setting from the process environment on each call, turning empty or malformed values
 * into defaults. Get is the single getenv wrapper; IntAtLeast adds integer parsing with a floor,
 * and the typed accessors pass their own default and floor to it. LoadDotEnv copies KEY=VALUE
 * lines from a file into the environment without overriding what is already set, so file values
 * are seen only by reads made after it has run.
 */
#include "core/settings.h"

#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "core/text.h"

namespace norvane::settings {
namespace {
// Used when CORE_API_SECRET_KEY is unset; CoreApiSecretKeyIsDefault() lets callers warn.
constexpr const char* kDefaultCoreApiSecretKey = "norvane-gateway-public-api-default-key";
}

// getenv's pointer is copied into a std::string at once, so the result does not depend on later
// environment changes.
std::string Get(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// Example: value "0" with min 1 returns def, as does "abc" or an unset name.
int64_t IntAtLeast(std::string_view name, int64_t def, int64_t min) {
  auto v = ParseInt(Get(name));
  if (!v || *v < min) return def;
  return *v;
}

Result<void> LoadDotEnv(const std::string& path) {
  std::ifstream in(path);
  // Any open failure is reported with this same text.
  if (!in) return Fail(Errorf("open {}: no such file or directory", path));
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // A leading "export " is dropped, so shell-style lines load too.
    if (t.rfind("export ", 0) == 0) t = Trim(t.substr(7));
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    // Quotes are removed only when the same quote opens and closes the value.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      char q = value.front();
      value = value.substr(1, value.size() - 2);
      // Only double-quoted values turn \n into a newline and \" into a quote; single-quoted values
      // stay literal.
      if (q == '"') value = ReplaceAll(ReplaceAll(value, "\\n", "\n"), "\\\"", "\"");
    } else {
      // In unquoted values a '#' starts a comment only after a space: "a#b" stays whole, "a #b"
      // becomes "a".
      auto hash = value.find(" #");
      if (hash != std::string::npos) value = Trim(value.substr(0, hash));
    }
    if (key.empty()) continue;
    if (std::getenv(key.c_str()) != nullptr) continue;  // the environment wins
    setenv(key.c_str(), value.c_str(), 0);
  }
  return {};
}

// A set GATEWAY_COMMUNICATION_MODE decides alone: "mqtt" in any case means MQTT, any other text
// HTTP. Otherwise only MQTT_ENABLED "false" or "0" selects HTTP.
Mode CommunicationMode() {
  std::string mode = Get("GATEWAY_COMMUNICATION_MODE");
  if (!mode.empty()) return ToUpper(mode) == "MQTT" ? Mode::kMqtt : Mode::kHttp;
  std::string enabled = Get("MQTT_ENABLED");
  return (enabled == "false" || enabled == "0") ? Mode::kHttp : Mode::kMqtt;
}

std::string CommunicationModeText() {
  std::string mode = Get("GATEWAY_COMMUNICATION_MODE");
  // The raw mode is shown upper-cased even when it is not a known mode: "grpc" prints "GRPC" while
  // CommunicationMode gives HTTP.
  if (!mode.empty()) return ToUpper(mode);
  return CommunicationMode() == Mode::kMqtt ? "MQTT" : "HTTP";
}

std::string ApiServicePort() {
  std::string v = Get("API_SERVICE_PORT");
  return v.empty() ? kDefaultApiServicePort : v;
}

bool CoreApiBaseUrlIsSet() { return !Get("CORE_API_BASE_URL").empty(); }

std::string CoreApiBaseUrl() {
  std::string v = Get("CORE_API_BASE_URL");
  if (v.empty()) return kDefaultCoreApiBaseUrl;
  return TrimRight(v, "/");
}

std::string CoreApiSecretKey() {
  std::string v = Get("CORE_API_SECRET_KEY");
  return v.empty() ? kDefaultCoreApiSecretKey : v;
}

bool CoreApiSecretKeyIsDefault() { return Get("CORE_API_SECRET_KEY").empty(); }

std::string DestinationHostAddress() { return Get("DESTINATION_HOST_ADDRESS"); }
int64_t DeviceQueueBuffer() { return IntAtLeast("DEVICE_QUEUE_BUFFER", 1000, 1); }
int64_t DeviceSyncConcurrency() { return IntAtLeast("DEVICE_SYNC_CONCURRENCY", 10, 1); }
Duration KeepAliveInterval() { return std::chrono::seconds(IntAtLeast("GATEWAY_KEEPALIVE_INTERVAL_SECONDS", 60, 1)); }
Duration SyncInterval() { return std::chrono::minutes(IntAtLeast("SYNC_INTERVAL_MINUTES", 5, 1)); }

std::string TlsCaFile() { return Trim(Get("TLS_CA_FILE")); }

std::string LocationTimeZone() {
  std::string v = Get("LOCATION_TIME_ZONE");
  return v.empty() ? "Asia/Bangkok" : v;
}

std::string MqttBrokerAddress() { return Get("MQTT_BROKER_ADDRESS"); }

int64_t MqttBrokerPort(bool log_warning) {
  std::string raw = Get("MQTT_BROKER_PORT");
  if (raw.empty()) return 1883;
  auto v = ParseInt(raw);
  // Only an unparsable value falls back; a parsed 0 or negative port is returned as is.
  if (!v) {
    if (log_warning) Logf("[WARN] Invalid MQTT_BROKER_PORT ('{}'), falling back to default 1883", raw);
    return 1883;
  }
  return *v;
}

std::string MqttBrokerPortText() { return Get("MQTT_BROKER_PORT"); }
std::string MqttClientId() { return Get("MQTT_CLIENT_ID"); }
int64_t MqttKeepAliveSeconds() { return IntAtLeast("MQTT_KEEP_ALIVE_SECONDS", 15, 1); }
int64_t MqttPingTimeoutSeconds() { return IntAtLeast("MQTT_PING_TIMEOUT_SECONDS", 5, 1); }
int64_t MqttCommandWorkers() { return IntAtLeast("MQTT_COMMAND_WORKERS", 64, 1); }
int64_t ProcessResultChunkSize() { return IntAtLeast("PROCESS_RESULT_CHUNK_SIZE", 100, 1); }
// Floor 2, so 0 or 1 yields the default 1, meaning no scaling.
int64_t TestTimeScale() { return IntAtLeast("NORVANE_TEST_TIME_SCALE", 1, 2); }

bool UploadCaptureImage() {
  std::string v = Get("UPLOAD_CAPTURE_IMAGE");
  // Any value other than "false" or "0", including unset, keeps uploads on.
  return !(v == "false" || v == "0");
}

std::string B3RDefaultUsername() { return Get("B3R_DEFAULT_USERNAME"); }
std::string B3RDefaultPassword() { return Get("B3R_DEFAULT_PASSWORD"); }
std::string CheckFaceDeviceHostAddress() { return Get("CHECK_FACE_DEVICE_HOST_ADDRESS"); }
std::string CheckFaceDevicePassword() { return Get("CHECK_FACE_DEVICE_PASSWORD"); }
std::string CheckFaceDeviceUsername() { return Get("CHECK_FACE_DEVICE_USERNAME"); }
std::string DefaultNtpServer() { return Get("DEFAULT_NTP_SERVER"); }
std::string GatewayName() { return Get("GATEWAY_NAME"); }
std::string GatewayId() { return Get("GATEWAY_ID"); }
std::string HongTuDefaultAppKey() { return Get("HONGTU_DEFAULT_APP_KEY"); }
std::string HongTuDefaultAppSecret() { return Get("HONGTU_DEFAULT_APP_SECRET"); }
std::string InvocationId() { return Get("INVOCATION_ID"); }
std::string S3AccessKeyId() { return Get("S3_ACCESS_KEY_ID"); }
std::string S3BucketName() { return Get("S3_BUCKET_NAME"); }
std::string S3Endpoint() { return Get("S3_ENDPOINT"); }
std::string S3PublicEndpoint() { return Get("S3_PUBLIC_ENDPOINT"); }
std::string S3Region() { return Get("S3_REGION"); }
std::string S3RootPath() { return Get("S3_ROOT_PATH"); }
std::string S3SecretAccessKey() { return Get("S3_SECRET_ACCESS_KEY"); }
// Only the exact text "true" turns this on; "TRUE" or "1" do not.
bool S3UsePathStyle() { return Get("S3_USE_PATH_STYLE") == "true"; }
std::string StorageDriver() { return Get("STORAGE_DRIVER"); }
std::string TenantId() { return Get("TENANT_ID"); }
std::string UpdatePublicKeyFile() { return Get("UPDATE_PUBLIC_KEY_FILE"); }
std::string UpdateReleaseBaseUrl() { return Get("UPDATE_RELEASE_BASE_URL"); }
std::string UploadStorageDriver() { return Get("UPLOAD_STORAGE_DRIVER"); }

// Floor 0, so 0 is accepted and gives no drain time.
Duration ShutdownDrainTime() { return std::chrono::seconds(IntAtLeast("SHUTDOWN_DRAIN_SECONDS", 10, 0)); }
// 32 << 20 is 33554432 bytes.
int64_t DahuaStreamMaxBytes() { return IntAtLeast("DAHUA_STREAM_MAX_BYTES", 32 << 20, 1); }
Duration DahuaStreamMaxTime() { return std::chrono::seconds(IntAtLeast("DAHUA_STREAM_MAX_SECONDS", 60, 1)); }

}  // namespace norvane::settings
