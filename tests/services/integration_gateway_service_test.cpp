// The gateway's identity, pairing and liveness against a real broker, the fake core and the
// ShenXing and B3R simulators.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "devsim/b3r_sim.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/log.h"
#include "core/text.h"
#include "devsim/core_sim.h"
#include "services/identity_fixture.h"
#include "services/integration_gateway_service_impl.h"
#include "devsim/shenxing_sim.h"
#include "support/fake_services.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// Reads the whole file into a string; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Accepted values include empty and non-ASCII letters; refused ones hold MQTT topic wildcards or
// separators, URL delimiters, whitespace, control bytes, Unicode space or line separators, or
// bytes that are not UTF-8.
TEST(IdentifierRule, RefusesWhatWouldChangeATopicFilterOrAUrl) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The std::string built with length 3 keeps the embedded NUL, which a plain literal would cut
  // off after the a.
  const Case cases[] = {
      {"", true},
      {kGatewayA, true},
      {"site-7_gateway.B", true},
      {"网关-1", true},
      {"a/b", false},
      {"a+b", false},
      {"#", false},
      {"a?x=1", false},
      {"a&b", false},
      {"50%25", false},
      {"a b", false},
      {"a\tb", false},
      {"tail\n", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\xa0z", false},      // no-break space
      {"a\xe2\x80\xa8z", false},  // line separator
      {"bad\xff", false},         // not UTF-8
  };
  for (const auto& c : cases) {
    auto r = ValidateExternalIdentifier("gateway ID", c.value);
    EXPECT_EQ(r.has_value(), c.ok) << Quote(c.value);
    // Every refusal names the label passed in, so the message starts with invalid followed by
    // gateway ID.
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("invalid gateway ID ")) << r.error().message();
    }
  }
}

// Builds the service on a real broker link, pointed at the fake core, with callbacks that only
// record what happened.
class GatewayServiceTest : public ::testing::Test {
 protected:
  GatewayServiceTest() {
    // CORE_API_BASE_URL points at the fake core for as long as the fixture lives; core is declared
    // first so its URL exists here.
    setenv_base_ = std::make_unique<ScopedEnv>("CORE_API_BASE_URL", core.BaseUrl().c_str());
    options.link = world.link();
    // The callback and the test thread both touch commands, so every access goes through mu.
    options.command_callback = [this](const MqttClientPtr&, const MqttMessage& m) {
      std::lock_guard lock(mu);
      commands.push_back(m.topic);
    };
    // Terminate only sets a flag, which the restart test polls.
    options.terminate = [this] { terminated.store(true); };
    // Both adapters share the world's broker link, so answers reach the subscriber on the same
    // broker that delivers commands.
    service = std::make_shared<IntegrationGatewayServiceImpl>(
        std::make_shared<IntegrationGatewayAdapter>(world.link(), nullptr, CoreApiTarget{core.BaseUrl(), ""}),
        std::make_shared<TransactionResponseAdapter>(world.link()), options);
  }

  std::vector<std::string> Commands() {
    std::lock_guard lock(mu);
    return commands;
  }

  devsim::CoreSim core;
  std::unique_ptr<ScopedEnv> setenv_base_;
  GatewayWorld world;
  IntegrationGatewayOptions options;
  std::shared_ptr<IntegrationGatewayServiceImpl> service;
  std::mutex mu;
  std::vector<std::string> commands;
  std::atomic<bool> terminated{false};
};

TEST_F(GatewayServiceTest, PairingSetsIdentityAndSubscribesTheNewIdAtOnce) {
  const std::string new_gateway = "gw-site-7";
  // The envelope tenant is what ends up in the config, because data carries an empty tenantId.
  const Uuid envelope_tenant = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
  IntegrationGatewayData data{new_gateway, "", "Lobby", "10.1.2.3"};
  ASSERT_TRUE(service->UpdateIntegrationGatewayConfigs(envelope_tenant, "resp/pair", data));

  AppConfig cfg = world.Config();
  EXPECT_EQ(cfg.GatewayID, new_gateway);
  EXPECT_EQ(cfg.TenantID, "11111111-2222-4333-8444-555555555555");  // from the envelope
  EXPECT_EQ(cfg.GatewayName, "Lobby");
  EXPECT_EQ(cfg.IPAddress, "10.1.2.3");

  ASSERT_TRUE(world.sub().WaitFor("resp/pair", 1));
  Json answer = world.sub().On("resp/pair")[0].payload;
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "success");
  // The answer data echoes the name and the new gateway ID with status SUCCESS.
  EXPECT_EQ(answer["data"], Json::parse(R"({"name":"Lobby","gatewayId":"gw-site-7","status":"SUCCESS"})"));

  // Commands on the new id reach the router without a reconnection.
  world.sub().Publish(new_gateway + "/devices/status", "{}");
  EXPECT_TRUE(WaitUntil([&] { return !Commands().empty(); }, 5s));
  EXPECT_EQ(Commands().at(0), new_gateway + "/devices/status");

  // A nil envelope tenant and an empty tenantId keep the tenant.
  ASSERT_TRUE(service->UpdateIntegrationGatewayConfigs(Uuid{}, "", IntegrationGatewayData{}));
  EXPECT_EQ(world.Config().TenantID, "11111111-2222-4333-8444-555555555555");
}

// Two refusals, one on the gateway ID and one on the tenant; both send an answer starting with
// invalid and leave the config byte for byte as before, compared through Marshal.
TEST_F(GatewayServiceTest, InvalidIdentifierIsRefusedAndNothingChanges) {
  AppConfig before = world.Config();
  for (IntegrationGatewayData data : {IntegrationGatewayData{"gw/#", "", "x", ""},
                                      IntegrationGatewayData{"", "tenant +", "x", ""}}) {
    auto r = service->UpdateIntegrationGatewayConfigs(Uuid{}, "resp/bad", data);
    ASSERT_FALSE(r);
  }
  ASSERT_TRUE(world.sub().WaitFor("resp/bad", 2));
  for (const auto& m : world.sub().On("resp/bad")) {
    EXPECT_EQ(m.payload["success"], false);
    EXPECT_TRUE(m.payload["message"].get<std::string>().starts_with("invalid ")) << m.payload.dump();
  }
  EXPECT_EQ(Marshal(world.Config()), Marshal(before));
  // A topic under the refused ID's prefix must not reach the router; 200ms is how long the test
  // waits for a stray command, since an absence cannot be waited on.
  world.sub().Publish("gw/x", "{}");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Commands().empty());
}

// Builds a device entry with admin credentials, the password the face-check test shows the
// ShenXing simulator accepting.
AccessControlDevice Terminal(const std::string& id, const std::string& address, const std::string& model = "SHENXING") {
  AccessControlDevice d;
  d.ID = id;
  d.IPAddress = address;
  d.Model = model;
  d.Username = "admin";
  d.Password = "admin";
  return d;
}

TEST_F(GatewayServiceTest, KeepAliveCarriesEveryDeviceInOrderAndServersOnlyWhenConfigured) {
  devsim::ShenXingSim terminal;
  world.Edit([&](AppConfig& c) {
    // A closed port, a live simulator and an unknown model: the report keeps this order and only
    // the simulator comes out ONLINE.
    c.Devices = {Terminal("d-closed", "127.0.0.1:" + std::to_string(ClosedPort())),
                 Terminal("d-live", terminal.Address()),
                 Terminal("d-camera", "127.0.0.1:1", "SOME-CAMERA")};  // no adapter: always OFFLINE
  });
  ASSERT_TRUE(service->SendKeepAlive());
  ASSERT_TRUE(world.sub().WaitFor("core/gateway/keep-alive", 1));
  Json ka = world.sub().On("core/gateway/keep-alive")[0].payload;
  EXPECT_EQ(ka["tenantId"], kTenantA);
  EXPECT_EQ(ka["gatewayId"], kGatewayA);
  ASSERT_EQ(ka["data"]["deviceStatus"].size(), 3u);
  // With no servers configured the key is absent, not an empty list.
  EXPECT_FALSE(ka["data"].contains("serverStatus"));
  const char* expected[][2] = {{"d-closed", "OFFLINE"}, {"d-live", "ONLINE"}, {"d-camera", "OFFLINE"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ka["data"]["deviceStatus"][i]["deviceId"], expected[i][0]);
    EXPECT_EQ(ka["data"]["deviceStatus"][i]["status"], expected[i][1]);
  }

  devsim::B3RSim server;
  world.Edit([&](AppConfig& c) {
    AccessControlServer s;
    s.ID = "srv-1";
    s.Model = "B3R";
    s.IPAddress = server.BaseAddress();
    c.Servers = {s};
  });
  ASSERT_TRUE(service->SendKeepAlive());
  ASSERT_TRUE(world.sub().WaitFor("core/gateway/keep-alive", 2));
  // Index 1 is the second keep-alive, sent after the B3R server was added; its entry carries the
  // server's address and ONLINE.
  ka = world.sub().On("core/gateway/keep-alive")[1].payload;
  EXPECT_EQ(ka["data"]["serverStatus"],
            Json::parse(R"([{"serverId":"srv-1","ipAddress":")" + server.BaseAddress() + R"(","status":"ONLINE"}])"));
}

TEST_F(GatewayServiceTest, UnpairEmptiesListsKeepsIdentityAndStopsKeepAlives) {
  world.Edit([&](AppConfig& c) {
    c.Devices = {Terminal("d1", "127.0.0.1:1")};
    c.Servers = {AccessControlServer{.ID = "s1"}};
  });
  // The answer to the unpair carries the transaction ID passed here.
  ASSERT_TRUE(service->RemoveIntegrationGatewayConfigs("resp/unpair", "7a0c5b1e-2d3f-4a5b-8c6d-7e8f9a0b1c2d"));
  AppConfig cfg = world.Config();
  EXPECT_EQ(cfg.TenantID, "");
  EXPECT_EQ(cfg.GatewayID, kGatewayA);
  EXPECT_EQ(cfg.GatewayName, "Site gateway");
  EXPECT_TRUE(cfg.Devices.empty());
  EXPECT_TRUE(cfg.Servers.empty());
  // On disk the DEVICES key holds an empty array, not null or a missing key.
  EXPECT_EQ(Json::parse(ReadFile("config.json"))["DEVICES"], Json::array());

  ASSERT_TRUE(world.sub().WaitFor("resp/unpair", 1));
  EXPECT_EQ(world.sub().On("resp/unpair")[0].payload["transactionId"], "7a0c5b1e-2d3f-4a5b-8c6d-7e8f9a0b1c2d");

  LogCapture log;
  // With no tenant a keep-alive fails with an error and a log line rather than publishing.
  auto ka = service->SendKeepAlive();
  ASSERT_FALSE(ka);
  EXPECT_EQ(ka.error().message(), "tenant ID is empty");
  EXPECT_TRUE(log.Has("failed to send keep-alive: tenant ID is empty"));
}

// Three starts on one token give one loop: a second keep-alive start and an HTTP heartbeat start
// while it runs add nothing, as the single start log, absent heartbeat logs and zero HTTP requests
// show.
TEST_F(GatewayServiceTest, OneLivenessLoopWhateverStartsIt) {
  LogCapture log;
  std::stop_source run;
  ASSERT_TRUE(service->StartKeepAliveLoop(run.get_token(), 50ms));
  ASSERT_TRUE(service->StartKeepAliveLoop(run.get_token(), 50ms));
  ASSERT_TRUE(service->StartHTTPHeartbeatLoop(run.get_token(), 50ms));
  // Three keep-alives at 50ms show the one loop repeats.
  ASSERT_TRUE(world.sub().WaitFor("core/gateway/keep-alive", 3));
  run.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return log.Has("KeepAlive loop stopped"); }, 5s));
  EXPECT_EQ(log.Count("KeepAlive loop started (Interval: 50ms)"), 1u);
  EXPECT_FALSE(log.Has("[HEARTBEAT-HTTP]"));
  EXPECT_EQ(core.Count("/api/public/integration-gateways/keep-alive"), 0u);

  // Once stopped, the HTTP heartbeat may start.
  std::stop_source http;
  // With a one-hour interval the first beat still reaches the core within five seconds, so the
  // loop sends before its first wait.
  ASSERT_TRUE(service->StartHTTPHeartbeatLoop(http.get_token(), 1h));
  EXPECT_TRUE(core.WaitForRequests("/api/public/integration-gateways/keep-alive", 1, 5s));
  http.request_stop();
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[HEARTBEAT-HTTP] Heartbeat loop stopped"); }, 5s));
}

// The empty device list leads to no device-service calls; the one-device list leads to
// SetAllDevicesCallback then FetchAllDevicesInfo.
TEST_F(GatewayServiceTest, UnifiedSyncReplacesOnlyTheListsGiven) {
  auto devices = std::make_shared<FakeAccessControlDeviceService>();
  service->SetDeviceService(devices);
  world.Edit([&](AppConfig& c) {
    c.Devices = {Terminal("d1", "127.0.0.1:1")};
    c.Servers = {AccessControlServer{.ID = "s1"}};
  });

  // An empty device list is present: it empties DEVICES and registers nothing.
  GatewaySyncData only_devices;
  only_devices.DeviceDataList = std::vector<AccessControlDevice>{};
  ASSERT_TRUE(service->SyncIntegrationGatewayConfigs("resp/sync", "tx-s", only_devices));
  EXPECT_TRUE(world.Config().Devices.empty());
  ASSERT_EQ(world.Config().Servers.size(), 1u);
  EXPECT_EQ(devices->Count("SetAllDevicesCallback"), 0u);

  GatewaySyncData both;
  both.ServerDataList = std::vector<AccessControlServer>{};
  both.DeviceDataList = std::vector<AccessControlDevice>{Terminal("d2", "127.0.0.1:1")};
  ASSERT_TRUE(service->SyncIntegrationGatewayConfigs("resp/sync", "tx-s", both));
  EXPECT_TRUE(world.Config().Servers.empty());
  ASSERT_EQ(world.Config().Devices.size(), 1u);
  auto calls = devices->Calls();
  // Two calls in all, both from the second sync, in this order.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "SetAllDevicesCallback");
  EXPECT_EQ(calls[1].op, "FetchAllDevicesInfo");

  // Without data: only the answer and a keep-alive.
  ASSERT_TRUE(service->SyncIntegrationGatewayConfigs("resp/sync", "tx-s", std::nullopt));
  EXPECT_EQ(world.Config().Devices.size(), 1u);
  // Three syncs produce three answers and three keep-alives, the one without data included.
  ASSERT_TRUE(world.sub().WaitFor("resp/sync", 3));
  ASSERT_TRUE(world.sub().WaitFor("core/gateway/keep-alive", 3));
  EXPECT_EQ(world.sub().On("resp/sync")[2].payload["data"]["status"], "SUCCESS");
}

TEST_F(GatewayServiceTest, ActivationStoresTheIdentityTheCoreReturns) {
  world.Edit([](AppConfig& c) {
    c.TenantID = "";
    c.GatewayName = "";
    c.IPAddress = "192.168.9.9";
  });
  core.SetActivation(ActivateGatewayResponse{
      true, "ok", GatewayActivationData{"gw-activated", "22222222-3333-4444-8555-666666666666", "", "s3cr3t"}});
  // The request carries the code, a default name and the configured IP address in the macAddress
  // field, as read back from the core's last request.
  auto r = service->ActivateGateway({}, "", "123456", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SecretKey, "s3cr3t");  // handed back, never stored

  auto sent = Json::parse(core.Requests().back().body);
  EXPECT_EQ(sent["code"], "123456");
  EXPECT_EQ(sent["name"], "Norvane Gateway");
  EXPECT_EQ(sent["macAddress"], "192.168.9.9");
  AppConfig cfg = world.Config();
  EXPECT_EQ(cfg.GatewayID, "gw-activated");
  EXPECT_EQ(cfg.TenantID, "22222222-3333-4444-8555-666666666666");
  EXPECT_EQ(ReadFile("config.json").find("s3cr3t"), std::string::npos);

  // An answer whose id would be a topic wildcard is refused; nothing is saved.
  core.SetActivation(ActivateGatewayResponse{true, "ok", GatewayActivationData{"gw/+", "t", "n", "k"}});
  auto bad = service->ActivateGateway({}, "", "123456", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("activation error: invalid gateway ID")) << bad.error().message();
  EXPECT_EQ(world.Config().GatewayID, "gw-activated");

  // A 400 from the core also fails with the activation prefix and saves nothing.
  core.SetResponse("POST", "/api/public/integration-gateways/activate", 400, R"({"success":false})");
  auto refused = service->ActivateGateway({}, "", "000000", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("activation error: "));
  EXPECT_EQ(world.Config().GatewayID, "gw-activated");
}

// A restart_delay of 300ms puts a gap between the answer and terminate, so the test can see the
// call return before the flag is set.
TEST_F(GatewayServiceTest, RestartAnswersFirstThenTerminates) {
  TimingPolicy t = FastTiming();
  t.restart_delay = 300ms;
  ScopedTiming slow_restart(t);
  ASSERT_TRUE(service->RestartGateway("resp/restart", "tx-r"));
  // Checked right after the call returns, inside the 300ms delay.
  EXPECT_FALSE(terminated.load());
  ASSERT_TRUE(world.sub().WaitFor("resp/restart", 1));
  Json answer = world.sub().On("resp/restart")[0].payload;
  EXPECT_EQ(answer["message"], "Gateway is restarting");
  EXPECT_EQ(answer["data"]["status"], "RESTARTING");
  EXPECT_TRUE(WaitUntil([&] { return terminated.load(); }, 5s));
}

// With the tenant cleared, the announcement takes its tenant from the argument and its gateway ID
// from the config, with an empty status.
TEST_F(GatewayServiceTest, DiscoveryIsAnnouncedWhileUnpaired) {
  world.Edit([](AppConfig& c) { c.TenantID = ""; });
  const Uuid tenant = *Uuid::Parse(kTenantA);
  ASSERT_TRUE(service->SendIntegrationGatewayDiscoverable(tenant));
  ASSERT_TRUE(world.sub().WaitFor("core/gateway/visible", 1));
  Json m = world.sub().On("core/gateway/visible")[0].payload;
  EXPECT_EQ(m["tenantId"], kTenantA);
  EXPECT_EQ(m["data"]["gatewayId"], kGatewayA);
  EXPECT_EQ(m["data"]["status"], "");
}

}  // namespace
}  // namespace norvane::testing
