// Configuration updates, pairing and the pages: config.json as the actions leave it, the
// answers, and what the rendered page shows (and never shows).

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "support/fake_services.h"
#include "support/test_support.h"
#include "web/device_handler.h"
#include "web/web_assets.h"

namespace norvane::web {
namespace {

using testing::ScopedEnv;

class ConfigApi : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig c = configstore::DefaultAppConfig();
    c.GatewayID = "gw-1";
    c.GatewayName = "Lobby";
    c.TenantID = "tenant-1";
    c.IPAddress = "192.168.1.2";
    AccessControlDevice d;
    d.ID = "dev-1";
    d.Model = "SX-100";
    d.Port = 8080;
    c.Devices = {d};
    AccessControlServer s;
    s.ID = "srv-1";
    s.APIToken = "server-api-token-value";
    c.Servers = {s};
    ASSERT_TRUE(SaveAppConfig(c));
  }
  WebResponse Post(WebResponse (DeviceHandler::*m)(const WebRequest&) const, const std::string& body) {
    WebRequest r;
    r.method = "POST";
    r.body = body;
    return (handler_.*m)(r);
  }
  static Json Parse(const WebResponse& r) { return Json::parse(r.body); }
  static AppConfig Config() { return *GetAppConfig(); }

  testing::TempDir dir_;
  testing::ScopedChdir cd_{dir_.path()};
  std::shared_ptr<testing::FakeAccessControlDeviceService> devices_ =
      std::make_shared<testing::FakeAccessControlDeviceService>();
  std::shared_ptr<testing::FakeIntegrationGatewayService> gateway_ =
      std::make_shared<testing::FakeIntegrationGatewayService>();
  DeviceHandler handler_{devices_, std::make_shared<testing::FakeAccessControlServerService>(), gateway_, "[]"};
};

TEST_F(ConfigApi, ActionsAnswerAndChangeOnlyTheirField) {
  struct Case {
    const char* body;
    int status;
    const char* message;
    std::function<void(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"", 400, "Invalid request format", {}},
      {R"({"action":"Name","deviceName":"x"})", 400, "Invalid action", {}},
      {R"({})", 400, "Invalid action", {}},
      {R"({"action":"name"})", 400, "Device name cannot be empty", {}},
      {R"({"action":"name","deviceName":"Gate <A>"})", 200, "Device name updated successfully",
       [](const AppConfig& c) {
         EXPECT_EQ(c.GatewayName, "Gate <A>");
         EXPECT_EQ(c.GatewayID, "gw-1");
       }},
      {R"({"action":"gatewayId"})", 400, "Gateway ID cannot be empty", {}},
      {R"({"action":"gatewayId","gatewayId":"gw-2"})", 200, "Gateway ID updated successfully",
       [](const AppConfig& c) { EXPECT_EQ(c.GatewayID, "gw-2"); }},
      {R"({"action":"ip"})", 400, "IP address cannot be empty", {}},
      // Terminals push to this address: an IP address and nothing that steers them elsewhere.
      {R"({"action":"ip","ipAddress":"not-an-ip","subnetMask":"255.0.0.0"})", 400,
       "IP address must be an IPv4 or IPv6 address", [](const AppConfig& c) { EXPECT_EQ(c.IPAddress, "192.168.1.2"); }},
      {R"({"action":"ip","ipAddress":"127.0.0.9:8081/steal?x="})", 400, "IP address must be an IPv4 or IPv6 address",
       [](const AppConfig& c) { EXPECT_EQ(c.IPAddress, "192.168.1.2"); }},
      {R"({"action":"ip","ipAddress":"fd00::12"})", 200, "Gateway IP address updated in config.json successfully.",
       [](const AppConfig& c) { EXPECT_EQ(c.IPAddress, "fd00::12"); }},
      {R"({"action":"ip","ipAddress":"10.0.0.7"})", 200, "Gateway IP address updated in config.json successfully.",
       [](const AppConfig& c) { EXPECT_EQ(c.IPAddress, "10.0.0.7"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto resp = Post(&DeviceHandler::UpdateConfig, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(Parse(resp), (Json{{"error", c.status != 200}, {"message", c.message}}));
    if (c.check) c.check(Config());
  }
}

TEST_F(ConfigApi, GatewayIdThatWouldBreakTheSubscriptionIsRefused) {
  for (const char* bad : {"gw/1", "gw+", "a#", "has space", "x\\u0001"}) {
    SCOPED_TRACE(bad);
    auto resp = Post(&DeviceHandler::UpdateConfig, std::string(R"({"action":"gatewayId","gatewayId":")") + bad + "\"}");
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(Parse(resp)["error"].get<bool>());
    EXPECT_EQ(Config().GatewayID, "gw-1");
  }
}

TEST_F(ConfigApi, UnpairAndResetGoThroughTheGatewayService) {
  auto resp = Post(&DeviceHandler::UpdateConfig, R"({"action":"unpair"})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Parse(resp)["message"], "Gateway unpaired successfully");
  EXPECT_EQ(gateway_->Count("UnpairGateway"), 1u);

  gateway_->FailWith("UnpairGateway", "core refused");
  resp = Post(&DeviceHandler::UpdateConfig, R"({"action":"unpair"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(Parse(resp)["message"], "Failed to unpair gateway");

  // Reset clears the pairing locally even when the unpair call failed.
  resp = Post(&DeviceHandler::UpdateConfig, R"({"action":"reset"})");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(Parse(resp)["message"], "Configuration reset successfully. Gateway is now unpaired.");
  AppConfig c = Config();
  EXPECT_EQ(c.TenantID, "");
  EXPECT_TRUE(c.Devices.empty());
  EXPECT_EQ(c.GatewayID, "gw-1");
  EXPECT_EQ(c.GatewayName, "Lobby");
  EXPECT_EQ(c.IPAddress, "192.168.1.2");
  Json page = DeviceHandler::ConfigPageData();
  EXPECT_EQ(page["PairingStatus"], "not pairing");
  EXPECT_EQ(page["Devices"].size(), 0u);
}

TEST_F(ConfigApi, ActivationAnswersWithoutTheSecretAndPullsDevices) {
  struct Case {
    const char* body;
    int status;
    const char* message;
  };
  const Case refused[] = {
      {"{", 400, "Invalid request body"},
      {R"({"pairingCode":""})", 400, "Pairing code (6 digits) is required"},
  };
  for (const auto& c : refused) {
    auto resp = handler_.ActivateGateway(WebRequest{"POST", "/", "", {}, c.body});
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(Parse(resp), (Json{{"error", true}, {"message", c.message}}));
  }
  EXPECT_EQ(gateway_->Count("ActivateGateway"), 0u);

  gateway_->activation = {"gw-9", "tenant-9", "Lobby", "very-secret-key"};
  auto resp = handler_.ActivateGateway(WebRequest{"POST", "/", "", {}, R"({"pairingCode":"12","gatewayName":"L"})"});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body.find("very-secret-key"), std::string::npos);
  EXPECT_EQ(Parse(resp), Json::parse(R"({"error":false,"message":"Gateway activated and paired successfully!",
                                        "data":{"gatewayId":"gw-9","tenantId":"tenant-9","name":"Lobby"}})"));
  EXPECT_EQ(gateway_->CallsOf("ActivateGateway")[0].args, (std::vector<std::string>{"", "12", "L"}));
  EXPECT_TRUE(testing::WaitUntil([&] { return devices_->Count("SyncDevicesFromCloud") == 1; }, 5s));

  gateway_->FailWith("ActivateGateway", "invalid pairing code");
  resp = handler_.ActivateGateway(WebRequest{"POST", "/", "", {}, R"({"pairingCode":"000000"})"});
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(Parse(resp)["message"], "invalid pairing code");
}

TEST_F(ConfigApi, ActivationGoesOnlyToTheConfiguredCoreAndEchoesNoRemoteBody) {
  ScopedEnv core("CORE_API_BASE_URL", "http://127.0.0.1:8088/");
  // Another core in the request is refused before anything is sent.
  for (const char* url : {"http://127.0.0.9:8081", "http://127.0.0.1:8088.evil", "https://127.0.0.1:8088"}) {
    auto resp = handler_.ActivateGateway(
        WebRequest{"POST", "/", "", {}, std::string(R"({"pairingCode":"12","coreUrl":")") + url + "\"}"});
    EXPECT_EQ(resp.status, 400) << url;
    EXPECT_NE(Parse(resp)["message"].get<std::string>().find("coreUrl"), std::string::npos);
  }
  EXPECT_EQ(gateway_->Count("ActivateGateway"), 0u);
  // The configured one, with or without its trailing slash, goes through (as the configured address).
  for (const char* url : {"http://127.0.0.1:8088", "http://127.0.0.1:8088/"}) {
    auto resp = handler_.ActivateGateway(
        WebRequest{"POST", "/", "", {}, std::string(R"({"pairingCode":"12","coreUrl":")") + url + "\"}"});
    EXPECT_EQ(resp.status, 200) << url;
  }
  for (const auto& call : gateway_->CallsOf("ActivateGateway")) EXPECT_EQ(call.args[0], "");

  // What the core answered stays in the log.
  gateway_->FailWith("ActivateGateway", "activation error: activation failed with status 400: <html>secret page</html>");
  auto resp = handler_.ActivateGateway(WebRequest{"POST", "/", "", {}, R"({"pairingCode":"000000"})"});
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(Parse(resp)["message"], "activation error: activation failed with status 400");
  gateway_->FailWith("ActivateGateway",
                     R"(activation error: activation failed with status 400: {"success":false,"message":"invalid pairing code","trace":"x"})");
  resp = handler_.ActivateGateway(WebRequest{"POST", "/", "", {}, R"({"pairingCode":"000000"})"});
  EXPECT_EQ(Parse(resp)["message"], "activation error: activation failed with status 400: invalid pairing code");
  gateway_->FailWith("ActivateGateway", "activation error: failed to parse activation response: bad (raw: {\"k\":1})");
  resp = handler_.ActivateGateway(WebRequest{"POST", "/", "", {}, R"({"pairingCode":"000000"})"});
  EXPECT_EQ(Parse(resp)["message"], "activation error: failed to parse activation response: bad");
}

TEST_F(ConfigApi, PageDataFollowsConfigAndModeAndNeverHoldsTheToken) {
  ScopedEnv mode("GATEWAY_COMMUNICATION_MODE", nullptr), enabled("MQTT_ENABLED", "0");
  Json j = DeviceHandler::ConfigPageData();
  EXPECT_EQ(j["DeviceName"], "Lobby");
  EXPECT_EQ(j["PairingStatus"], "paired");
  EXPECT_EQ(j["TenantID"], "tenant-1");
  EXPECT_EQ(j["CommMode"], "HTTP");
  EXPECT_EQ(j["Devices"][0]["port"], 8080);
  EXPECT_EQ(j["Servers"][0]["hasApiToken"], true);
  EXPECT_EQ(j.dump().find("server-api-token-value"), std::string::npos);
  {
    ScopedEnv m("GATEWAY_COMMUNICATION_MODE", "mqtt");
    EXPECT_EQ(DeviceHandler::ConfigPageData()["CommMode"], "MQTT");
  }
  // An unreadable config.json (and no backup): defaults, still a page.
  ScopedEnv name("GATEWAY_NAME", nullptr), id("GATEWAY_ID", nullptr), tenant("TENANT_ID", nullptr);
  dir_.Write("config.json", "{broken");
  dir_.Write("config.json.bak", "{broken");
  auto page = handler_.ServeConfigPage(WebRequest{});
  EXPECT_EQ(page.status, 200);
  j = DeviceHandler::ConfigPageData();
  EXPECT_EQ(j["DeviceName"], "Norvane Gateway");
  EXPECT_EQ(j["TenantID"], "-");
  EXPECT_EQ(j["PairingStatus"], "not pairing");
  EXPECT_EQ(j["Devices"].size(), 0u);
}

TEST_F(ConfigApi, PagesAreEscapedSelfContainedAndCarryTheirPolicy) {
  AppConfig c = Config();
  c.GatewayName = "<img src=x onerror=window.x=1>";
  c.Devices[0].Model = "\"><script>alert(1)</script>";
  ASSERT_TRUE(SaveAppConfig(c));
  for (auto page : {&DeviceHandler::ServeConfigPage, &DeviceHandler::ServeDocsPage}) {
    auto resp = (handler_.*page)(WebRequest{});
    ASSERT_EQ(resp.status, 200);
    EXPECT_EQ(resp.content_type, "text/html; charset=utf-8");
    bool csp = false;
    for (auto& [k, v] : resp.headers) csp |= (k == "Content-Security-Policy" && v == "default-src 'self'; frame-ancestors 'none'");
    EXPECT_TRUE(csp);
    EXPECT_EQ(resp.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(resp.body.find("<script>alert"), std::string::npos);
    // Nothing from outside the gateway: no absolute URLs to load.
    EXPECT_EQ(resp.body.find("src=\"http"), std::string::npos);
    EXPECT_EQ(resp.body.find("href=\"http"), std::string::npos);
    EXPECT_EQ(resp.body.find("server-api-token-value"), std::string::npos);
  }
  EXPECT_NE(handler_.ServeConfigPage(WebRequest{}).body.find("&lt;img src=x"), std::string::npos);
}

TEST_F(ConfigApi, TemplatesParseAndStaticFilesAreServed) {
  EXPECT_TRUE(ValidatePageTemplates());
  WebRequest r;
  r.params["path"] = "/app.css";
  auto css = handler_.ServeStatic(r);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  for (const char* p : {"/../templates/config.html", "/", "/missing.js"}) {
    r.params["path"] = p;
    EXPECT_EQ(handler_.ServeStatic(r).status, 404) << p;
  }
  auto docs = handler_.ServeDocsDataJSON(WebRequest{});
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "[]");
  DeviceHandler empty(nullptr, nullptr, nullptr, "");
  docs = empty.ServeDocsDataJSON(WebRequest{});
  EXPECT_EQ(docs.status, 500);
  EXPECT_EQ(Parse(docs), Json::parse(R"({"error":true,"message":"Doc data not available"})"));
  // The embedded docs data holds both groups.
  auto embedded = EmbeddedWebFile("templates/doc_data.json");
  ASSERT_TRUE(embedded);
  Json groups = Json::parse(*embedded);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["groupId"], "api");
  EXPECT_EQ(groups[1]["groupId"], "mqtt");
}

TEST_F(ConfigApi, PageWarnsWhileTheBuiltInSigningKeyIsInUse) {
  {
    ScopedEnv key("CORE_API_SECRET_KEY", nullptr);
    EXPECT_EQ(DeviceHandler::ConfigPageData()["DefaultSigningKey"], true);
    EXPECT_NE(handler_.ServeConfigPage(WebRequest{}).body.find("id=\"default-key-warning\""), std::string::npos);
  }
  ScopedEnv key("CORE_API_SECRET_KEY", "site-key");
  ScopedEnv url("CORE_API_BASE_URL", "https://u:NvTestSecret-url@core.example/api?k=1");
  Json j = DeviceHandler::ConfigPageData();
  EXPECT_EQ(j["DefaultSigningKey"], false);
  EXPECT_EQ(j["CoreAPIURL"], "https://core.example/api");
  EXPECT_EQ(handler_.ServeConfigPage(WebRequest{}).body.find("default-key-warning"), std::string::npos);
}

}  // namespace
}  // namespace norvane::web
