// Environment settings: defaults, fallbacks for values that do not parse or are out of
// range, read at use time; and the .env loader, which never overrides the environment.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/log.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::string Str(int64_t v) { return std::to_string(v); }
std::string Secs(Duration d) { return FormatDuration(d); }

TEST(Settings, DefaultsAndFallbacks) {
  const struct {
    const char* name;
    const char* value;  // nullptr: unset
    std::function<std::string()> read;
    std::string want;
  } cases[] = {
      {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", nullptr, [] { return Secs(settings::KeepAliveInterval()); }, "1m0s"},
      {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "30", [] { return Secs(settings::KeepAliveInterval()); }, "30s"},
      {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "0", [] { return Secs(settings::KeepAliveInterval()); }, "1m0s"},
      {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "-5", [] { return Secs(settings::KeepAliveInterval()); }, "1m0s"},
      {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "abc", [] { return Secs(settings::KeepAliveInterval()); }, "1m0s"},
      {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", " 30", [] { return Secs(settings::KeepAliveInterval()); }, "1m0s"},
      {"SYNC_INTERVAL_MINUTES", "0", [] { return Secs(settings::SyncInterval()); }, "5m0s"},
      {"SYNC_INTERVAL_MINUTES", "2", [] { return Secs(settings::SyncInterval()); }, "2m0s"},
      {"DEVICE_QUEUE_BUFFER", "0", [] { return Str(settings::DeviceQueueBuffer()); }, "1000"},
      {"DEVICE_QUEUE_BUFFER", "5", [] { return Str(settings::DeviceQueueBuffer()); }, "5"},
      {"DEVICE_SYNC_CONCURRENCY", "-1", [] { return Str(settings::DeviceSyncConcurrency()); }, "10"},
      {"DEVICE_SYNC_CONCURRENCY", "99999999999999999999", [] { return Str(settings::DeviceSyncConcurrency()); }, "10"},
      {"DEVICE_SYNC_CONCURRENCY", "+3", [] { return Str(settings::DeviceSyncConcurrency()); }, "3"},
      {"MQTT_KEEP_ALIVE_SECONDS", "0", [] { return Str(settings::MqttKeepAliveSeconds()); }, "15"},
      {"MQTT_PING_TIMEOUT_SECONDS", "0", [] { return Str(settings::MqttPingTimeoutSeconds()); }, "5"},
      {"MQTT_PING_TIMEOUT_SECONDS", "2", [] { return Str(settings::MqttPingTimeoutSeconds()); }, "2"},
      {"PROCESS_RESULT_CHUNK_SIZE", "0", [] { return Str(settings::ProcessResultChunkSize()); }, "100"},
      {"PROCESS_RESULT_CHUNK_SIZE", "1.5", [] { return Str(settings::ProcessResultChunkSize()); }, "100"},
      {"PROCESS_RESULT_CHUNK_SIZE", "7", [] { return Str(settings::ProcessResultChunkSize()); }, "7"},
      {"MQTT_BROKER_PORT", nullptr, [] { return Str(settings::MqttBrokerPort(false)); }, "1883"},
      {"MQTT_BROKER_PORT", "abc", [] { return Str(settings::MqttBrokerPort(false)); }, "1883"},
      {"MQTT_BROKER_PORT", "0", [] { return Str(settings::MqttBrokerPort(false)); }, "0"},
      {"MQTT_BROKER_PORT", "70000", [] { return Str(settings::MqttBrokerPort(false)); }, "70000"},
      {"API_SERVICE_PORT", nullptr, [] { return settings::ApiServicePort(); }, "4444"},
      {"API_SERVICE_PORT", "8081", [] { return settings::ApiServicePort(); }, "8081"},
      {"CORE_API_BASE_URL", nullptr, [] { return settings::CoreApiBaseUrl(); }, "http://127.0.0.1:8080"},
      {"CORE_API_BASE_URL", "http://core:9000//", [] { return settings::CoreApiBaseUrl(); }, "http://core:9000"},
      {"LOCATION_TIME_ZONE", nullptr, [] { return settings::LocationTimeZone(); }, "Asia/Bangkok"},
      {"LOCATION_TIME_ZONE", "", [] { return settings::LocationTimeZone(); }, "Asia/Bangkok"},
      {"UPLOAD_CAPTURE_IMAGE", nullptr, [] { return Str(settings::UploadCaptureImage()); }, "1"},
      {"UPLOAD_CAPTURE_IMAGE", "false", [] { return Str(settings::UploadCaptureImage()); }, "0"},
      {"UPLOAD_CAPTURE_IMAGE", "0", [] { return Str(settings::UploadCaptureImage()); }, "0"},
      {"UPLOAD_CAPTURE_IMAGE", "FALSE", [] { return Str(settings::UploadCaptureImage()); }, "1"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(c.read(), c.want) << c.name << "=" << (c.value ? c.value : "(unset)");
  }
}

TEST(Settings, BuiltInSecretKeyIsASettingDefault) {
  ScopedEnv unset("CORE_API_SECRET_KEY", nullptr);
  EXPECT_TRUE(settings::CoreApiSecretKeyIsDefault());
  EXPECT_FALSE(settings::CoreApiSecretKey().empty());
  ScopedEnv set("CORE_API_SECRET_KEY", "site-key");
  EXPECT_FALSE(settings::CoreApiSecretKeyIsDefault());
  EXPECT_EQ(settings::CoreApiSecretKey(), "site-key");
}

TEST(Settings, InvalidBrokerPortWarnsOnlyWhenAsked) {
  ScopedEnv port("MQTT_BROKER_PORT", "12ab");
  LogCapture log;
  EXPECT_EQ(settings::MqttBrokerPort(false), 1883);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(settings::MqttBrokerPort(true), 1883);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARN] Invalid MQTT_BROKER_PORT ('12ab'), falling back to default 1883"});
}

TEST(Settings, ValuesAreReadAtUseTime) {
  ScopedEnv first("GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "10");
  EXPECT_EQ(settings::KeepAliveInterval(), std::chrono::seconds(10));
  ScopedEnv second("GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "20");
  EXPECT_EQ(settings::KeepAliveInterval(), std::chrono::seconds(20));
}

TEST(Settings, CommunicationModeAndBannerText) {
  const struct {
    const char* mode;     // GATEWAY_COMMUNICATION_MODE
    const char* enabled;  // MQTT_ENABLED
    settings::Mode want;
    const char* text;
  } cases[] = {
      {nullptr, nullptr, settings::Mode::kMqtt, "MQTT"},
      {nullptr, "FALSE", settings::Mode::kMqtt, "MQTT"},
      {nullptr, "true", settings::Mode::kMqtt, "MQTT"},
      {nullptr, "false", settings::Mode::kHttp, "HTTP"},
      {nullptr, "0", settings::Mode::kHttp, "HTTP"},
      {"mqtt", "false", settings::Mode::kMqtt, "MQTT"},
      {"MqTt", nullptr, settings::Mode::kMqtt, "MQTT"},
      {"http", nullptr, settings::Mode::kHttp, "HTTP"},
      {"serial", "true", settings::Mode::kHttp, "SERIAL"},
      {"", "0", settings::Mode::kHttp, "HTTP"},  // empty means unset
  };
  for (const auto& c : cases) {
    ScopedEnv mode("GATEWAY_COMMUNICATION_MODE", c.mode);
    ScopedEnv enabled("MQTT_ENABLED", c.enabled);
    SCOPED_TRACE(fmt::format("mode={} enabled={}", c.mode ? c.mode : "(unset)", c.enabled ? c.enabled : "(unset)"));
    EXPECT_EQ(settings::CommunicationMode(), c.want);
    EXPECT_EQ(settings::CommunicationModeText(), c.text);
  }
}

TEST(DotEnv, LoadsLinesWithoutOverridingTheEnvironment) {
  TempDir dir;
  dir.Write(".env",
            "# comment\n"
            "\n"
            "NV_PLAIN=plain value\n"
            "export NV_EXPORTED=yes\n"
            "NV_QUOTED=\"with # hash\"\n"
            "NV_SINGLE='single'\n"
            "NV_COMMENTED=value # trailing comment\n"
            "NV_PRESET=from-file\n"
            "NV_PRESET_EMPTY=from-file\n"
            "NV_EQUALS=a=b\n"
            "not a setting line\n");
  std::vector<std::unique_ptr<ScopedEnv>> clean;
  for (const char* n : {"NV_PLAIN", "NV_EXPORTED", "NV_QUOTED", "NV_SINGLE", "NV_COMMENTED", "NV_EQUALS"})
    clean.push_back(std::make_unique<ScopedEnv>(n, nullptr));
  ScopedEnv preset("NV_PRESET", "from-env");
  ScopedEnv preset_empty("NV_PRESET_EMPTY", "");

  ASSERT_TRUE(settings::LoadDotEnv(dir.File(".env")));
  EXPECT_EQ(settings::Get("NV_PLAIN"), "plain value");
  EXPECT_EQ(settings::Get("NV_EXPORTED"), "yes");
  EXPECT_EQ(settings::Get("NV_QUOTED"), "with # hash");
  EXPECT_EQ(settings::Get("NV_SINGLE"), "single");
  EXPECT_EQ(settings::Get("NV_COMMENTED"), "value");
  EXPECT_EQ(settings::Get("NV_EQUALS"), "a=b");
  EXPECT_EQ(settings::Get("NV_PRESET"), "from-env");
  EXPECT_EQ(settings::Get("NV_PRESET_EMPTY"), "");  // set, though empty: still the environment's
}

TEST(DotEnv, MissingFileIsAnError) {
  TempDir dir;
  EXPECT_FALSE(settings::LoadDotEnv(dir.File(".env")));
}

}  // namespace
}  // namespace norvane
