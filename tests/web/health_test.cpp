// Health report against live and stopped peers: a real broker and the fake core.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/mqtt_client.h"
#include "core/config_store.h"
#include "devsim/core_sim.h"
#include "support/mosquitto.h"
#include "support/test_support.h"
#include "web/health.h"

namespace norvane::web {
namespace {

using testing::ScopedEnv;

// Each test runs in a fresh temporary directory. The mode, MQTT and S3 variables are unset, so
// only the settings a test sets itself affect the report. dir_ is declared before cd_ because cd_
// uses its path.
class HealthTest : public ::testing::Test {
 protected:
  // Writes a default config with a fixed gateway id. An empty tenant is used to show that tenantId
  // is then left out of the report.
  void WriteConfig(const std::string& tenant, std::vector<AccessControlDevice> devices = {}) {
    AppConfig c = configstore::DefaultAppConfig();
    c.GatewayID = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";
    c.TenantID = tenant;
    c.Devices = std::move(devices);
    ASSERT_TRUE(SaveAppConfig(c));
  }
  // A fresh HealthHandler per call, where a null link means no MQTT client. The response is
  // expected to be 200 even when the report says degraded.
  Json Check(const MqttLinkPtr& link) {
    HealthHandler h(link, 1s);
    auto resp = h.CheckHealth(WebRequest{});
    EXPECT_EQ(resp.status, 200);
    auto j = ParseJson(resp.body);
    EXPECT_TRUE(j);
    return *j;
  }
  testing::TempDir dir_;
  testing::ScopedChdir cd_{dir_.path()};
  ScopedEnv mode_{"GATEWAY_COMMUNICATION_MODE", nullptr}, enabled_{"MQTT_ENABLED", nullptr};
  ScopedEnv bucket_{"S3_BUCKET_NAME", nullptr}, key_{"S3_ACCESS_KEY_ID", nullptr}, endpoint_{"S3_ENDPOINT", nullptr};
};

TEST_F(HealthTest, HttpModeWithReachableCoreIsHealthy) {
  devsim::CoreSim core;
  ScopedEnv base("CORE_API_BASE_URL", core.BaseUrl().c_str());
  ScopedEnv mode("GATEWAY_COMMUNICATION_MODE", "http");
  AccessControlDevice d;
  d.ID = "dev-1";
  d.Model = "SX-100";
  d.IPAddress = "192.168.1.30";
  d.Port = 8080;
  d.Protocol = "http";
  d.Password = "secret";
  WriteConfig("0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10", {d});

  // HTTP mode reports MQTT as disabled and the core as connected with its status code and base
  // URL. Devices are listed with id, model, address, port and protocol only.
  Json j = Check(nullptr);
  EXPECT_EQ(j["status"], "healthy");
  EXPECT_EQ(j["mode"], "HTTP");
  EXPECT_EQ(j["tenantId"], "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10");
  EXPECT_EQ(j["checks"]["mqtt"], Json::parse(R"({"status":"disabled"})"));
  EXPECT_EQ(j["checks"]["coreApi"]["status"], "connected");
  EXPECT_EQ(j["checks"]["coreApi"]["details"]["statusCode"], 200);
  EXPECT_EQ(j["checks"]["coreApi"]["details"]["baseUrl"], core.BaseUrl());
  EXPECT_EQ(j["checks"]["devices"], Json::parse(R"({"status":"configured","details":{"totalCount":1,"list":[
      {"id":"dev-1","model":"SX-100","ipAddress":"192.168.1.30","port":8080,"protocol":"http"}]}})"));
  // The device password must not appear anywhere in the serialized report.
  EXPECT_EQ(j.dump().find("secret"), std::string::npos);
  // Whole seconds with a zone offset.
  EXPECT_TRUE(Time::ParseRFC3339(j["timestamp"].get<std::string>()));
  EXPECT_EQ(j["timestamp"].get<std::string>().find('.'), std::string::npos);
}

TEST_F(HealthTest, CoreAnsweringAnyStatusIsReachableAndAStoppedCoreDegrades) {
  // The port is kept past the block so the second probe targets the address the destroyed sim used
  // to serve.
  int port;
  {
    devsim::CoreSim core;
    port = core.port();
    // Any HTTP answer counts as reachable, so a 404 from the health address still reports
    // connected with statusCode 404.
    core.SetResponse("GET", "/api/v1/health", 404, "missing");
    ScopedEnv base("CORE_API_BASE_URL", (core.BaseUrl() + "/").c_str());
    WriteConfig("");
    Json j = Check(nullptr);
    EXPECT_EQ(j["status"], "healthy");
    EXPECT_EQ(j["checks"]["coreApi"]["details"]["statusCode"], 404);
    EXPECT_EQ(j["checks"]["coreApi"]["details"]["baseUrl"], core.BaseUrl());  // trailing '/' removed
    EXPECT_FALSE(j.contains("tenantId"));
    EXPECT_EQ(j["checks"]["devices"], Json::parse(R"({"status":"none","details":{"totalCount":0}})"));
  }
  // The sim was destroyed at the end of the block, so the probe gets "connection refused". The
  // overall status becomes degraded and no latencyMs is given.
  ScopedEnv base("CORE_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());
  Json j = Check(nullptr);
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_EQ(j["checks"]["coreApi"]["status"], "disconnected");
  EXPECT_NE(j["checks"]["coreApi"]["error"].get<std::string>().find("connection refused"), std::string::npos);
  EXPECT_FALSE(j["checks"]["coreApi"].contains("latencyMs"));
}

// A core that drops the connection on its health address and answers its base.
class HealthlessCore {
 public:
  HealthlessCore() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // accept fails once the destructor shuts the socket down, and that ends the loop.
        if (c < 0) return;
        char buf[4096];
        ssize_t n = recv(c, buf, sizeof buf, 0);
        // A failed or empty recv gives an empty request. An empty request does not name the health
        // path, so it gets the 200.
        std::string req(buf, n > 0 ? static_cast<size_t>(n) : 0);
        if (req.find("/api/v1/health") == std::string::npos) {
          const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          // MSG_NOSIGNAL keeps a client that already hung up from raising SIGPIPE in the test
          // process.
          send(c, ok, strlen(ok), MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  // shutdown comes before close so the blocked accept returns and join cannot hang.
  ~HealthlessCore() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
};

// The health address drops the connection, so the 200 here can only come from the probe falling
// back to the base URL.
TEST_F(HealthTest, CoreWithoutAHealthAddressIsProbedAtItsBase) {
  HealthlessCore core;
  ScopedEnv base("CORE_API_BASE_URL", core.BaseUrl().c_str());
  WriteConfig("");
  Json j = Check(nullptr);
  EXPECT_EQ(j["status"], "healthy");
  EXPECT_EQ(j["checks"]["coreApi"]["status"], "connected");
  EXPECT_EQ(j["checks"]["coreApi"]["details"]["statusCode"], 200);
}

// S3 counts as configured only with both a bucket and a key. Missing either gives "unconfigured"
// with a fixed error, yet in all three cases the overall status stays healthy.
TEST_F(HealthTest, StorageSettingsNeverChangeTheOverallStatus) {
  devsim::CoreSim core;
  ScopedEnv base("CORE_API_BASE_URL", core.BaseUrl().c_str());
  WriteConfig("");
  struct Case {
    const char *bucket, *key, *status;
  } cases[] = {{"captures", "AKIA", "configured"}, {"captures", nullptr, "unconfigured"}, {nullptr, "AKIA", "unconfigured"}};
  for (const auto& c : cases) {
    // A nullptr value leaves that variable unset for the case, as the fixture does. The endpoint
    // is always set, so only bucket and key vary.
    ScopedEnv bucket("S3_BUCKET_NAME", c.bucket), key("S3_ACCESS_KEY_ID", c.key), ep("S3_ENDPOINT", "http://s3.local");
    Json j = Check(nullptr);
    EXPECT_EQ(j["status"], "healthy");
    EXPECT_EQ(j["checks"]["storageS3"]["status"], c.status);
    if (std::string(c.status) == "configured")
      EXPECT_EQ(j["checks"]["storageS3"]["details"], Json::parse(R"({"bucket":"captures","endpoint":"http://s3.local"})"));
    else
      EXPECT_EQ(j["checks"]["storageS3"]["error"], "S3 Storage is not fully configured");
  }
}

// Uses a real broker. The broker address, port and client id come from the environment and are
// echoed in the details, with the port as a string.
TEST_F(HealthTest, BrokerConnectedThenStopped) {
  devsim::CoreSim core;
  ScopedEnv base("CORE_API_BASE_URL", core.BaseUrl().c_str());
  testing::MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  std::string port = std::to_string(broker.port());
  ScopedEnv addr("MQTT_BROKER_ADDRESS", "127.0.0.1"), p("MQTT_BROKER_PORT", port.c_str()),
      id("MQTT_CLIENT_ID", "gw-health");
  WriteConfig("");
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-health", nullptr, "", "");
  ASSERT_TRUE(client);
  auto link = LinkTo(client);

  Json j = Check(link);
  EXPECT_EQ(j["status"], "healthy");
  EXPECT_EQ(j["mode"], "MQTT");
  EXPECT_EQ(j["checks"]["mqtt"], Json::parse(R"({"status":"connected","details":{"broker":"127.0.0.1","port":")" +
                                              port + R"(","clientId":"gw-health"}})"));

  broker.Stop();
  // The client must notice the broker is gone before the second check, or the report could still
  // say connected.
  ASSERT_TRUE(testing::WaitUntil([&] { return !client->IsConnected(); }, std::chrono::seconds(10)));
  j = Check(link);
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_EQ(j["checks"]["mqtt"],
            Json::parse(R"({"status":"disconnected","error":"MQTT client is disconnected from broker"})"));
  // Disconnects without waiting, since the broker is already stopped.
  client->Disconnect(0ms);
}

}  // namespace
}  // namespace norvane::web
