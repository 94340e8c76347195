#pragma once
// Environment settings. Each accessor reads the environment when called, so a setting
// read "at use time" stays so; an empty value means unset.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace norvane::settings {

// Raw value of a variable; empty when unset.
std::string Get(std::string_view name);
// Base-10 integer setting: `def` when unset, unparsable or below `min`.
int64_t IntAtLeast(std::string_view name, int64_t def, int64_t min);

// Loads KEY=VALUE lines from `path`; variables already set keep their values.
Result<void> LoadDotEnv(const std::string& path);

enum class Mode { kMqtt, kHttp };
Mode CommunicationMode();
std::string CommunicationModeText();  // banner text

std::string ApiServicePort();              // "4444"
std::string CoreApiBaseUrl();              // trailing '/' removed; default http://127.0.0.1:8080
bool CoreApiBaseUrlIsSet();
std::string CoreApiSecretKey();            // built-in default when unset
bool CoreApiSecretKeyIsDefault();
std::string DestinationHostAddress();
int64_t DeviceQueueBuffer();               // 1000
int64_t DeviceSyncConcurrency();           // 10
Duration KeepAliveInterval();              // 60 s
Duration SyncInterval();                   // 5 min
std::string LocationTimeZone();            // "Asia/Bangkok"
std::string MqttBrokerAddress();
int64_t MqttBrokerPort(bool log_warning);  // 1883; no range check
std::string MqttBrokerPortText();          // MQTT_BROKER_PORT as set, for display
std::string MqttClientId();
int64_t MqttKeepAliveSeconds();            // 15
int64_t MqttPingTimeoutSeconds();          // 5
int64_t MqttCommandWorkers();              // 64: threads that may run MQTT commands at once
int64_t ProcessResultChunkSize();          // 100
// NORVANE_TEST_TIME_SCALE: test runs divide start delays and intervals by it; 1 (no
// scaling) when unset or below 2.
int64_t TestTimeScale();
bool UploadCaptureImage();                 // on unless "false" or "0"
// PEM bundle of extra trusted CAs (a site's own CA) for verified HTTPS; empty when unset.
std::string TlsCaFile();

// Raw values, empty when unset; the caller applies its default.
std::string B3RDefaultUsername();      // B3R_DEFAULT_USERNAME
std::string B3RDefaultPassword();      // B3R_DEFAULT_PASSWORD
std::string CheckFaceDeviceHostAddress();  // CHECK_FACE_DEVICE_HOST_ADDRESS
std::string CheckFaceDevicePassword();     // CHECK_FACE_DEVICE_PASSWORD
std::string CheckFaceDeviceUsername();     // CHECK_FACE_DEVICE_USERNAME
std::string DefaultNtpServer();        // DEFAULT_NTP_SERVER
std::string GatewayName();             // GATEWAY_NAME
std::string GatewayId();               // GATEWAY_ID
std::string HongTuDefaultAppKey();     // HONGTU_DEFAULT_APP_KEY
std::string HongTuDefaultAppSecret();  // HONGTU_DEFAULT_APP_SECRET
std::string InvocationId();            // INVOCATION_ID, set by systemd for its services
std::string S3AccessKeyId();           // S3_ACCESS_KEY_ID
std::string S3BucketName();            // S3_BUCKET_NAME
std::string S3Endpoint();              // S3_ENDPOINT
std::string S3PublicEndpoint();        // S3_PUBLIC_ENDPOINT
std::string S3Region();                // S3_REGION
std::string S3RootPath();              // S3_ROOT_PATH
std::string S3SecretAccessKey();       // S3_SECRET_ACCESS_KEY
bool S3UsePathStyle();                 // S3_USE_PATH_STYLE, exactly "true"
std::string StorageDriver();           // STORAGE_DRIVER
std::string TenantId();                // TENANT_ID
std::string UpdatePublicKeyFile();     // UPDATE_PUBLIC_KEY_FILE
std::string UpdateReleaseBaseUrl();    // UPDATE_RELEASE_BASE_URL, as set
std::string UploadStorageDriver();     // UPLOAD_STORAGE_DRIVER

Duration ShutdownDrainTime();          // SHUTDOWN_DRAIN_SECONDS, 10 s: queued events delivered on stop
int64_t DahuaStreamMaxBytes();         // DAHUA_STREAM_MAX_BYTES, 32 MiB
Duration DahuaStreamMaxTime();         // DAHUA_STREAM_MAX_SECONDS, 60 s

inline constexpr const char* kDefaultApiServicePort = "4444";
inline constexpr const char* kDefaultCoreApiBaseUrl = "http://127.0.0.1:8080";

}  // namespace norvane::settings
