// The management API through the route table, with recording fakes of the services:
// status, body and the service call each request makes.

#include <gtest/gtest.h>

#include <regex>

#include "core/config_store.h"
#include "support/fake_services.h"
#include "support/test_support.h"
#include "web/device_handler.h"

namespace norvane::web {
namespace {

using testing::RecordedCall;

// One recording fake per service. Each is held by shared_ptr so the handlers and the test inspect
// the same instance. Replacing f_ creates new fakes that handlers built earlier do not see.
struct Fakes {
  std::shared_ptr<testing::FakeAccessControlDeviceService> devices =
      std::make_shared<testing::FakeAccessControlDeviceService>();
  std::shared_ptr<testing::FakeAccessControlServerService> servers =
      std::make_shared<testing::FakeAccessControlServerService>();
  std::shared_ptr<testing::FakeIntegrationGatewayService> gateway =
      std::make_shared<testing::FakeIntegrationGatewayService>();
  std::shared_ptr<testing::FakePersonService> people = std::make_shared<testing::FakePersonService>();
};

class ManagementApi : public ::testing::Test {
 protected:
  // The saved config holds one device and one server that both carry passwords and tokens, so the
  // listing tests can check that these are left out.
  void SetUp() override {
    AppConfig c = configstore::DefaultAppConfig();
    c.GatewayID = "gw-1";
    c.GatewayName = "Lobby";
    c.TenantID = "tenant-1";
    AccessControlDevice d;
    d.ID = "dev-1";
    d.Model = "SX-100";
    d.IPAddress = "10.0.0.5";
    d.Password = "pw";
    d.Token = "tok";
    d.AccessToken = "at";
    d.APIToken = "api";
    c.Devices = {d};
    AccessControlServer s;
    s.ID = "srv-1";
    s.Model = "B3R";
    s.Password = "pw";
    s.APIToken = "api";
    s.AccessToken = "at";
    c.Servers = {s};
    ASSERT_TRUE(SaveAppConfig(c));
    Build();
  }
  // Wires the current fakes into fresh handlers and compiles the routes into table_. It must run
  // again after f_ is replaced, or the handlers keep calling the old fakes.
  void Build() {
    RouteHandlers h;
    device_ = std::make_shared<DeviceHandler>(f_.devices, f_.servers, f_.gateway, R"([{"groupId":"api"}])");
    AddManagementRoutes(h, device_, std::make_shared<SyncHandler>(f_.people));
    table_ = NewRouter(h);
  }
  // Splits the target at the first '?'. For example, "/api/device/info/x?deviceId=y" gives path
  // "/api/device/info/x" and query "deviceId=y". An unmatched route answers an empty 404 and a
  // redirect match answers its redirect status. Otherwise the path parameters are copied in and
  // the handler is called directly, without any server in between.
  WebResponse Call(const std::string& method, const std::string& target, const std::string& body = {}) {
    WebRequest r;
    r.method = method;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.body = body;
    auto m = table_->Find(r.method, r.path);
    if (m.kind != RouteMatch::kFound) return WebResponse::Text(m.kind == RouteMatch::kRedirect ? m.redirect_status : 404, "");
    r.params = m.params;
    return m.route->handler(r);
  }
  // On a body that does not parse, the test fails and an empty Json is returned.
  static Json Parse(const WebResponse& r) {
    auto j = ParseJson(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }
  // Concatenates the calls per service in a fixed order: devices, servers, gateway, people. Calls
  // to different services are therefore compared by that order, not by when they happened.
  std::vector<RecordedCall> AllCalls() const {
    std::vector<RecordedCall> all;
    for (const testing::CallRecorder* rec :
         {static_cast<const testing::CallRecorder*>(f_.devices.get()), static_cast<const testing::CallRecorder*>(f_.servers.get()),
          static_cast<const testing::CallRecorder*>(f_.gateway.get()), static_cast<const testing::CallRecorder*>(f_.people.get())})
      for (auto& c : rec->Calls()) all.push_back(c);
    return all;
  }

  testing::TempDir dir_;
  testing::ScopedChdir cd_{dir_.path()};
  Fakes f_;
  std::shared_ptr<DeviceHandler> device_;
  std::shared_ptr<const RouteTable> table_;
};

// One route check. setup runs on fresh fakes before the call, calls must match AllCalls exactly,
// and data is compared only when it is non-null.
struct Case {
  const char* name;
  const char* method;
  const char* target;
  const char* body;
  std::function<void(Fakes&)> setup;
  int status;
  const char* message;                  // exact "message"
  std::vector<RecordedCall> calls;       // every service call, in order
  const char* data = nullptr;            // exact "data" as JSON, when given
};

// Makes the fake's named operation fail with the given text.
void FailOp(testing::CallRecorder& r, const char* op, const char* text) { r.FailWith(op, text); }

TEST_F(ManagementApi, EndpointsAnswerWithTheirStatusMessageAndServiceCall) {
  const std::vector<Case> cases = {
      // Device test.
      {"test ok", "POST", "/api/device/test", R"({"deviceId":"dev-1"})", {}, 200, "Device test completed",
       {{"TestDeviceAPI", {"dev-1"}}}},
      {"test empty id", "POST", "/api/device/test", R"({"deviceId":""})", {}, 400, "Device ID is required", {}},
      {"test empty body", "POST", "/api/device/test", "", {}, 400, "Device ID is required", {}},
      {"test fails", "POST", "/api/device/test", R"({"deviceId":"x"})",
       [](Fakes& f) { FailOp(*f.devices, "TestDeviceAPI", "device x not found"); }, 500, "device x not found",
       {{"TestDeviceAPI", {"x"}}}},
      // Device functions.
      {"function targetId wins", "POST", "/api/device/execute-function",
       R"({"targetId":"t","deviceId":"d","function":"GetPersonList","params":{"limit":5}})", {}, 200,
       "Function GetPersonList executed successfully", {{"ExecuteDeviceFunction", {"t", "GetPersonList", R"({"limit":5})"}}}},
      {"function deviceId fallback", "POST", "/api/device/execute-function", R"({"deviceId":"d","function":"Login"})",
       {}, 200, "Function Login executed successfully", {{"ExecuteDeviceFunction", {"d", "Login", "{}"}}}},
      {"function no target", "POST", "/api/device/execute-function", R"({"function":"Login"})", {}, 400,
       "Device ID (targetId or deviceId) is required", {}},
      {"function no name", "POST", "/api/device/execute-function", R"({"targetId":"d"})", {}, 400,
       "Function name is required", {}},
      {"function bad body", "POST", "/api/device/execute-function", "{", {}, 400,
       "Invalid request body: unexpected end of JSON input", {}},
      {"function fails", "POST", "/api/device/execute-function", R"({"targetId":"d","function":"Login"})",
       [](Fakes& f) {
         // The call's error text becomes the message. The result's ErrorMessage set on the next
         // line is not what the message shows.
         FailOp(*f.devices, "ExecuteDeviceFunction", "login failed");
         f.devices->function_result.ErrorMessage = "bad password";
       },
       500, "login failed", {{"ExecuteDeviceFunction", {"d", "Login", "{}"}}}},
      // Person wipe.
      {"clear ok", "POST", "/api/device/clear-persons", R"({"deviceId":"dev-1"})",
       [](Fakes& f) { f.devices->raw = "{\"ok\":1}"; }, 200, "All persons on device dev-1 have been cleared successfully",
       {{"ClearAllPersonsFromDevice", {"dev-1"}}}, R"("{\"ok\":1}")"},
      {"clear no id", "POST", "/api/device/clear-persons", "{}", {}, 400, "Device ID is required", {}},
      {"clear fails keeps raw", "POST", "/api/device/clear-persons", R"({"deviceId":"dev-1"})",
       [](Fakes& f) {
         // raw is set before the failure. The 500 answer still carries that raw text as its data.
         f.devices->raw = "denied";
         FailOp(*f.devices, "ClearAllPersonsFromDevice", "failed to clear persons: denied");
       },
       500, "failed to clear persons: denied", {{"ClearAllPersonsFromDevice", {"dev-1"}}}, R"("denied")"},
      // Clocks.
      {"ntp one device", "POST", "/api/device/sync-ntp", R"({"deviceId":"dev-1","ntpServer":"10.0.0.1"})", {}, 200,
       "NTP synchronized successfully on device dev-1", {{"SyncDeviceNTP", {"dev-1", "10.0.0.1"}}}},
      {"ntp 'all' in any case", "POST", "/api/device/sync-ntp", R"({"deviceId":"aLl","ntpServer":"n"})",
       [](Fakes& f) { f.devices->ntp_report = {3, 2, 1, "n", {}}; }, 200,
       "NTP synchronization completed for 3 devices (2 succeeded, 1 failed)", {{"SyncAllDevicesNTP", {"n"}}}},
      {"ntp empty id is all", "POST", "/api/device/sync-ntp", R"({})", {}, 200,
       "NTP synchronization completed for 0 devices (0 succeeded, 0 failed)", {{"SyncAllDevicesNTP", {""}}}},
      {"ntp bad body", "POST", "/api/device/sync-ntp", "[1", {}, 400, "Invalid request body: unexpected end of JSON input",
       {}},
      {"ntp device fails", "POST", "/api/device/sync-ntp", R"({"deviceId":"d"})",
       [](Fakes& f) { FailOp(*f.devices, "SyncDeviceNTP", "unreachable"); }, 500, "unreachable",
       {{"SyncDeviceNTP", {"d", ""}}}, R"("")"},
      {"ntp all, undecodable body is empty", "POST", "/api/device/sync-all-ntp", "nope", {}, 200,
       "NTP synchronization completed for 0 devices (0 succeeded, 0 failed)", {{"SyncAllDevicesNTP", {""}}}},
      {"ntp all fails", "POST", "/api/device/sync-all-ntp", R"({"ntpServer":"n"})",
       [](Fakes& f) { FailOp(*f.devices, "SyncAllDevicesNTP", "failed to get app config: x"); }, 500,
       "failed to get app config: x", {{"SyncAllDevicesNTP", {"n"}}}},
      // Callbacks: failures are only logged.
      {"callbacks always 200", "POST", "/api/device/set-callback", "{}",
       [](Fakes& f) {
         // Both services fail, yet the answer is 200 and both calls are still made: devices first,
         // then servers.
         FailOp(*f.devices, "SetAllDevicesCallback", "all failed");
         FailOp(*f.servers, "SetAllServersCallback", "all failed");
       },
       200, "Device & Server callback commands enqueued successfully",
       {{"SetAllDevicesCallback", {}}, {"SetAllServersCallback", {}}}},
      // Device info: path, then body (POST) or query (GET).
      {"info path wins over query", "GET", "/api/device/info/x?deviceId=y", "", {}, 200,
       "Device info retrieved successfully", {{"GetDeviceInfo", {"", "", "x"}}}},
      {"info from body", "POST", "/api/device/info", R"({"deviceId":"b"})", {}, 200,
       "Device info retrieved successfully", {{"GetDeviceInfo", {"", "", "b"}}}},
      {"info empty body id", "POST", "/api/device/info", R"({"deviceId":""})", {}, 400, "Device ID is required", {}},
      {"info fails", "GET", "/api/device/info/x", "",
       [](Fakes& f) { FailOp(*f.devices, "GetDeviceInfo", "device not found: x"); }, 500, "device not found: x",
       {{"GetDeviceInfo", {"", "", "x"}}}},
      // Servers.
      {"server test ok", "POST", "/api/server/test", R"({"serverId":"srv-1"})", {}, 200, "Server test completed",
       {{"TestServerAPI", {"srv-1"}}}},
      {"server test no id", "POST", "/api/server/test", "x", {}, 400, "Server ID is required", {}},
      {"server function serverId fallback", "POST", "/api/server/execute-function",
       R"({"serverId":"s","function":"GetDevices"})", {}, 200, "Function GetDevices executed successfully",
       {{"ExecuteServerFunction", {"s", "GetDevices", "{}"}}}},
      {"server function no target", "POST", "/api/server/execute-function", R"({"deviceId":"d","function":"x"})", {},
       400, "Server ID (targetId or serverId) is required", {}},
      {"server callback one", "POST", "/api/server/set-callback", R"({"serverId":"s"})",
       [](Fakes& f) { f.servers->raw = "ok"; }, 200, "Server s callback configured successfully",
       {{"SetServerCallback", {"s"}}}},
      {"server callback one fails", "POST", "/api/server/set-callback", R"({"serverId":"s"})",
       [](Fakes& f) { FailOp(*f.servers, "SetServerCallback", "refused"); }, 400, "refused",
       {{"SetServerCallback", {"s"}}}},
      {"server callback empty body means all", "POST", "/api/server/set-callback", "", {}, 200,
       "All server callback commands executed successfully", {{"SetAllServersCallback", {}}}},
      {"server callback all fails", "POST", "/api/server/set-callback", "{}",
       [](Fakes& f) { FailOp(*f.servers, "SetAllServersCallback", "2 servers failed"); }, 400, "2 servers failed",
       {{"SetAllServersCallback", {}}}},
      {"server info query", "GET", "/api/server/info/s1", "", {}, 200, "Server info retrieved successfully",
       {{"GetServerInfo", {"", "", "s1"}}}},
      {"server info no id", "POST", "/api/server/info", "{}", {}, 400, "Server ID is required", {}},
      // Lists from the core.
      {"sync devices fails", "POST", "/api/sync/devices", "{}",
       [](Fakes& f) { FailOp(*f.devices, "SyncDevicesFromCloud", "core unreachable"); }, 400, "core unreachable",
       {{"SyncDevicesFromCloud", {}}}},
      {"sync servers ok", "POST", "/api/sync/servers", "{}", {}, 200,
       "Access control servers synced successfully from Cloud", {{"SyncServersFromCloud", {}}},
       R"([{"id":"srv-1","name":"","model":"B3R","ipAddress":""}])"},
      {"sync servers fails", "POST", "/api/sync/servers", "{}",
       [](Fakes& f) { FailOp(*f.servers, "SyncServersFromCloud", "core unreachable"); }, 400, "core unreachable",
       {{"SyncServersFromCloud", {}}}},
  };
  // Each case starts from fresh fakes and a rebuilt table, so calls and failures from one case
  // cannot leak into the next. SCOPED_TRACE names the failing case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f_ = Fakes{};
    Build();
    if (c.setup) c.setup(f_);
    auto resp = Call(c.method, c.target, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.content_type, "application/json; charset=utf-8");
    Json j = Parse(resp);
    EXPECT_EQ(j.value("message", ""), c.message);
    // The default given to value() equals the expected flag, so a body without an "error" key
    // passes this check.
    EXPECT_EQ(j.value("error", !(c.status == 200)), c.status != 200);
    EXPECT_EQ(AllCalls(), c.calls);
    if (c.data) EXPECT_EQ(j["data"], Json::parse(c.data));
  }
}

TEST_F(ManagementApi, RecordsLeaveOutPasswordsAndTokens) {
  AccessControlDevice d;
  d.ID = "dev-1";
  d.Password = "pw";
  d.Token = "t";
  d.AccessToken = "a";
  d.APIToken = "k";
  d.Username = "admin";
  f_.devices->device_info = d;
  AccessControlServer s;
  s.ID = "srv-1";
  s.Password = "pw";
  s.APIToken = "k";
  s.AccessToken = "a";
  f_.servers->server_info = s;
  for (const char* target : {"/api/device/info/dev-1", "/api/server/info/srv-1"}) {
    Json data = Parse(Call("GET", target))["data"];
    // target[5] is the letter after "/api/": 'd' for the device route and 's' for the server
    // route.
    EXPECT_EQ(data["id"], target[5] == 'd' ? "dev-1" : "srv-1");
    for (const char* key : {"password", "token", "accessToken", "apiToken"}) EXPECT_FALSE(data.contains(key)) << key;
  }
  // The synced device list must also leave out tokens, and the password value must not appear
  // anywhere in the entry.
  Json list = Parse(Call("POST", "/api/sync/devices", "{}"))["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "dev-1");
  EXPECT_EQ(list[0].dump().find("pw"), std::string::npos);
  EXPECT_FALSE(list[0].contains("token"));
}

TEST_F(ManagementApi, AllNtpAnswerCarriesCountsAndReport) {
  // The report fields are total, succeeded, failed and server, as the case giving "3 devices (2
  // succeeded, 1 failed)" shows. Here 2, 1, 1 reappear as the top-level totalDevices, successCount
  // and failedCount.
  f_.devices->ntp_report = {2, 1, 1, "10.10.10.2", {}};
  Json j = Parse(Call("POST", "/api/device/sync-all-ntp", R"({"ntpServer":"10.10.10.2"})"));
  EXPECT_EQ(j["totalDevices"], 2);
  EXPECT_EQ(j["successCount"], 1);
  EXPECT_EQ(j["failedCount"], 1);
  EXPECT_EQ(j["data"]["ntpServer"], "10.10.10.2");
}

TEST_F(ManagementApi, PeopleSyncAnswersAtOnceWithTransactionAndRunsInBackground) {
  const std::regex manual("manual-sync-[0-9a-f]{8}"), stop("stop-sync-[0-9a-f]{8}");
  // The answer comes back before the sync runs. The fake is called later, so the test polls up to
  // 5 s and then checks that args[0] is the same transaction id and args[1] holds the filter JSON.
  auto resp = Call("POST", "/api/sync/people", R"({"personCode":"P1","limit":50})");
  ASSERT_EQ(resp.status, 200);
  Json j = Parse(resp);
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["status"], "Success");
  EXPECT_EQ(j["message"], "People sync initiated in background.");
  std::string tx = j["transactionId"];
  EXPECT_TRUE(std::regex_match(tx, manual)) << tx;
  ASSERT_TRUE(testing::WaitUntil([&] { return f_.people->Count("SyncAllPersonsFromCloud") == 1; }, 5s));
  auto call = f_.people->CallsOf("SyncAllPersonsFromCloud")[0];
  EXPECT_EQ(call.args[0], tx);
  EXPECT_EQ(Json::parse(call.args[1])["personCode"], "P1");

  // An empty body is no filter at all.
  Call("POST", "/api/sync/people", "");
  ASSERT_TRUE(testing::WaitUntil([&] { return f_.people->Count("SyncAllPersonsFromCloud") == 2; }, 5s));
  // With an empty body the filter argument is the string "none".
  EXPECT_EQ(f_.people->CallsOf("SyncAllPersonsFromCloud")[1].args[1], "none");

  // Stop: deviceId first, then deviceIds in order, duplicates kept.
  f_.people->stopped = 4;
  j = Parse(Call("POST", "/api/sync/people/stop", R"({"deviceId":"a","deviceIds":["b","a"]})"));
  EXPECT_EQ(j["code"], 200);
  EXPECT_EQ(j["message"], "Sync stopped and device queue cleared successfully");
  EXPECT_EQ(j["clearedTasks"], 4);
  std::string stop_tx = j["transactionId"];
  EXPECT_TRUE(std::regex_match(stop_tx, stop)) << stop_tx;
  // The StopSync arguments are the stop transaction id, an empty second argument, then deviceId
  // and each entry of deviceIds. The duplicate "a" is passed through.
  EXPECT_EQ(f_.people->CallsOf("StopSync")[0].args, (std::vector<std::string>{stop_tx, "", "a", "b", "a"}));

  // A failing StopSync gives 500 with code, status and message in the body.
  f_.people->FailWith("StopSync", "queue gone");
  resp = Call("POST", "/api/sync/people/stop", "");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(Parse(resp), Json::parse(R"({"code":500,"status":"Error","message":"queue gone"})"));
}

// Null services are reported by the handlers as 400 with the service name. Passing a null
// SyncHandler leaves the people routes out of the table, so they answer 404.
TEST_F(ManagementApi, MissingServicesAreReported) {
  RouteHandlers h;
  AddManagementRoutes(h, std::make_shared<DeviceHandler>(nullptr, nullptr, nullptr, ""), nullptr);
  table_ = NewRouter(h);
  auto r = Call("POST", "/api/server/test", R"({"serverId":"s"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Parse(r)["message"], "AccessControlServerService is not initialized");
  r = Call("POST", "/api/device/test", R"({"deviceId":"d"})");
  EXPECT_EQ(Parse(r)["message"], "AccessControlDeviceService is not initialized");
  EXPECT_EQ(Call("POST", "/api/sync/people", "{}").status, 404);
}

}  // namespace
}  // namespace norvane::web
