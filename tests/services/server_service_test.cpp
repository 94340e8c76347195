// Server list sync, status checks, server info and callback registration against the B3R
// and HongTu simulators, the fake core and a real broker.

#include <gtest/gtest.h>

#include <condition_variable>

#include "cloud/mqtt_client.h"
#include "core/log.h"
#include "devsim/b3r_sim.h"
#include "devsim/core_sim.h"
#include "devsim/hongtu_sim.h"
#include "services/access_control_server_service_impl.h"
#include "services/server_fixture.h"
#include "support/fake_services.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using devsim::B3RSim;
using devsim::B3RVideo;
using devsim::HongTuSim;
using testing::DeviceOf;
using testing::GatewayDir;
using testing::RecordingResponses;
using testing::ScopedEnv;
using testing::ServerAt;

TEST(ServerService, SyncFromCommandReplacesServersAnswersAndSendsKeepAlive) {
  GatewayDir dir;
  dir.Save({ServerAt("old", "B3R", "10.0.0.1")}, {});
  auto responses = std::make_shared<RecordingResponses>();
  auto gateway = std::make_shared<testing::FakeIntegrationGatewayService>();
  // The fake gateway service counts calls, so the keep-alive after a sync can be checked.
  AccessControlServerServiceImpl service(responses, nullptr, gateway);

  // The new list replaces the stored servers entirely: old disappears and only a and b remain.
  AccessControlServersData data{{ServerAt("a", "B3R", "10.0.0.2"), ServerAt("b", "HONGTU", "10.0.0.3")}};
  ASSERT_TRUE(service.SyncAccessControlServers("resp/t", "tx-1", data).has_value());
  AppConfig cfg = dir.Load();
  ASSERT_EQ(cfg.Servers.size(), 2u);
  EXPECT_EQ(cfg.Servers[0].ID, "a");
  EXPECT_EQ(cfg.Servers[1].Password, "admin");  // whole records
  ASSERT_EQ(responses->sent.size(), 1u);
  EXPECT_EQ(responses->sent[0].message, "Successfully synced 2 servers");
  EXPECT_EQ(gateway->Count("SendKeepAlive"), 1u);
}

TEST(ServerService, SyncFromCloudReplacesServersOrLeavesThemOnFailure) {
  GatewayDir dir;
  dir.Save({ServerAt("old", "B3R", "10.0.0.1")}, {});
  {
    AppConfig c = dir.Load();
    c.TenantID = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
    ASSERT_TRUE(SaveAppConfig(c).has_value());
  }
  devsim::CoreSim core;
  core.SetCheckSignatures(false);
  core.SetServers({ServerAt("c1", "B3R", "10.0.0.7")});
  // The adapter talks to the core simulator's base URL; the service below receives it as its
  // second argument.
  auto link = std::make_shared<AccessControlServerAdapter>(nullptr, nullptr, CoreApiTarget{core.BaseUrl(), ""});

  AccessControlServerServiceImpl none(nullptr, nullptr);
  // Without that adapter the cloud sync fails at once with an initialization error.
  EXPECT_EQ(none.SyncServersFromCloud({}).error().message(), "access control server adapter is not initialized");

  AccessControlServerServiceImpl service(nullptr, link);
  ASSERT_TRUE(service.SyncServersFromCloud({}).has_value());
  ASSERT_EQ(dir.Load().Servers.size(), 1u);
  EXPECT_EQ(dir.Load().Servers[0].ID, "c1");

  // After the list endpoint starts answering 500, a sync fails and the servers from the previous
  // sync stay.
  core.SetResponse("GET", "/api/public/access-control-servers", 500, "{}");
  auto failed = service.SyncServersFromCloud({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Contains("failed to fetch servers from cloud: "));
  EXPECT_EQ(dir.Load().Servers[0].ID, "c1");
}

TEST(ServerService, StatusCheckProbesEveryServerAndAnswersInConfigOrder) {
  GatewayDir dir;
  B3RSim b3r;
  HongTuSim hongtu;
  // This port is free and the test binds nothing to it, so s-down's probe fails and the server is
  // reported OFFLINE.
  int closed = testing::FreePort();
  dir.Save({ServerAt("s-b3r", "B3R", b3r.BaseAddress()), ServerAt("s-down", "B3R", fmt::format("127.0.0.1:{}", closed)),
            ServerAt("s-odd", "NOPE", "127.0.0.1"), ServerAt("s-ht", "HONGTU", hongtu.BaseAddress())},
           {});
  auto responses = std::make_shared<RecordingResponses>();
  AccessControlServerServiceImpl service(responses, nullptr);
  LogCapture log;
  service.CheckAccessControlServerStatus("resp/t", "tx-1");

  ASSERT_EQ(responses->sent.size(), 1u);
  EXPECT_TRUE(responses->sent[0].success);
  EXPECT_EQ(responses->sent[0].message, "Server status check completed");
  // The answer data is a JSON list of DeviceStatusResult with one entry per server in config
  // order, unsupported models included.
  auto results = Unmarshal<std::vector<DeviceStatusResult>>(responses->sent[0].data);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 4u);
  std::vector<std::string> ids, statuses;
  for (const auto& r : *results) ids.push_back(r.ID), statuses.push_back(r.Status);
  EXPECT_EQ(ids, (std::vector<std::string>{"s-b3r", "s-down", "s-odd", "s-ht"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"ONLINE", "OFFLINE", "OFFLINE", "ONLINE"}));
  // An unsupported model is reported OFFLINE, with the adapter error as its message.
  EXPECT_EQ((*results)[2].Message, "unsupported server model: NOPE");
  EXPECT_TRUE(log.Has(fmt::format("[ServerService] Server s-b3r ({}) is online", b3r.BaseAddress())));
  EXPECT_TRUE(log.Has("[ServerService] Server s-down (127.0.0.1:"));

  // Without a topic nothing is answered.
  service.CheckAccessControlServerStatus("", "tx-2");
  EXPECT_EQ(responses->sent.size(), 1u);
}

TEST(ServerService, ServerInfoComesFromTheStoredRecord) {
  GatewayDir dir;
  dir.Save({ServerAt("s1", "B3R", "10.0.0.1"), ServerAt("s1", "HONGTU", "10.0.0.2")}, {});
  auto responses = std::make_shared<RecordingResponses>();
  AccessControlServerServiceImpl service(responses, nullptr);

  auto info = service.GetServerInfo("resp/t", "tx-1", "s1");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Model, "B3R");  // the first with that id
  ASSERT_EQ(responses->sent.size(), 1u);
  EXPECT_TRUE(responses->sent[0].success);
  // No broker link at all, so no TLS: the credentials stay home.
  EXPECT_EQ(responses->sent[0].message,
            "Server info retrieved (passwords and tokens left out: the MQTT link is not TLS)");

  // Both topics fail the same way, but only the call with a topic publishes an answer, so exactly
  // one more message is recorded.
  for (const char* topic : {"resp/t", ""}) {
    auto unknown = service.GetServerInfo(topic, "tx-2", "s9");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "server ID s9 not found in gateway config");
  }
  ASSERT_EQ(responses->sent.size(), 2u);  // the topic-less call answers nothing
  EXPECT_FALSE(responses->sent[1].success);
  EXPECT_EQ(responses->sent[1].message, "server ID s9 not found in gateway config");
}

TEST(ServerService, CallbackOfEveryServerGoesOnPastAFailingOne) {
  GatewayDir dir;
  B3RSim first, third;
  dir.Save({ServerAt("s1", "B3R", first.BaseAddress()), ServerAt("s2", "NOPE", "10.0.0.2"),
            ServerAt("s3", "B3R", third.BaseAddress())},
           {}, "192.0.2.10");
  ScopedEnv port("API_SERVICE_PORT", "4555");
  AccessControlServerServiceImpl service(nullptr, nullptr);
  LogCapture log;
  ASSERT_TRUE(service.SetAllServersCallback().has_value());

  const std::string target = "http://192.0.2.10:4555/third-party/megvii/b3r";
  EXPECT_EQ(first.HttpReports()["main"]["url"], target);
  EXPECT_EQ(third.HttpReports()["main"]["url"], target);
  EXPECT_TRUE(log.Has("[SERVER-CALLBACK] Setting callback for 3 configured servers..."));
  // s2's failure is logged once, the loop still reaches s3, and the overall result stays
  // successful.
  EXPECT_EQ(log.Count("[SERVER-CALLBACK] Error setting callback for server"), 1u);
  EXPECT_TRUE(log.Has("[SERVER-CALLBACK] Error setting callback for server s2: failed to create server adapter: "
                      "unsupported server model: NOPE (response: )"));
  EXPECT_TRUE(log.Has("[SERVER-CALLBACK] Successfully set callback for server s3 (s3-name, B3R)"));
  // With an IP configured, no empty-address warning is logged.
  EXPECT_FALSE(log.Has("IP_ADDRESS"));
}

TEST(ServerService, SingleCallbackWarnsWhenTheGatewayAddressIsMissing) {
  GatewayDir dir;
  B3RSim sim;
  dir.Save({ServerAt("s1", "B3R", sim.BaseAddress())}, {}, "");
  ScopedEnv port("API_SERVICE_PORT", nullptr);
  AccessControlServerServiceImpl service(nullptr, nullptr);
  LogCapture log;
  auto r = service.SetServerCallback({}, "s1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(sim.HttpReports()["main"]["url"], "http://127.0.0.1:4444/third-party/megvii/b3r");
  EXPECT_TRUE(log.Has("Warning: IP_ADDRESS is empty"));

  auto unknown = service.SetServerCallback({}, "s9");
  ASSERT_FALSE(unknown.ok());
  // An unknown id fails with the usual not-found message.
  EXPECT_EQ(unknown.error->message(), "server ID s9 not found in gateway config");
}

// The answer of a device import reaches the broker on the command's response topic.
TEST(ServerService, ImportAnswerIsPublishedOnTheResponseTopic) {
  GatewayDir dir;
  B3RSim sim;
  sim.AddVideo(B3RVideo{.videoNo = 1, .videoName = "Gate", .url = "rtsp://10.0.0.5/main"});
  dir.Save({ServerAt("s1", "B3R", sim.BaseAddress())}, {DeviceOf("s1", "cam-1", 1, "Old")});
  {
    AppConfig c = dir.Load();
    c.TenantID = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
    c.GatewayID = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";
    ASSERT_TRUE(SaveAppConfig(c).has_value());
  }

  testing::MosquittoBroker broker;
  // The listener subscribes to resp/# before the gateway publishes, so the answer cannot go out
  // while nobody is listening.
  auto listener = ConnectBroker("127.0.0.1", broker.port(), "test-listener", nullptr, "", "");
  ASSERT_TRUE(listener);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<MqttMessage> got;
  // The callback may run on another thread, so messages are handed to the test thread under mu and
  // cv.
  ASSERT_TRUE(listener
                  ->Subscribe({{"resp/#", 1}},
                              [&](const MqttClientPtr&, const MqttMessage& m) {
                                std::lock_guard lock(mu);
                                got.push_back(m);
                                cv.notify_all();
                              })
                  .has_value());
  auto gateway = ConnectBroker("127.0.0.1", broker.port(), "test-gateway", nullptr, "", "");
  ASSERT_TRUE(gateway);

  // TransactionResponseAdapter over the gateway link sends the service's answers as MQTT messages,
  // where RecordingResponses kept them in memory.
  AccessControlServerServiceImpl service(std::make_shared<TransactionResponseAdapter>(LinkTo(gateway)), nullptr);
  const std::string tx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";
  ASSERT_TRUE(service.SyncDevicesFromServer({}, "resp/import", tx, "s1").has_value());

  std::unique_lock lock(mu);
  // The test waits up to ten seconds for the first message to reach the listener.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0].topic, "resp/import");
  auto body = ParseJson(got[0].payload);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["transactionId"], tx);
  EXPECT_EQ((*body)["success"], true);
  EXPECT_EQ((*body)["message"], "Successfully synced 1 devices for server s1");
  EXPECT_EQ((*body)["data"]["serverId"], "s1");
  // cam-1 keeps its id and takes the reported name Gate through channel 1, so the import totals
  // one device.
  EXPECT_EQ((*body)["data"]["totalDevices"], 1);
  EXPECT_EQ((*body)["data"]["devices"][0]["id"], "cam-1");
  EXPECT_EQ((*body)["data"]["devices"][0]["name"], "Gate");
  // mu is released before disconnecting, since the subscription callback locks it too.
  lock.unlock();
  gateway->Disconnect(0ms);
  listener->Disconnect(0ms);
}

}  // namespace
}  // namespace norvane
