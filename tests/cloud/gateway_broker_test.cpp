// The gateway's broker lifecycle against a real mosquitto: in process (a broker that comes
// up late, commands that block, a subscription left unanswered) and as the executable
// (status messages, re-subscription after a broker restart, the last will, exit statuses).

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/integration_response_adapter.h"
#include "cloud_fixture.h"
#include "core/log.h"
#include "core/timing.h"
#include "services/gateway_lifecycle.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kOnline = std::string(R"({"gatewayId":")") + kGateway + R"(","status":"ONLINE"})";
const std::string kOffline = std::string(R"({"gatewayId":")") + kGateway + R"(","status":"OFFLINE"})";

// A lifecycle with a shrunk policy (back-off cap 1 s) and a paired configuration.
struct Lifecycle {
  explicit Lifecycle(int broker_port, MqttTransportOptions transport = {}) : lifecycle(kGateway, transport) {
    broker = {settings::Mode::kMqtt, "127.0.0.1", broker_port, "gw-life-" + std::to_string(broker_port)};
  }
  ScopedTiming timing{FastTiming()};
  ConfigDir config;
  BrokerSettings broker;
  GatewayLifecycle lifecycle;
};

// Publishes commands from a plain client, as the core does.
class CommandSender {
 public:
  explicit CommandSender(int port) : peer_(port) {}
  void Send(const std::string& topic) { peer_.Publish(topic, "{}"); }

 private:
  MqttPeer peer_;
};

TEST(GatewayLifecycleTest, BrokerDownAtStartIsReachedLaterAndUsedByEveryone) {
  const int port = FreePort();
  LogCapture log;
  Lifecycle gw(port);
  std::atomic<int> keep_alives{0}, commands{0};
  gw.lifecycle.SetKeepAlive([&]() -> Result<void> {
    ++keep_alives;
    return {};
  });
  gw.lifecycle.SetRouter([&](const MqttClientPtr&, const MqttMessage& m) {
    if (m.topic == std::string(kGateway) + "/people/update") ++commands;
  });
  gw.lifecycle.ConnectBroker(gw.broker);
  EXPECT_TRUE(log.Has("Connecting to MQTT: 127.0.0.1 " + std::to_string(port)));
  EXPECT_TRUE(log.Has("[MQTT] Could not connect to MQTT Broker. Gateway will continue running without MQTT."));
  auto link = gw.lifecycle.Link();
  EXPECT_EQ(CurrentClient(link), nullptr);  // publishers see no client and fall back to HTTP

  MosquittoBroker broker({"log_type all"}, port);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("[INFO] MQTT Subscriptions are active."); }, 10s)) << log.Text();
  ASSERT_TRUE(WaitUntil([&] { return broker.Log().find("'core/gateway/status'") != std::string::npos; }, 5s));
  std::string blog = broker.Log();
  EXPECT_NE(blog.find(gw.broker.client_id + " 1 integration-gateway/#"), std::string::npos) << blog;
  EXPECT_NE(blog.find(gw.broker.client_id + " 1 " + kGateway + "/#"), std::string::npos) << blog;
  EXPECT_TRUE(WaitUntil([&] { return keep_alives == 1; }, 5s));
  auto client = CurrentClient(link);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(log.Count("[MQTT] Connection established"), 1u);  // one client, no second one on the broker

  // Commands arrive, and a result published now goes through the late connection.
  CommandSender core(port);
  core.Send(std::string(kGateway) + "/people/update");
  EXPECT_TRUE(WaitUntil([&] { return commands == 1; }, 5s));
  TestSubscriber results(port, "core/process/result");
  IntegrationResponseAdapter adapter(link, nullptr, {"http://127.0.0.1:1", ""});
  ProcessResultItem item;
  item.PersonID = "p1";
  item.Status = "SUCCESS";
  ASSERT_TRUE(adapter.PublishProcessResult("7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6", std::nullopt, {item}));
  ASSERT_TRUE(results.WaitFor(1, 5s));
  EXPECT_NE(results.Messages()[0].payload.find(R"("personId":"p1")"), std::string::npos);

  gw.lifecycle.Shutdown();
  EXPECT_TRUE(log.Has("[SHUTDOWN] MQTT Client disconnected."));
}

// ONLINE goes out before the services exist; a command the core sends on seeing it waits
// for the router instead of being dropped.
TEST(GatewayLifecycleTest, CommandBeforeTheRouterIsSetWaitsForIt) {
  MosquittoBroker broker;
  LogCapture log;
  Lifecycle gw(broker.port());
  TestSubscriber status(broker.port(), "core/gateway/status");
  gw.lifecycle.ConnectBroker(gw.broker);
  ASSERT_TRUE(status.WaitFor(1, 5s));  // ONLINE
  CommandSender core(broker.port());
  core.Send(std::string(kGateway) + "/devices/status");
  std::this_thread::sleep_for(300ms);  // the message has reached the gateway by now
  std::atomic<int> routed{0};
  gw.lifecycle.SetRouter([&](const MqttClientPtr&, const MqttMessage& m) {
    if (m.topic == std::string(kGateway) + "/devices/status") ++routed;
  });
  EXPECT_TRUE(WaitUntil([&] { return routed == 1; }, 5s)) << log.Text();
  EXPECT_FALSE(log.Has("dropped"));
  gw.lifecycle.Shutdown();
}

// Commands that block hold command workers only: another command, the ONLINE after a
// reconnection and the keep-alive after it go on; past the cap commands wait in the queue.
TEST(GatewayLifecycleTest, BlockedCommandsDelayNeitherOthersNorReconnection) {
  MosquittoBroker broker;
  MqttTransportOptions transport;
  transport.command_workers = 6;
  LogCapture log;
  Lifecycle gw(broker.port(), transport);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most_running = 0, done = 0;
  std::atomic<int> keep_alives{0}, quick{0};
  gw.lifecycle.SetKeepAlive([&]() -> Result<void> {
    ++keep_alives;
    return {};
  });
  gw.lifecycle.SetRouter([&](const MqttClientPtr&, const MqttMessage& m) {
    if (m.topic.ends_with("/quick")) {
      ++quick;
      return;
    }
    std::unique_lock lock(mu);
    most_running = std::max(most_running, ++running);
    cv.wait(lock, [&] { return release; });
    --running;
    ++done;
  });
  gw.lifecycle.ConnectBroker(gw.broker);
  ASSERT_TRUE(WaitUntil([&] { return keep_alives == 1; }, 5s));
  const std::string base = std::string(kGateway) + "/test/";
  CommandSender core(broker.port());

  for (int i = 0; i < 5; ++i) core.Send(base + "block");
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return running == 5; }, 5s));
  auto sent = std::chrono::steady_clock::now();
  core.Send(base + "quick");
  ASSERT_TRUE(WaitUntil([&] { return quick == 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);

  // The sixth blocking command takes the last worker; the next ones wait for one.
  for (int i = 0; i < 3; ++i) core.Send(base + "block");
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return running == 6; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[MQTT] All 6 command workers are busy"); }, 2s));

  ASSERT_TRUE(broker.Restart());
  TestSubscriber status_after(broker.port(), "core/gateway/status");
  EXPECT_TRUE(status_after.WaitFor(1, 10s)) << log.Text();
  EXPECT_TRUE(WaitUntil([&] { return keep_alives == 2; }, 5s));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(most_running, 6);
    EXPECT_EQ(done, 0);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([&] { std::lock_guard l(mu); return done == 8; }, 5s));
  EXPECT_EQ(log.Count("command workers are busy"), 1u);
}

TEST(GatewayLifecycleTest, UnansweredSubscriptionDropsTheConnectionAndSubscribesAgain) {
  MosquittoBroker broker;
  PubackDropProxy proxy(broker.port(), 0);
  proxy.WithholdSubacks(1);
  LogCapture log;
  Lifecycle gw(proxy.port());
  gw.lifecycle.ConnectBroker(gw.broker);
  ASSERT_TRUE(WaitUntil([&] { return log.Has("[INFO] MQTT Subscriptions are active."); }, 15s)) << log.Text();
  EXPECT_TRUE(log.Has("[SUBSCRIBER] No answer to the subscription within 2s; dropping the connection"));
  EXPECT_EQ(log.Count("[MQTT] Connection established"), 2u);
  EXPECT_EQ(log.Count("[INFO] MQTT Subscriptions are active."), 1u);
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[PUBLISHER] SUCCESS. Topic: core/gateway/status"); }, 5s));
}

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
  // The log lines before ONLINE may reach standard error just after it.
  ASSERT_TRUE(p.WaitForStderr("[INFO] MQTT Subscriptions are active.", 5s)) << p.Stderr();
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
  // Log lines are written a moment after ONLINE may have arrived: wait for the second one.
  auto subscribed_twice = [&] {
    std::string text = p.Stderr();
    size_t first = text.find("[INFO] MQTT Subscriptions are active.");
    return first != std::string::npos && text.find("[INFO] MQTT Subscriptions are active.", first + 1) != std::string::npos;
  };
  EXPECT_TRUE(WaitUntil(subscribed_twice, 5s)) << p.Stderr();
  err = p.Stderr();
  EXPECT_NE(err.find("[MQTT WARNING] Connection lost: "), std::string::npos);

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

// A site PC that boots before its network: the broker comes up 5 s after the gateway.
TEST(GatewayBrokerTest, BrokerStartedLaterGetsSubscriptionsAndOnline) {
  const int port = FreePort();
  GatewayRun gw(port);
  auto& p = gw.process();
  ASSERT_TRUE(p.WaitForStderr("[INFO] Gateway Service is running.", 10s)) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[MQTT] Could not connect to MQTT Broker. Gateway will continue running without MQTT."),
            std::string::npos);
  std::this_thread::sleep_for(5s);
  ASSERT_TRUE(p.Running());

  MosquittoBroker broker({"log_type all"}, port);
  // Within the back-off cap of 10 s.
  ASSERT_TRUE(p.WaitForStderr("[INFO] MQTT Subscriptions are active.", 11s)) << p.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return broker.Log().find("'core/gateway/status'") != std::string::npos; }, 2s));
  const std::string id = "gw-proc-" + std::to_string(port);
  EXPECT_NE(broker.Log().find(id + " 1 integration-gateway/#"), std::string::npos) << broker.Log();
  EXPECT_NE(broker.Log().find(id + " 1 " + kGateway + "/#"), std::string::npos);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_NE(p.Stderr().find("[SHUTDOWN] MQTT Client disconnected."), std::string::npos);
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
