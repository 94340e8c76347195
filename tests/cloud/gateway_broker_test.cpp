// The gateway executable against a real mosquitto: status messages, re-subscription after
// a broker restart, the last will, and the exit statuses.

#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kOnline = std::string(R"({"gatewayId":")") + kGateway + R"(","status":"ONLINE"})";
const std::string kOffline = std::string(R"({"gatewayId":")") + kGateway + R"(","status":"OFFLINE"})";

// The gateway copied into a temporary directory (it then stays in its working directory)
// with a paired config.json.
class GatewayRun {
 public:
  explicit GatewayRun(int broker_port) {
    std::filesystem::copy_file(BuiltProgram("norvane-gateway"), dir_.File("norvane-gateway"));
    std::filesystem::permissions(dir_.File("norvane-gateway"), std::filesystem::perms::owner_all);
    {
      ScopedChdir cd(dir_.path());
      AppConfig c = configstore::DefaultAppConfig();
      c.TenantID = kTenant;
      c.GatewayID = kGateway;
      EXPECT_TRUE(SaveAppConfig(c).has_value());
    }
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dir_.File("norvane-gateway")},
        std::map<std::string, std::string>{{"MQTT_BROKER_ADDRESS", "127.0.0.1"},
                                           {"MQTT_BROKER_PORT", std::to_string(broker_port)},
                                           {"MQTT_CLIENT_ID", "gw-proc-" + std::to_string(broker_port)},
                                           {"GATEWAY_COMMUNICATION_MODE", "\x01unset"},
                                           {"MQTT_ENABLED", "\x01unset"},
                                           {"CORE_API_SECRET_KEY", "\x01unset"},
                                           {"API_SERVICE_PORT", std::to_string(FreePort())},
                                           {"CORE_API_BASE_URL", "http://127.0.0.1:" + std::to_string(FreePort())}},
        dir_.path());
  }
  ChildProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

TEST(GatewayBrokerTest, OnlineResubscribeAfterRestartOfflineAtShutdown) {
  MosquittoBroker broker;
  auto status = std::make_unique<TestSubscriber>(broker.port(), "core/gateway/status");
  GatewayRun gw(broker.port());
  auto& p = gw.process();
  ASSERT_TRUE(status->WaitFor(1, 10s)) << p.Stderr();
  EXPECT_EQ(status->Messages()[0].payload, kOnline);
  std::string err = p.Stderr();
  EXPECT_NE(err.find("[WARN] CORE_API_SECRET_KEY is not set"), std::string::npos);
  EXPECT_NE(err.find("Connecting to MQTT: 127.0.0.1 " + std::to_string(broker.port())), std::string::npos);
  EXPECT_NE(err.find("[MQTT] Initial connection to MQTT Broker successful"), std::string::npos);
  EXPECT_NE(err.find("  - integration-gateway/# (QoS 1)"), std::string::npos);
  EXPECT_NE(err.find(std::string("  - ") + kGateway + "/# (QoS 1)"), std::string::npos);

  ASSERT_TRUE(broker.Restart());
  status = std::make_unique<TestSubscriber>(broker.port(), "core/gateway/status");
  ASSERT_TRUE(status->WaitFor(1, 20s)) << p.Stderr();
  EXPECT_EQ(status->Messages()[0].payload, kOnline);
  ASSERT_TRUE(p.WaitForStderr("[INFO] MQTT Subscriptions are active.", 5s));
  err = p.Stderr();
  EXPECT_NE(err.find("[MQTT WARNING] Connection lost: "), std::string::npos);
  size_t first = err.find("[INFO] MQTT Subscriptions are active.");
  EXPECT_NE(err.find("[INFO] MQTT Subscriptions are active.", first + 1), std::string::npos);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  ASSERT_TRUE(status->WaitFor(2, 5s)) << p.Stderr();
  EXPECT_EQ(status->Messages()[1].payload, kOffline);
  EXPECT_NE(p.Stderr().find("[SHUTDOWN] MQTT Client disconnected."), std::string::npos);
}

TEST(GatewayBrokerTest, KilledGatewayLeavesTheOfflineWill) {
  MosquittoBroker broker;
  TestSubscriber status(broker.port(), "core/gateway/status");
  GatewayRun gw(broker.port());
  ASSERT_TRUE(status.WaitFor(1, 10s)) << gw.process().Stderr();
  gw.process().Signal(SIGKILL);
  gw.process().Wait(5s);
  ASSERT_TRUE(status.WaitFor(2, 10s));
  EXPECT_EQ(status.Messages()[1].payload, kOffline);
}

TEST(GatewayBrokerTest, UnreachableBrokerRunsWithoutMqtt) {
  int closed = FreePort();
  GatewayRun gw(closed);
  auto& p = gw.process();
  ASSERT_TRUE(p.WaitForStderr("[INFO] Gateway Service is running.", 10s)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[MQTT] Could not connect to MQTT Broker. Gateway will continue running without MQTT."),
            std::string::npos);
  EXPECT_NE(p.Stderr().find("MQTT Status: Enabled (Broker: 127.0.0.1:" + std::to_string(closed) + ")"),
            std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.Stderr().find("[SHUTDOWN] MQTT Client disconnected."), std::string::npos);
}

TEST(GatewayBrokerTest, RefusedSubscriptionEndsWithStatusOne) {
  MosquittoBroker broker;
  PubackDropProxy refusing(broker.port(), 0, /*refuse_subscriptions=*/true);
  GatewayRun gw(refusing.port());
  EXPECT_EQ(gw.process().Wait(15s), 1) << gw.process().Stderr();
  EXPECT_NE(gw.process().Stderr().find("Error subscribing to multiple topics: "), std::string::npos);
}

}  // namespace
}  // namespace norvane
