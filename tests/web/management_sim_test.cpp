// The management API over HTTP with the real services behind it, wired as the process wires
// them, and the simulated core, terminals and face servers on loopback: status, the answer's
// key fields and what each call did to the simulators and to config.json.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cloud/access_control_device_adapter.h"
#include "cloud/access_control_server_adapter.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/config_store.h"
#include "core/json.h"
#include "core/timing.h"
#include "devsim/b3r_sim.h"
#include "devsim/core_sim.h"
#include "devsim/hongtu_sim.h"
#include "devsim/minmoe_sim.h"
#include "devsim/shenxing_sim.h"
#include "devsim/ufacex_sim.h"
#include "services/access_control_device_service_impl.h"
#include "services/access_control_server_service_impl.h"
#include "services/device_queue_manager.h"
#include "services/integration_gateway_service_impl.h"
#include "services/online_servers.h"
#include "services/person_service.h"
#include "support/numbered_person.h"
#include "support/test_support.h"
#include "web/device_handler.h"
#include "web/http_server.h"
#include "web/web_fixture.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTenant = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kGateway = "2b3c4d5e-6f70-4812-9a3b-4c5d6e7f8091";

// FastTiming with both pacing durations set to zero. The fixture installs it for the whole test
// through timing_, before any simulator or service is built.
TimingPolicy QuickTiming() {
  TimingPolicy t = FastTiming();
  t.pacing_no_server = Duration::zero();
  t.pacing_one_server = Duration::zero();
  return t;
}

// Builds a device record with name "<id> door" and user "admin". Only the password varies:
// sx-badpw gets "wrong" while sharing the ShenXing simulator with sx-1, and the tables expect that
// terminal to refuse the login.
AccessControlDevice Device(const std::string& id, const std::string& model, const std::string& address,
                           const std::string& password = "admin") {
  AccessControlDevice d;
  d.ID = id;
  d.Name = id + " door";
  d.Model = model;
  d.IPAddress = address;
  d.Username = "admin";
  d.Password = password;
  return d;
}

// Builds a server record the same way, always with admin/admin credentials. The unreachable server
// differs from the others only by its address.
AccessControlServer Server(const std::string& id, const std::string& model, const std::string& address) {
  AccessControlServer s;
  s.ID = id;
  s.Name = id + " server";
  s.Model = model;
  s.IPAddress = address;
  s.Username = "admin";
  s.Password = "admin";
  return s;
}

// One HTTP answer as the tests read it. body stays a default Json when the text is not JSON, so
// checks that index it see no fields. location, content_type and csp feed the redirect, docs-data
// and page tests.
struct Reply {
  int status = 0;
  Json body;
  std::string text;
  std::string location;
  std::string content_type;
  std::string csp;
};

// One request of a table: what is sent, the status and message expected, and further checks
// of the answer and of the simulators afterwards.
struct Case {
  // Shown by SCOPED_TRACE when an expectation in this case fails, so names may repeat across
  // tables but should be unique within one.
  std::string name;
  std::string method;
  std::string path;
  std::string body;
  // Compared with the HTTP status; a mismatch is still followed by the message and check steps.
  int status;
  std::string message;  // exact; a trailing '*' compares the text before it as a prefix
  // Receives the parsed body after the status and message comparisons. It can also read the
  // simulators or config.json, since it runs after the request completed.
  std::function<void(const Json&)> check = nullptr;
  // Runs just before the request. Faults installed here stay active for every following case until
  // some later before clears them.
  std::function<void()> before = nullptr;
};

// Each test gets a fresh temporary directory, fresh simulators and a fresh HTTP server on its own
// port. Member declaration order matters: dir_ precedes chdir_, core_ precedes core_url_, and
// port_ precedes api_port_, because the constructor reads the earlier member to build the later
// one.
class ManagementSim : public ::testing::Test {
 protected:
  // Switches into the temporary directory so config.json is written there. It points the core URL
  // at the simulated core, sets GATEWAY_COMMUNICATION_MODE to nullptr and MQTT_ENABLED to "false",
  // and publishes the chosen port as API_SERVICE_PORT.
  ManagementSim()
      : chdir_(dir_.path()),
        timing_(QuickTiming()),
        core_url_("CORE_API_BASE_URL", core_.BaseUrl().c_str()),
        mode_("GATEWAY_COMMUNICATION_MODE", nullptr),
        mqtt_("MQTT_ENABLED", "false"),
        port_(FreePort()),
        api_port_("API_SERVICE_PORT", std::to_string(port_).c_str()) {}

  void SetUp() override {
    // Reset before the config and services are built, so each test starts from the same
    // online-server count whatever an earlier test left behind.
    ResetOnlineServerCount();
    // A second free port that nothing binds. It gives dead-1 and dead-srv an address where
    // connections fail, and several expected messages embed closed_ verbatim.
    int closed = FreePort();
    while (closed == port_) closed = FreePort();  // port_ is bound only below
    closed_ = "127.0.0.1:" + std::to_string(closed);
    // Starts from the store's defaults and fixes the identity. The reset test expects GatewayID,
    // GatewayName and IPAddress to survive, and the page tests look for "Lobby" and both ids.
    AppConfig c = configstore::DefaultAppConfig();
    c.GatewayID = kGateway;
    c.TenantID = kTenant;
    c.GatewayName = "Lobby";
    c.IPAddress = "127.0.0.1";
    // The tokens on sx-1 exist so the config page test can prove they are never rendered.
    AccessControlDevice sx = Device("sx-1", "SHENXING", sx_.Address());
    sx.AccessToken = "sx-access-token";
    sx.APIToken = "sx-api-token";
    // Five devices, in an order the tests rely on. Devices[0] is sx-1 (serial number check).
    // Syncing NTP on all counts 5, with sx-1, ufx-1 and mm-1 succeeding and dead-1 and sx-badpw
    // failing.
    c.Devices = {sx,
                 Device("ufx-1", "UfaceX-Pro", ufx_.Address()),
                 Device("mm-1", "DS-K1T671M", mm_.Address()),
                 Device("dead-1", "SHENXING", closed_),
                 Device("sx-badpw", "SHENXING", sx_.Address(), "wrong")};
    // The HONGTU server carries an API token so the page test can check that it is hidden.
    AccessControlServer ht = Server("ht-1", "HONGTU", ht_.BaseAddress());
    ht.APIToken = "ht-api-token";
    c.Servers = {Server("b3r-1", "B3R", b3r_.BaseAddress()), ht, Server("dead-srv", "B3R", "http://" + closed_)};
    // ASSERT in SetUp only ends SetUp. The test body still runs, without server_, so later
    // requests fail.
    ASSERT_TRUE(SaveAppConfig(c));

    // The object graph of the process, with no broker: answers go to the core over HTTP.
    const MqttLinkPtr link = nullptr;
    // The person service gets its own queue manager; the device service is given a separate one
    // further down.
    auto person_queue = std::make_shared<DeviceQueueManager>();
    people_ = std::make_shared<PersonServiceImpl>(std::make_shared<IntegrationResponseAdapter>(link),
                                                  std::make_shared<TransactionResponseAdapter>(link),
                                                  NewPersonAdapter(), person_queue);
    gateway_ = std::make_shared<IntegrationGatewayServiceImpl>(std::make_shared<IntegrationGatewayAdapter>(link),
                                                               std::make_shared<TransactionResponseAdapter>(link),
                                                               IntegrationGatewayOptions{.link = link});
    // The device service takes the gateway service at construction.
    devices_ = std::make_shared<AccessControlDeviceServiceImpl>(
        std::make_shared<TransactionResponseAdapter>(link), std::make_shared<AccessControlDeviceAdapter>(link),
        gateway_, std::make_shared<DeviceQueueManager>());
    // The gateway service was built before the device service existed, so the back link is set
    // afterwards. It must happen before any route is served.
    gateway_->SetDeviceService(devices_);
    servers_ = std::make_shared<AccessControlServerServiceImpl>(std::make_shared<TransactionResponseAdapter>(link),
                                                                std::make_shared<AccessControlServerAdapter>(link),
                                                                gateway_);
    web::RouteHandlers h;
    // Registers only the management routes on these four services. No other handler is added
    // before the router is built.
    web::AddManagementRoutes(h, devices_, servers_, gateway_, people_);
    web::HttpServerOptions o;
    o.address = "127.0.0.1";
    o.port = std::to_string(port_);
    o.access_log = false;
    auto server = web::HttpServer::Start(web::NewRouter(h), o);
    ASSERT_TRUE(server) << server.error().message();
    // Declared last among members, so it is destroyed first. The HTTP server stops before the
    // services, simulators and temporary directory go away.
    server_ = std::move(*server);
  }

  // The Content-Type header is added only when there is a body. Empty-body requests such as
  // set-callback and the sync calls go out without one. 15000 is passed as RawExchange's timeout.
  Reply Send(const std::string& method, const std::string& path, const std::string& body = {}) {
    std::string headers = body.empty() ? "" : "Content-Type: application/json\r\n";
    RawResponse raw = RawExchange(port_, RawRequest(method, path, body, headers), 15000);
    // Field order follows the declaration of Reply: status, body (filled just below), text, then
    // the three headers.
    Reply r{raw.status, Json(), raw.body, raw.Header("location"), raw.Header("content-type"),
            raw.Header("content-security-policy")};
    // Only text that parses replaces the default body. An HTML page or an empty answer leaves body
    // unset.
    if (auto j = ParseJson(raw.body)) r.body = *j;
    return r;
  }

  // Cases run in table order on one fixture, so state left by one case (a fault, a stored value)
  // is seen by the next.
  void Run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.before) c.before();
      Reply r = Send(c.method, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << r.text;
      if (!c.message.empty()) {
        // When there is no string "message", the raw text is used behind a marker, so a mismatch
        // prints what came back.
        std::string got = r.body.is_object() && r.body.contains("message") && r.body["message"].is_string()
                              ? r.body["message"].get<std::string>()
                              : "<no message> " + r.text;
        // A trailing '*' makes a prefix test. "Invalid request body: *" accepts any text after
        // "Invalid request body: ". A lone "*" accepts any message at all, so only the status is
        // checked.
        if (c.message.ends_with('*'))
          EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 1))) << got;
        else
          EXPECT_EQ(got, c.message);
      }
      // Runs even if the status differed, so one failing case can report several expectations.
      if (c.check) c.check(r.body);
    }
  }

  // Reads config.json from the temporary directory. If reading fails, it records a non-fatal
  // failure and returns a default AppConfig so the caller keeps going. Being static, it can be
  // called from lambdas that capture nothing.
  static AppConfig Config() {
    auto c = GetAppConfig();
    EXPECT_TRUE(c.has_value());
    return c ? *c : AppConfig{};
  }

  // Flattens a report's steps into "step:status" strings, for example "Login / Connect:SUCCESS",
  // so a whole sequence compares with one EXPECT_EQ.
  static std::vector<std::string> StepNames(const Json& report) {
    std::vector<std::string> out;
    for (const auto& s : report["steps"]) out.push_back(s["step"].get<std::string>() + ":" + s["status"].get<std::string>());
    return out;
  }

  // Destroyed after chdir_, so the working directory is restored before the directory is removed.
  TempDir dir_;
  ScopedChdir chdir_;
  ScopedTiming timing_;
  devsim::ShenXingSim sx_;
  devsim::UfaceXSim ufx_;
  devsim::MinMoeSim mm_;
  devsim::B3RSim b3r_;
  devsim::HongTuSim ht_;
  // The simulated core must be constructed before core_url_, which reads its BaseUrl.
  devsim::CoreSim core_;
  ScopedEnv core_url_, mode_, mqtt_;
  // Chosen in the constructor and bound only by SetUp's HTTP server.
  int port_;
  ScopedEnv api_port_;
  std::string closed_;

  // Kept alive by the fixture for the length of the test, alongside the handlers registered on
  // them.
  std::shared_ptr<PersonServiceImpl> people_;
  std::shared_ptr<IntegrationGatewayServiceImpl> gateway_;
  std::shared_ptr<AccessControlDeviceServiceImpl> devices_;
  std::shared_ptr<AccessControlServerServiceImpl> servers_;
  std::unique_ptr<web::HttpServer> server_;
};

// Checks only the top level of one record. A secret nested deeper would not be caught.
void NoSecrets(const Json& record) {
  for (const char* k : {"password", "token", "accessToken", "apiToken"}) EXPECT_FALSE(record.contains(k)) << k;
}

// The full sequence a passing ShenXing device test reports. Vector equality makes both the order
// and the count of nine steps part of the check.
const std::vector<std::string> kDeviceSteps = {
    "Login / Connect:SUCCESS", "CreatePerson:SUCCESS",     "GetPersonByID:SUCCESS", "UpdatePerson:SUCCESS",
    "DeletePerson:SUCCESS",    "GetPersonList:SUCCESS",    "BulkDeletePerson:SUCCESS", "SetCallback:SUCCESS",
    "Logout:SUCCESS"};

TEST_F(ManagementSim, DeviceTestsAndFunctions) {
  // Three persons seeded before the tests. The final count checks that the device tests leave
  // exactly these behind.
  sx_.AddPersons(3);
  // Factory for a check that the test report names the device and succeeded overall.
  auto passed = [](const std::string& id) {
    return [id](const Json& j) {
      EXPECT_EQ(j["error"], false);
      EXPECT_EQ(j["data"]["deviceId"], id);
      EXPECT_EQ(j["data"]["success"], true) << j.dump();
    };
  };
  // A failed login ends the report after its first step; no later step is attempted or listed.
  auto login_failed = [](const Json& j) {
    EXPECT_EQ(j["data"]["success"], false);
    ASSERT_EQ(j["data"]["steps"].size(), 1u) << j.dump();
    EXPECT_EQ(j["data"]["steps"][0]["step"], "Login / Connect");
    EXPECT_EQ(j["data"]["steps"][0]["status"], "FAILED");
  };
  // Factory for an execute-function check. A failed function still answers 200, with success false
  // and a non-empty errorMessage.
  auto function = [](bool success, const std::string& target) {
    return [success, target](const Json& j) {
      EXPECT_EQ(j["data"]["success"], success) << j.dump();
      EXPECT_EQ(j["data"]["targetId"], target);
      EXPECT_EQ(j["data"]["targetType"], "device");
      if (!success) {
        EXPECT_FALSE(j["data"]["errorMessage"].get<std::string>().empty());
      }
    };
  };
  // Unknown ids answer 500 with the config lookup error. An empty or unreadable body answers 400
  // on /test, while execute-function rejects a wrongly typed body with "Invalid request body".
  Run({
      {"shenxing test", "POST", "/api/device/test", R"({"deviceId":"sx-1"})", 200, "Device test completed",
       [&](const Json& j) {
         passed("sx-1")(j);
         // Asserts the whole step list, not just the success flag.
         EXPECT_EQ(StepNames(j["data"]), kDeviceSteps);
       }},
      {"ufacex test", "POST", "/api/device/test", R"({"deviceId":"ufx-1"})", 200, "Device test completed", passed("ufx-1")},
      {"minmoe test", "POST", "/api/device/test", R"({"deviceId":"mm-1"})", 200, "Device test completed", passed("mm-1")},
      {"unreachable device", "POST", "/api/device/test", R"({"deviceId":"dead-1"})", 200, "Device test completed",
       login_failed},
      {"terminal refuses the login", "POST", "/api/device/test", R"({"deviceId":"sx-badpw"})", 200,
       "Device test completed", login_failed},
      {"unknown device", "POST", "/api/device/test", R"({"deviceId":"nope"})", 500,
       "device ID nope not found in gateway config"},
      {"empty id", "POST", "/api/device/test", R"({"deviceId":""})", 400, "Device ID is required"},
      {"bad body", "POST", "/api/device/test", "{not json", 400, "Device ID is required"},

      // Functions other than SyncNTP do not log in, and a ShenXing terminal wants a session.
      {"person list without a session", "POST", "/api/device/execute-function",
       R"({"deviceId":"sx-1","function":"GetPersonList"})", 200, "Function GetPersonList executed successfully",
       function(false, "sx-1")},
      {"targetId wins, any letter case", "POST", "/api/device/execute-function",
       R"({"targetId":"mm-1","deviceId":"nope","function":"healthCHECK"})", 200,
       "Function healthCHECK executed successfully", function(true, "mm-1")},
      {"ntp through the function", "POST", "/api/device/execute-function",
       R"({"deviceId":"sx-1","function":"SyncNTP","params":{"ntpServer":"ntp.function.test"}})", 200,
       "Function SyncNTP executed successfully",
       [&](const Json& j) {
         function(true, "sx-1")(j);
         // SyncNTP is observed on the simulator: the server passed in params ends up in the
         // terminal's time setting.
         EXPECT_EQ(sx_.TimeSetting()["ntp"]["server_address"], "ntp.function.test");
       }},
      {"unreachable device", "POST", "/api/device/execute-function", R"({"deviceId":"dead-1","function":"HealthCheck"})",
       200, "Function HealthCheck executed successfully", function(false, "dead-1")},
      {"terminal refuses the login", "POST", "/api/device/execute-function",
       R"({"deviceId":"sx-badpw","function":"Login"})", 200, "Function Login executed successfully",
       function(false, "sx-badpw")},
      {"unsupported function", "POST", "/api/device/execute-function", R"({"deviceId":"sx-1","function":"Fly"})", 500,
       "unsupported device function: Fly (supported: GetDeviceInfo, Login, GetPersonList, GetPersonByID, "
       "HealthCheck, Logout, SyncNTP)"},
      {"unknown device", "POST", "/api/device/execute-function", R"({"deviceId":"nope","function":"Login"})", 500,
       "device ID nope not found in gateway config"},
      {"no target", "POST", "/api/device/execute-function", R"({"function":"Login"})", 400,
       "Device ID (targetId or deviceId) is required"},
      {"no function", "POST", "/api/device/execute-function", R"({"deviceId":"sx-1"})", 400,
       "Function name is required"},
      {"bad body", "POST", "/api/device/execute-function", R"({"deviceId":5})", 400, "Invalid request body: *"},
  });
  // The tests leave no test person behind; the seeded persons stay.
  EXPECT_EQ(sx_.PersonCount(), 3u);
  // The UfaceX and MinMoe simulators started empty and stay empty once each device test has
  // removed its test person.
  EXPECT_TRUE(ufx_.Persons().empty());
  EXPECT_TRUE(mm_.Users().empty());
}

TEST_F(ManagementSim, PersonWipesClocksAndDeviceInfo) {
  // Five persons, so the failed wipe can be seen leaving the count at 5 and the successful one
  // bringing it to 0.
  sx_.AddPersons(5);
  // For wipe and NTP, data is a string rather than an object.
  auto raw_is_text = [](const Json& j) { EXPECT_TRUE(j["data"].is_string()) << j.dump(); };
  // The first case's before makes the person query fail, and that fault remains until the second
  // case's before clears it. The clock fault is cleared in the before of the case after it.
  Run({
      {"terminal refuses the wipe", "POST", "/api/device/clear-persons", R"({"deviceId":"sx-1"})", 500,
       "failed to clear all persons on device sx-1: *",
       [&](const Json& j) {
         EXPECT_EQ(j["error"], true);
         // The refused wipe removed nothing.
         EXPECT_EQ(sx_.PersonCount(), 5u);
       },
       [&] { sx_.SetFault("POST", "/api/persons/query", {500, R"({"code":1,"msg":"busy"})"}); }},
      {"wipe", "POST", "/api/device/clear-persons", R"({"deviceId":"sx-1"})", 200,
       "All persons on device sx-1 have been cleared successfully",
       [&](const Json& j) {
         raw_is_text(j);
         // All five seeded persons are gone after the successful wipe.
         EXPECT_EQ(sx_.PersonCount(), 0u);
       },
       [&] { sx_.ClearFaults(); }},
      {"unreachable device", "POST", "/api/device/clear-persons", R"({"deviceId":"dead-1"})", 500,
       "device dead-1 (" + closed_ + ") is offline/unreachable: *"},
      {"terminal refuses the login", "POST", "/api/device/clear-persons", R"({"deviceId":"sx-badpw"})", 500,
       "failed to login to device: *"},
      {"unknown device", "POST", "/api/device/clear-persons", R"({"deviceId":"nope"})", 500,
       "device ID nope not found in gateway config"},
      {"missing id", "POST", "/api/device/clear-persons", "{}", 400, "Device ID is required"},

      {"ntp on one device", "POST", "/api/device/sync-ntp", R"({"deviceId":"sx-1","ntpServer":"ntp.site.test"})", 200,
       "NTP synchronized successfully on device sx-1",
       [&](const Json& j) {
         raw_is_text(j);
         // The requested NTP server reached the terminal's time setting.
         EXPECT_EQ(sx_.TimeSetting()["ntp"]["server_address"], "ntp.site.test");
       }},
      {"terminal refuses the clock", "POST", "/api/device/sync-ntp", R"({"deviceId":"sx-1","ntpServer":"x"})", 500,
       "failed to sync NTP on device sx-1: *", [&](const Json& j) { EXPECT_EQ(j["data"], R"({"code":9,"msg":"no"})"); },
       [&] { sx_.SetFault("PUT", "/api/devices/time", {500, R"({"code":9,"msg":"no"})"}); }},
      {"unreachable device", "POST", "/api/device/sync-ntp", R"({"deviceId":"dead-1","ntpServer":"x"})", 500,
       "device dead-1 (" + closed_ + ") is offline/unreachable: *", nullptr, [&] { sx_.ClearFaults(); }},
      {"unknown device", "POST", "/api/device/sync-ntp", R"({"deviceId":"nope","ntpServer":"x"})", 500,
       "device ID nope not found in gateway config"},
      {"bad body", "POST", "/api/device/sync-ntp", R"({"deviceId":[]})", 400, "Invalid request body: *"},
  });

  // Every device at once, through either endpoint; "all" in any letter case selects it.
  for (auto [path, body] : {std::pair{"/api/device/sync-ntp", R"({"deviceId":"All","ntpServer":"ntp.all.test"})"},
                            std::pair{"/api/device/sync-all-ntp", R"({"ntpServer":"ntp.all.test"})"}}) {
    // Runs once for each endpoint, with "All" through sync-ntp and without an id through
    // sync-all-ntp. Both must produce the same totals.
    SCOPED_TRACE(path);
    Reply r = Send("POST", path, body);
    EXPECT_EQ(r.status, 200) << r.text;
    // sx-1, ufx-1 and mm-1 succeed; dead-1 is unreachable and sx-badpw refuses the login.
    EXPECT_EQ(r.body["message"], "NTP synchronization completed for 5 devices (3 succeeded, 2 failed)");
    EXPECT_EQ(r.body["totalDevices"], 5);
    EXPECT_EQ(r.body["successCount"], 3);
    EXPECT_EQ(r.body["failedCount"], 2);
    // Each of the five devices gets an entry in details, failed ones included.
    EXPECT_EQ(r.body["data"]["ntpServer"], "ntp.all.test");
    EXPECT_EQ(r.body["data"]["details"].size(), 5u);
    EXPECT_EQ(sx_.TimeSetting()["ntp"]["server_address"], "ntp.all.test");
    // Clears the simulator's recorded requests so the second endpoint starts fresh.
    sx_.ClearRequests();
  }

  Run({
      {"info by path", "GET", "/api/device/info/sx-1", "", 200, "Device info retrieved successfully",
       [&](const Json& j) {
         EXPECT_EQ(j["data"]["id"], "sx-1");
         // The simulator derives its serial from its own port, zero-padded to five digits. Port
         // 812 gives "SXSIM00812" and port 40123 gives "SXSIM40123".
         EXPECT_EQ(j["data"]["serialNumber"], fmt::format("SXSIM{:05d}", sx_.port()));
         EXPECT_EQ(j["data"]["firmwareVersion"], "SX-1.8.2");
         // The record returned for info must not carry sx-1's stored tokens or password.
         NoSecrets(j["data"]);
       }},
      {"info by body", "POST", "/api/device/info", R"({"deviceId":"mm-1"})", 200, "Device info retrieved successfully",
       [](const Json& j) {
         EXPECT_EQ(j["data"]["id"], "mm-1");
         NoSecrets(j["data"]);
       }},
      {"the path wins over the query", "GET", "/api/device/info/nope?deviceId=sx-1", "", 500,
       "device ID nope not found in gateway config"},
      {"unreachable device", "GET", "/api/device/info/dead-1", "", 500,
       "device dead-1 (" + closed_ + ") is offline/unreachable: *"},
      // The queued read fails at its login, before the terminal is asked for anything.
      {"terminal refuses the login", "GET", "/api/device/info/sx-badpw", "", 500, "failed to login to device/server: *"},
      {"empty id", "POST", "/api/device/info", R"({"deviceId":""})", 400, "Device ID is required"},
      {"bad body", "POST", "/api/device/info", "[", 400, "Device ID is required"},
  });
  // Reading the information changes nothing stored.
  EXPECT_EQ(Config().Devices[0].SerialNumber, "");
}

TEST_F(ManagementSim, CallbacksReachEveryTerminalAndServer) {
  // The gateway's own HTTP address. Every terminal and server is expected to be told to push
  // events there.
  const std::string push = "127.0.0.1:" + std::to_string(port_);
  Run({
      // The unreachable device and server fail in the background; the answer is 200 all the same.
      {"every device and server", "POST", "/api/device/set-callback", "", 200,
       "Device & Server callback commands enqueued successfully"},
  });
  // Registration runs in the background after the 200 answer, so each simulator is polled for up
  // to five seconds.
  EXPECT_TRUE(WaitUntil([&] { return !sx_.PushRegistration().is_null(); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return !ufx_.CallbackUrl().empty(); }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return !mm_.HttpHost().is_null(); }, 5s));
  EXPECT_NE(ufx_.CallbackUrl().find(push), std::string::npos) << ufx_.CallbackUrl();
  // The B3R registration is read with no wait of its own, only after the three device waits have
  // finished.
  ASSERT_FALSE(b3r_.HttpReports().is_null());
  // The B3R report target must include the gateway's address followed by the fixed B3R callback
  // path.
  EXPECT_NE(b3r_.HttpReports().dump().find(push + "/third-party/megvii/b3r"), std::string::npos)
      << b3r_.HttpReports().dump();

  // The refusals installed by "server refuses" are never cleared. The later "every server" cases
  // still answer 200 while b3r-1 keeps failing.
  Run({
      {"one server", "POST", "/api/server/set-callback", R"({"serverId":"b3r-1"})", 200,
       "Server b3r-1 callback configured successfully",
       [](const Json& j) {
         EXPECT_EQ(j["error"], false);
         // A successful single-server answer also carries the server's raw reply.
         EXPECT_TRUE(j.contains("raw"));
       }},
      {"server refuses", "POST", "/api/server/set-callback", R"({"serverId":"b3r-1"})", 400,
       "failed to set callback for server b3r-1: *",
       [](const Json& j) {
         EXPECT_EQ(j["error"], true);
         // The raw field carries the server's refusal body, so the text from the failed report
         // setting shows up in it.
         EXPECT_NE(j["raw"].get<std::string>().find("refused"), std::string::npos) << j.dump();
       },
       [&] {
         // Both report settings refused: the server would never report an event.
         b3r_.FailPath("POST", "/v1/MEGBOX/devices/httpReports", 500, R"({"code":500,"message":"refused"})");
         b3r_.FailPath("POST", "/v1/MEGBOX/devices/reports", 500, R"({"code":500,"message":"refused too"})");
       }},
      {"unreachable server", "POST", "/api/server/set-callback", R"({"serverId":"dead-srv"})", 400,
       "failed to set callback for server dead-srv: *"},
      {"unknown server", "POST", "/api/server/set-callback", R"({"serverId":"nope"})", 400,
       "server ID nope not found in gateway config"},
      // One server failing is only logged: the others are still registered.
      {"every server", "POST", "/api/server/set-callback", "", 200, "All server callback commands executed successfully"},
      {"bad body counts as empty", "POST", "/api/server/set-callback", "{{", 200,
       "All server callback commands executed successfully"},
  });
}

TEST_F(ManagementSim, ServerTestsFunctionsAndInfo) {
  // One camera and three faces. GetDevices later counts 1 item, GetPersonList counts 3, and with
  // limit 2.9 the list counts 2.
  b3r_.AddVideo({.videoNo = 1, .videoName = "Gate cam", .url = "rtsp://127.0.0.1/1"});
  for (const char* person : {"p-1", "p-2", "p-3"}) b3r_.AddFace(person);
  // Checks that a nine-step server report names the server and that its second step, GetDevices,
  // succeeded, whatever the overall outcome.
  auto ran = [](const std::string& id, bool success) {
    return [id, success](const Json& j) {
      EXPECT_EQ(j["data"]["serverId"], id);
      EXPECT_EQ(j["data"]["success"], success) << j.dump();
      ASSERT_EQ(j["data"]["steps"].size(), 9u) << j.dump();
      EXPECT_EQ(j["data"]["steps"][1]["step"], "GetDevices");
      EXPECT_EQ(j["data"]["steps"][1]["status"], "SUCCESS");
    };
  };
  Run({
      // A B3R server registers no face without an image, so deleting the test person fails.
      {"b3r test", "POST", "/api/server/test", R"({"serverId":"b3r-1"})", 200, "Server test completed",
       ran("b3r-1", false)},
      {"hongtu test", "POST", "/api/server/test", R"({"serverId":"ht-1"})", 200, "Server test completed",
       ran("ht-1", true)},
      {"unreachable server", "POST", "/api/server/test", R"({"serverId":"dead-srv"})", 200, "Server test completed",
       [](const Json& j) {
         EXPECT_EQ(j["data"]["success"], false);
         // An unreachable server gets no further than a single step.
         EXPECT_EQ(j["data"]["steps"].size(), 1u) << j.dump();
       }},
      {"unknown server", "POST", "/api/server/test", R"({"serverId":"nope"})", 500,
       "server ID nope not found in gateway config"},
      {"empty id", "POST", "/api/server/test", "{}", 400, "Server ID is required"},
      {"bad body", "POST", "/api/server/test", "nope", 400, "Server ID is required"},

      {"devices of a server", "POST", "/api/server/execute-function", R"({"serverId":"b3r-1","function":"GetDevices"})",
       200, "Function GetDevices executed successfully",
       [](const Json& j) {
         EXPECT_EQ(j["data"]["success"], true) << j.dump();
         EXPECT_EQ(j["data"]["targetType"], "server");
         // itemCount reflects the one seeded camera.
         EXPECT_EQ(j["data"]["itemCount"], 1);
       }},
      {"person list", "POST", "/api/server/execute-function", R"({"serverId":"b3r-1","function":"GetPersonList"})",
       200, "Function GetPersonList executed successfully",
       [](const Json& j) {
         EXPECT_EQ(j["data"]["success"], true) << j.dump();
         // All three seeded faces are counted without a limit.
         EXPECT_EQ(j["data"]["itemCount"], 3);
       }},
      {"person list with a limit", "POST", "/api/server/execute-function",
       R"({"serverId":"b3r-1","function":"getPERSONlist","params":{"limit":2.9}})", 200,
       "Function getPERSONlist executed successfully",
       [](const Json& j) { EXPECT_EQ(j["data"]["itemCount"], 2) << j.dump(); }},
      {"targetId wins", "POST", "/api/server/execute-function",
       R"({"targetId":"ht-1","serverId":"b3r-1","function":"GetServerInfo"})", 200,
       "Function GetServerInfo executed successfully", [](const Json& j) { EXPECT_EQ(j["data"]["targetId"], "ht-1"); }},
      {"unreachable server", "POST", "/api/server/execute-function", R"({"serverId":"dead-srv","function":"HealthCheck"})",
       200, "Function HealthCheck executed successfully",
       [](const Json& j) { EXPECT_EQ(j["data"]["success"], false) << j.dump(); }},
      {"unsupported function", "POST", "/api/server/execute-function", R"({"serverId":"b3r-1","function":"SyncNTP"})",
       500,
       "unsupported server function: SyncNTP (supported: GetDevices, SetCallback, Login, GetServerInfo, "
       "GetPersonList, GetPersonByID, HealthCheck, Logout)"},
      {"no target", "POST", "/api/server/execute-function", R"({"deviceId":"sx-1","function":"Login"})", 400,
       "Server ID (targetId or serverId) is required"},
      {"no function", "POST", "/api/server/execute-function", R"({"serverId":"b3r-1"})", 400,
       "Function name is required"},
      {"bad body", "POST", "/api/server/execute-function", R"({"params":[]})", 400, "Invalid request body: *"},

      {"info by path", "GET", "/api/server/info/ht-1", "", 200, "Server info retrieved successfully",
       [](const Json& j) {
         EXPECT_EQ(j["data"]["id"], "ht-1");
         EXPECT_EQ(j["data"]["model"], "HONGTU");
         // Server info must not carry the stored API token or credentials.
         NoSecrets(j["data"]);
       }},
      {"info by body", "POST", "/api/server/info", R"({"serverId":"b3r-1"})", 200, "Server info retrieved successfully",
       [](const Json& j) { NoSecrets(j["data"]); }},
      {"unknown server", "GET", "/api/server/info/nope", "", 500, "server ID nope not found in gateway config"},
      {"empty id", "POST", "/api/server/info", R"({"serverId":""})", 400, "Server ID is required"},
  });
  // The test and GetDevices merged the server's camera into the device list, once.
  int merged = 0;
  // The comparison yields a bool that adds 0 or 1 to the count.
  for (const auto& d : Config().Devices) merged += d.AccessControlServerID == "b3r-1";
  // Both the server test and GetDevices ran against b3r-1, yet its camera appears only once in the
  // stored devices.
  EXPECT_EQ(merged, 1);
  // The test person that failed to be deleted was never registered as a face, so the face count is
  // unchanged.
  EXPECT_EQ(b3r_.Faces().size(), 3u);
}

TEST_F(ManagementSim, ListsPulledFromTheCore) {
  // Both pulled devices point at running simulators. The info read after the pull can then fill
  // pulled-1's firmware from the ShenXing simulator.
  core_.SetDevices({Device("pulled-1", "SHENXING", sx_.Address()), Device("pulled-2", "UfaceX", ufx_.Address())});
  core_.SetServers({Server("pulled-srv", "B3R", b3r_.BaseAddress())});
  // The successful pulls come first; the failures are installed by later befores. The checks after
  // the table then show that a failed pull leaves the stored lists alone.
  Run({
      {"devices", "POST", "/api/sync/devices", "", 200, "Access control devices synced successfully from Cloud",
       [](const Json& j) {
         ASSERT_EQ(j["data"].size(), 2u) << j.dump();
         EXPECT_EQ(j["data"][0]["id"], "pulled-1");
         // The information read after the pull is in the list already.
         EXPECT_EQ(j["data"][0]["firmwareVersion"], "SX-1.8.2");
         NoSecrets(j["data"][0]);
       }},
      {"servers", "POST", "/api/sync/servers", "", 200, "Access control servers synced successfully from Cloud",
       [](const Json& j) {
         ASSERT_EQ(j["data"].size(), 1u);
         EXPECT_EQ(j["data"][0]["id"], "pulled-srv");
         NoSecrets(j["data"][0]);
       }},
      {"core fails the devices", "POST", "/api/sync/devices", "", 400,
       "failed to fetch devices from cloud: core api returned status 500: boom", nullptr,
       [&] { core_.SetResponse("GET", "/api/public/access-control-devices", 500, "boom"); }},
      {"core fails the servers", "POST", "/api/sync/servers", "", 400, "failed to fetch servers from cloud: *", nullptr,
       [&] { core_.SetResponse("GET", "/api/public/access-control-servers", 502, "down"); }},
  });
  // Read after both failed pulls: still the two devices and one server from the successful ones.
  AppConfig c = Config();
  ASSERT_EQ(c.Devices.size(), 2u);
  // The pulled list replaced the five seeded devices, in the core's order.
  EXPECT_EQ(c.Devices[1].ID, "pulled-2");
  ASSERT_EQ(c.Servers.size(), 1u);
  EXPECT_EQ(c.Servers[0].ID, "pulled-srv");
  // The pulled terminal was registered as an event source.
  EXPECT_TRUE(WaitUntil([&] { return !sx_.PushRegistration().is_null(); }, 5s));
}

TEST_F(ManagementSim, PeopleSyncRunsInTheBackgroundAndStops) {
  std::vector<Person> people;
  // Twelve people, each from NumberedPerson with index i and assigned to sx-1. A limit of 5 then
  // needs more than one page.
  for (int i = 0; i < 12; ++i) {
    Person p = testing::NumberedPerson(i, {"sx-1"});
    people.push_back(p);
  }
  core_.SetPeople(people);
  // regex_match demands the whole id: the prefix then exactly eight lowercase hex digits.
  const std::regex manual("manual-sync-[0-9a-f]{8}"), stop("stop-sync-[0-9a-f]{8}");

  // The answer comes back before the work is done. The simulator and core are then polled for the
  // background effects.
  Reply r = Send("POST", "/api/sync/people", R"({"limit":5})");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["code"], 200);
  EXPECT_EQ(r.body["status"], "Success");
  EXPECT_EQ(r.body["message"], "People sync initiated in background.");
  EXPECT_TRUE(std::regex_match(r.body["transactionId"].get<std::string>(), manual)) << r.text;
  // The sync is complete when all twelve people are on the ShenXing terminal, polled for up to ten
  // seconds.
  EXPECT_TRUE(WaitUntil([&] { return sx_.PersonCount() == 12; }, 10s)) << sx_.PersonCount();
  EXPECT_TRUE(WaitUntil([&] { return core_.Count("/api/public/process-person-sync-result") > 0; }, 5s));
  // The body's query reached the core: pages of five.
  auto pages = core_.Requests("/api/public/people");
  ASSERT_FALSE(pages.empty());
  // Only the first page's query is checked; the body's limit arrives as the string "5".
  EXPECT_EQ(pages[0].Param("limit"), "5");

  // An undecodable body means no filter.
  r = Send("POST", "/api/sync/people", "garbage");
  // An unreadable body still starts a sync and answers like a valid one.
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_TRUE(std::regex_match(r.body["transactionId"].get<std::string>(), manual)) << r.text;

  // A full body, an empty one and a malformed one must all get the same successful stop answer.
  for (const char* body : {R"({"deviceId":"sx-1","deviceIds":["ufx-1","sx-1"]})", "", "{bad"}) {
    SCOPED_TRACE(body);
    r = Send("POST", "/api/sync/people/stop", body);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body["code"], 200);
    EXPECT_EQ(r.body["status"], "Success");
    EXPECT_EQ(r.body["message"], "Sync stopped and device queue cleared successfully");
    // Only the type is checked, since how many tasks remain queued depends on timing.
    EXPECT_TRUE(r.body["clearedTasks"].is_number_integer());
    EXPECT_TRUE(std::regex_match(r.body["transactionId"].get<std::string>(), stop)) << r.text;
  }
}

TEST_F(ManagementSim, ConfigurationActions) {
  // Wraps a check of the stored config: the answer must report no error, then config.json is read
  // fresh.
  auto stored = [](std::function<void(const AppConfig&)> f) {
    return [f](const Json& j) {
      EXPECT_EQ(j["error"], false);
      f(Config());
    };
  };
  Run({
      {"name", "POST", "/api/config/", R"({"action":"name","deviceName":"Main hall"})", 200,
       "Device name updated successfully", stored([](const AppConfig& c) { EXPECT_EQ(c.GatewayName, "Main hall"); })},
      {"empty name", "POST", "/api/config/", R"({"action":"name","deviceName":""})", 400, "Device name cannot be empty"},
      {"action in another letter case", "POST", "/api/config/", R"({"action":"Name","deviceName":"x"})", 400,
       "Invalid action"},
      {"no action", "POST", "/api/config/", "{}", 400, "Invalid action"},
      {"bad body", "POST", "/api/config/", "{", 400, "Invalid request format"},
      {"gateway id", "POST", "/api/config/", R"({"action":"gatewayId","gatewayId":"gw-site-7"})", 200,
       "Gateway ID updated successfully", stored([](const AppConfig& c) { EXPECT_EQ(c.GatewayID, "gw-site-7"); })},
      // The id becomes an MQTT subscription filter: wildcards and separators are refused.
      {"gateway id with a wildcard", "POST", "/api/config/", R"({"action":"gatewayId","gatewayId":"gw/#"})", 400, "*",
       [](const Json& j) {
         EXPECT_EQ(j["error"], true);
         // The refused id left the stored gateway id unchanged.
         EXPECT_EQ(Config().GatewayID, "gw-site-7");
       }},
      {"empty gateway id", "POST", "/api/config/", R"({"action":"gatewayId","gatewayId":""})", 400,
       "Gateway ID cannot be empty"},
      {"ip", "POST", "/api/config/", R"({"action":"ip","ipAddress":"10.1.2.3","subnetMask":"255.0.0.0"})", 200,
       "Gateway IP address updated in config.json successfully.",
       stored([](const AppConfig& c) { EXPECT_EQ(c.IPAddress, "10.1.2.3"); })},
      // Terminals are pointed at it: an address, or nothing is stored.
      {"ip that is no address", "POST", "/api/config/", R"({"action":"ip","ipAddress":"not-an-ip"})", 400,
       "IP address must be an IPv4 or IPv6 address", [](const Json&) { EXPECT_EQ(Config().IPAddress, "10.1.2.3"); }},
      {"empty ip", "POST", "/api/config/", R"({"action":"ip","ipAddress":""})", 400, "IP address cannot be empty"},
      {"the page's path is redirected", "POST", "/api/config", R"({"action":"name","deviceName":"x"})", 307, ""},
  });
  // The redirect points at the path with the trailing slash.
  EXPECT_EQ(Send("POST", "/api/config", "{}").location, "/api/config/");
  // Neither the redirected request nor the refused "Name" action changed the name stored by the
  // first case.
  EXPECT_EQ(Config().GatewayName, "Main hall");

  // Unpair tells the core and clears the pairing with the lists.
  Run({{"unpair", "POST", "/api/config/", R"({"action":"unpair"})", 200, "Gateway unpaired successfully",
        stored([](const AppConfig& c) {
          EXPECT_EQ(c.TenantID, "");
          EXPECT_TRUE(c.Devices.empty());
          EXPECT_TRUE(c.Servers.empty());
          // Unpairing keeps the gateway id set earlier in this test.
          EXPECT_EQ(c.GatewayID, "gw-site-7");
        })}});
  // Exactly one unpair call reached the core, and it carried a valid signature.
  ASSERT_EQ(core_.Count("/api/public/integration-gateways/unpair"), 1u);
  EXPECT_TRUE(core_.Requests("/api/public/integration-gateways/unpair")[0].signature_valid);
}

TEST_F(ManagementSim, ResetKeepsTheIdentityEvenWhenTheCoreRefuses) {
  // The core answers the unpair call with 500. The reset must still succeed locally.
  core_.SetResponse("POST", "/api/public/integration-gateways/unpair", 500, "down");
  Run({{"reset", "POST", "/api/config/", R"({"action":"reset"})", 200,
        "Configuration reset successfully. Gateway is now unpaired.", [](const Json&) {
          // Tenant and devices are cleared, while the gateway id, name and address from SetUp
          // remain.
          AppConfig c = Config();
          EXPECT_EQ(c.TenantID, "");
          EXPECT_TRUE(c.Devices.empty());
          EXPECT_EQ(c.GatewayID, kGateway);
          EXPECT_EQ(c.GatewayName, "Lobby");
          EXPECT_EQ(c.IPAddress, "127.0.0.1");
        }}});
  // The core was still asked once despite refusing.
  EXPECT_EQ(core_.Count("/api/public/integration-gateways/unpair"), 1u);
  Reply page = Send("GET", "/config");
  EXPECT_EQ(page.status, 200);
  // After the reset the page shows the unpaired state and no longer lists the devices.
  EXPECT_NE(page.text.find("not pairing"), std::string::npos);
  EXPECT_EQ(page.text.find("sx-1"), std::string::npos);
}

TEST_F(ManagementSim, PairingThroughTheCorePullsTheDevices) {
  // Starts this test unpaired with no devices or servers. The empty Result reports success.
  ASSERT_TRUE(UpdateAppConfig([](AppConfig& c) -> Result<void> {
    c.TenantID.clear();
    c.Devices.clear();
    c.Servers.clear();
    return {};
  }));
  // The single device the core returns once pairing succeeds.
  core_.SetDevices({Device("paired-1", "SHENXING", sx_.Address())});
  Run({
      {"empty code", "POST", "/api/gateway/activate", R"({"pairingCode":""})", 400,
       "Pairing code (6 digits) is required"},
      {"bad body", "POST", "/api/gateway/activate", R"({"pairingCode":7})", 400, "Invalid request body"},
      {"core refuses the code", "POST", "/api/gateway/activate", R"({"pairingCode":"000000"})", 400,
       "activation error: *", [](const Json&) { EXPECT_EQ(Config().TenantID, ""); },
       [&] {
         // Installs the core's refusal for the "core refuses the code" case. ClearResponses below
         // removes it before the pairing that must succeed.
         core_.SetResponse("POST", "/api/public/integration-gateways/activate", 400,
                           R"({"success":false,"message":"invalid pairing code"})");
       }},
  });
  // Removes the installed refusal, so the next activation gets the simulator's normal answer.
  core_.ClearResponses();

  // Another core named in the request is refused and never contacted.
  {
    // A second core, alive only in this block. Its request log shows whether the gateway contacted
    // it.
    devsim::CoreSim foreign;
    // Doubled braces are fmt's escape for the literal JSON braces around the formatted URL.
    Reply refused = Send("POST", "/api/gateway/activate",
                         fmt::format(R"({{"pairingCode":"12","coreUrl":"{}"}})", foreign.BaseUrl()));
    EXPECT_EQ(refused.status, 400) << refused.text;
    EXPECT_TRUE(foreign.Requests("/api/public/integration-gateways/activate").empty());
    EXPECT_EQ(Config().TenantID, "");
  }

  // Any length reaches the core.
  Reply r = Send("POST", "/api/gateway/activate",
                 fmt::format(R"({{"pairingCode":"12","gatewayName":"Hall","coreUrl":"{}"}})", core_.BaseUrl()));
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["error"], false);
  EXPECT_EQ(r.body["message"], "Gateway activated and paired successfully!");
  EXPECT_EQ(r.body["data"]["name"], "Hall");
  // Neither the answer's data nor its raw text may contain the secret returned by activation.
  EXPECT_FALSE(r.body["data"].contains("secretKey"));
  EXPECT_EQ(r.text.find("\"secret\""), std::string::npos);
  // Reads the body of the last activation request the core received; its code must be the two
  // characters sent.
  auto sent = ParseJson(core_.Requests("/api/public/integration-gateways/activate").back().body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["code"], "12");

  AppConfig c = Config();
  // The stored identity matches what the answer reported.
  EXPECT_EQ(c.TenantID, r.body["data"]["tenantId"]);
  EXPECT_EQ(c.GatewayID, r.body["data"]["gatewayId"]);
  EXPECT_EQ(c.GatewayName, "Hall");
  // The device pull after pairing runs in the background with the new identity.
  EXPECT_TRUE(WaitUntil([] { return Config().Devices.size() == 1; }, 5s));
  // The device pulled after pairing is the one the core was given.
  EXPECT_EQ(Config().Devices[0].ID, "paired-1");
  // The pull was signed with the newly stored identity.
  EXPECT_TRUE(core_.Requests("/api/public/access-control-devices").back().signature_valid);

  // The config page now shows the chosen name and the new tenant.
  Reply page = Send("GET", "/config");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.text.find("Hall"), std::string::npos);
  EXPECT_NE(page.text.find(c.TenantID), std::string::npos);
}

TEST_F(ManagementSim, PagesAndDocsData) {
  Reply page = Send("GET", "/config");
  EXPECT_EQ(page.status, 200);
  // The exact header value is compared, so any change to the policy fails here.
  EXPECT_EQ(page.csp, "default-src 'self'; frame-ancestors 'none'");
  for (const std::string& shown : {std::string("Lobby"), std::string(kGateway), std::string(kTenant),
                                   std::string("sx-1"), std::string("b3r-1"), sx_.Address()})
    EXPECT_NE(page.text.find(shown), std::string::npos) << shown;
  // None of the three tokens set in SetUp may appear in the page.
  for (const char* secret : {"sx-access-token", "sx-api-token", "ht-api-token"})
    EXPECT_EQ(page.text.find(secret), std::string::npos) << secret;

  Reply docs = Send("GET", "/docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_NE(docs.text.find(kTenant), std::string::npos);

  // The docs data must come with this exact content type and be a JSON array.
  Reply data = Send("GET", "/docs/data.json");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.content_type, "application/json; charset=utf-8");
  // On failure only the first 200 characters of the text are printed.
  ASSERT_TRUE(data.body.is_array()) << data.text.substr(0, 200);
  std::vector<std::string> groups;
  // Each groupId converts to std::string on push_back. The next line expects exactly "api" then
  // "mqtt".
  for (const auto& g : data.body) groups.push_back(g["groupId"]);
  EXPECT_EQ(groups, (std::vector<std::string>{"api", "mqtt"}));

  // Without config.json the page still renders, with the defaults.
  std::remove("config.json");
  // The backup is removed too, so the page renders with neither file present.
  std::remove("config.json.bak");
  page = Send("GET", "/config");
  EXPECT_EQ(page.status, 200);
  // With no stored config the page shows the default name and the unpaired state.
  EXPECT_NE(page.text.find("Norvane Gateway"), std::string::npos);
  EXPECT_NE(page.text.find("not pairing"), std::string::npos);
}

}  // namespace
}  // namespace norvane::testing
