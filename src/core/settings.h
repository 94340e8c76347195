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
std::string MqttClientId();
int64_t MqttKeepAliveSeconds();            // 15
int64_t MqttPingTimeoutSeconds();          // 5
int64_t MqttCommandWorkers();              // 64: threads that may run MQTT commands at once
int64_t ProcessResultChunkSize();          // 100
bool UploadCaptureImage();                 // on unless "false" or "0"

inline constexpr const char* kDefaultApiServicePort = "4444";
inline constexpr const char* kDefaultCoreApiBaseUrl = "http://127.0.0.1:8080";

}  // namespace norvane::settings
