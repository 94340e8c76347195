// Test suites and the function tester against the ShenXing, B3R and HongTu simulators.

#include <gtest/gtest.h>

#include <limits>

#include "core/log.h"
#include "devsim/b3r_sim.h"
#include "devsim/hongtu_sim.h"
#include "devsim/shenxing_sim.h"
#include "hardware/device/shenxing_adapter.h"
#include "services/diagnostics.h"
#include "services/server_fixture.h"

namespace norvane {
namespace {

using devsim::B3RSim;
using devsim::B3RVideo;
using devsim::HongTuSim;
using devsim::ShenXingSim;
using testing::GatewayDir;
using testing::ServerAt;

// The device name is the ID with "-name" added; passing a wrong password makes the login step
// fail.
AccessControlDevice Terminal(const std::string& id, const ShenXingSim& sim, const std::string& password = "admin") {
  AccessControlDevice d;
  d.ID = id;
  d.Name = id + "-name";
  d.Model = "SHENXING";
  d.IPAddress = sim.Address();
  d.Username = "admin";
  d.Password = password;
  return d;
}

// Picks one string field from each step through a pointer to member, so a whole column can be
// compared at once.
std::vector<std::string> Column(const std::vector<APITestStep>& steps, std::string APITestStep::*field) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.*field);
  return out;
}

class DeviceDiagnostics : public ::testing::Test {
 protected:
  // Three devices: t1 with good credentials, t-bad on the same simulator with a wrong password,
  // and t-odd with an unsupported model and no address.
  void SetUp() override {
    dir_.Save({}, {Terminal("t1", sim_), Terminal("t-bad", sim_, "wrong"),
                   [] {
                     AccessControlDevice d;
                     d.ID = "t-odd";
                     d.Model = "TOASTER";
                     return d;
                   }()});
  }
  GatewayDir dir_;
  ShenXingSim sim_;
  // Default-constructed; the devices saved through dir_ are the ones it finds by ID in these
  // tests.
  DiagnosticsServiceImpl diag_;
};

TEST_F(DeviceDiagnostics, SuiteRunsEveryStepWithLatency) {
  auto report = diag_.TestDeviceAPI("t1");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->DeviceID, "t1");
  EXPECT_EQ(report->Model, "SHENXING");
  EXPECT_TRUE(report->Success);
  EXPECT_EQ(Column(report->Steps, &APITestStep::Step),
            (std::vector<std::string>{"Login / Connect", "CreatePerson", "GetPersonByID", "UpdatePerson",
                                      "DeletePerson", "GetPersonList", "BulkDeletePerson", "SetCallback", "Logout"}));
  // All nine steps succeed.
  EXPECT_EQ(Column(report->Steps, &APITestStep::Status), std::vector<std::string>(9, "SUCCESS"));
  EXPECT_EQ(report->Steps[0].Message, "Session authenticated");
  EXPECT_TRUE(report->Steps[1].Message.starts_with("Mock person created: "));
  // The list is fetched after the mock person was deleted, so it holds 0 persons.
  EXPECT_TRUE(report->Steps[5].Message.starts_with("Fetched 0 persons (Total on device: 0): "));
  EXPECT_EQ(report->Steps[8].Message, "Session closed");
  for (const auto& s : report->Steps) EXPECT_GE(s.LatencyMs, 0);
  // The suite removes its test person from the terminal again.
  EXPECT_TRUE(sim_.Persons().empty());  // the test person is gone again
  auto json = ParseJson(Marshal(*report));
  ASSERT_TRUE(json.has_value());
  // The marshalled device report has a "deviceId" key.
  EXPECT_TRUE(json->contains("deviceId"));
}

TEST_F(DeviceDiagnostics, WarningKeepsSuccessAndFailedLoginEndsTheSuite) {
  // A 500 on reading the suite's mock person only turns that step into a warning.
  sim_.SetFault("GET", "/api/persons/item/TEST_PER_9999", devsim::ShenXingFault{.status = 500, .body = "{}"});
  auto warned = diag_.TestDeviceAPI("t1");
  ASSERT_TRUE(warned.has_value());
  // A warning alone leaves the suite successful.
  EXPECT_TRUE(warned->Success);
  EXPECT_EQ(warned->Steps[2].Status, "WARNING");
  EXPECT_EQ(warned->Steps[2].Message, "get person by id failed, status: 500");
  EXPECT_EQ(warned->Steps.size(), 9u);

  // A 500 on updating the mock person fails that step, and the overall result with it.
  sim_.SetFault("PUT", "/api/persons/item/TEST_PER_9999", devsim::ShenXingFault{.status = 500, .body = "{}"});
  auto failed = diag_.TestDeviceAPI("t1");
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->Success);
  EXPECT_EQ(failed->Steps[3].Status, "FAILED");
  // A failed step after login does not stop the later steps.
  EXPECT_EQ(failed->Steps.size(), 9u);  // later steps still run

  auto login = diag_.TestDeviceAPI("t-bad");
  ASSERT_TRUE(login.has_value());
  EXPECT_FALSE(login->Success);
  // A failed login ends the suite after its first step.
  ASSERT_EQ(login->Steps.size(), 1u);
  EXPECT_EQ(login->Steps[0].Step, "Login / Connect");
  EXPECT_EQ(login->Steps[0].Status, "FAILED");
}

TEST_F(DeviceDiagnostics, SetUpFailuresAreErrors) {
  // An unknown ID, an unsupported model and an unknown function name are returned as errors, not
  // as reports.
  EXPECT_EQ(diag_.TestDeviceAPI("nope").error().message(), "device ID nope not found in gateway config");
  EXPECT_TRUE(diag_.TestDeviceAPI("t-odd").error().Contains("failed to create device adapter: unsupported hardware"));
  auto fn = diag_.ExecuteDeviceFunction("t-odd", "Login", {});
  ASSERT_FALSE(fn.ok());
  EXPECT_TRUE(fn.error->Contains("failed to create device adapter: "));
  auto unknown = diag_.ExecuteDeviceFunction("t1", "Reboot", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error->message(),
            "unsupported device function: Reboot (supported: GetDeviceInfo, Login, GetPersonList, GetPersonByID, "
            "HealthCheck, Logout, SyncNTP)");
}

TEST_F(DeviceDiagnostics, FunctionNamesInAnyCase) {
  // The function name is matched in any case, and the result echoes it exactly as given.
  for (const char* name : {"HealthCheck", "healthcheck", "hEaLtHcHeCk"}) {
    auto r = diag_.ExecuteDeviceFunction("t1", name, {});
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_TRUE(r.value.Success);
    EXPECT_EQ(r.value.Function, name);
    EXPECT_EQ(r.value.TargetType, "device");
    EXPECT_EQ(r.value.Name, "t1-name");
    // The health check result is shown as status and message lines.
    EXPECT_EQ(r.value.RawResponse, "Status: ONLINE\nMessage: reachable");
  }
}

TEST_F(DeviceDiagnostics, SessionTokenIsNeitherShownNorLogged) {
  LogCapture log;
  auto r = diag_.ExecuteDeviceFunction("t1", "LOGIN", {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.Success);
  // The simulator's session ids are 32 hexadecimal characters.
  EXPECT_EQ(r.value.RawResponse, "Authentication successful. Token: [hidden, 32 characters]");
  EXPECT_EQ(r.value.ParsedData["token"], "[hidden, 32 characters]");

  // A suite and a time sync use sessions; none of them reaches the log.
  ASSERT_TRUE(diag_.TestDeviceAPI("t1").has_value());
  ASSERT_TRUE(diag_.ExecuteDeviceFunction("t1", "syncntp", {}).ok());
  size_t sessions = 0;
  // Each request's cookie holds a session id after the '='; the first 32 characters are searched
  // for in the captured log.
  for (const auto& req : sim_.Requests()) {
    auto eq = req.cookie.find('=');
    if (eq == std::string::npos) continue;
    std::string token = req.cookie.substr(eq + 1, 32);
    ++sessions;
    EXPECT_FALSE(log.Has(token)) << token;
  }
  // At least one session was checked, so the loop above did not pass without testing anything.
  EXPECT_GT(sessions, 0u);

  auto bad = diag_.ExecuteDeviceFunction("t-bad", "login", {});
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(bad.value.Success);
  // For a failed login the raw response is the error message itself.
  EXPECT_EQ(bad.value.RawResponse, bad.value.ErrorMessage);
}

TEST_F(DeviceDiagnostics, PersonFunctionsAndTheirParameters) {
  sim_.ClearRequests();
  auto byId = diag_.ExecuteDeviceFunction("t1", "GetPersonByID", {});
  ASSERT_TRUE(byId.ok());
  bool asked = false;
  // With no parameters, GetPersonByID asks for TEST_PER_001.
  for (const auto& req : sim_.Requests()) asked |= req.target == "/api/persons/item/TEST_PER_001";
  EXPECT_TRUE(asked);

  // No function but syncntp logs in: without a session the terminal refuses the list.
  auto refused = diag_.ExecuteDeviceFunction("t1", "GetPersonList", {});
  ASSERT_TRUE(refused.ok());
  EXPECT_FALSE(refused.value.Success);
  // The 401 comes back as a failed result with the total, not as an error of the call.
  EXPECT_TRUE(refused.value.ErrorMessage.starts_with("shenxing api returned status 401: "));
  EXPECT_TRUE(refused.value.ErrorMessage.ends_with(" (Total: 0)"));

  // A device record carrying a live session token is used as is.
  AccessControlDevice t1 = Terminal("t1", sim_);
  {
    // Logs in directly with the adapter to get a live token, which is then stored in the device
    // record.
    ShenXingAdapterImpl login(std::make_shared<AccessControlDevice>(t1));
    ASSERT_TRUE(login.Login().has_value());
    t1.Token = login.token();
  }
  dir_.Save({}, {t1});
  sim_.AddPersons(3);
  // Each case pairs the JSON parameters with the limit and offset expected in the request body;
  // unusable values fall back to 10 and 0.
  struct Case {
    const char* params;
    int64_t limit, offset;
  };
  // 2.9 and 1.7 are cut to 2 and 1; 0.5 is cut to 0, which counts as no limit, so 10 is sent;
  // negatives and values above the 64-bit signed range, including 18446744073709551615, fall back
  // to the defaults.
  const Case cases[] = {
      {R"({})", 10, 0},
      {R"({"limit": "5", "offset": "1"})", 10, 0},  // text is not a number
      {R"({"limit": 2.9, "offset": 1.7})", 2, 1},
      {R"({"limit": 0.5, "offset": -0.5})", 10, 0},  // cut first: 0 is no limit
      {R"({"limit": -3, "offset": -1})", 10, 0},
      {R"({"limit": 1e300, "offset": 1e300})", 10, 0},  // beyond 64 bits
      {R"({"limit": 18446744073709551615})", 10, 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseJson(c.params);
    ASSERT_TRUE(parsed.has_value()) << c.params;
    FunctionParams params;
    // Copies each key of the parsed object into the function parameters.
    for (auto it = parsed->begin(); it != parsed->end(); ++it) params[it.key()] = it.value();
    sim_.ClearRequests();
    auto r = diag_.ExecuteDeviceFunction("t1", "getpersonlist", params);
    ASSERT_TRUE(r.ok()) << c.params;
    EXPECT_TRUE(r.value.Success) << c.params;
    ASSERT_FALSE(sim_.Requests().empty());
    // The last request carries the person list query.
    auto body = ParseJson(sim_.Requests().back().body);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["limit"], c.limit) << c.params;
    EXPECT_EQ((*body)["offset"], c.offset) << c.params;
    // The reported item count matches the number of parsed persons.
    EXPECT_EQ(r.value.ItemCount, static_cast<int64_t>(r.value.ParsedData.size())) << c.params;
  }
  FunctionParams inf{{"limit", Json(std::numeric_limits<double>::infinity())}};
  // Infinity and NaN are not whole numbers, so neither is accepted.
  EXPECT_EQ(diagnostics::WholeNumberParam(inf, "limit"), std::nullopt);
  FunctionParams nan{{"limit", Json(std::numeric_limits<double>::quiet_NaN())}};
  EXPECT_EQ(diagnostics::WholeNumberParam(nan, "limit"), std::nullopt);
}

TEST_F(DeviceDiagnostics, SyncNtpLogsInAndPassesTheTimeServer) {
  // The time server is taken from ntp_server; the extra serverAddress key does not change it.
  auto r = diag_.ExecuteDeviceFunction("t1", "SyncNTP", {{"ntp_server", "ntp.example"}, {"serverAddress", "x"}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value.Success) << r.value.ErrorMessage;
  EXPECT_EQ(r.value.ParsedData["ntpServer"], "ntp.example");
  // The server name reaches the terminal's time setting.
  EXPECT_NE(DumpJson(sim_.TimeSetting()).find("ntp.example"), std::string::npos);
}

class ServerDiagnostics : public ::testing::Test {
 protected:
  GatewayDir dir_;
  B3RSim b3r_;
  DiagnosticsServiceImpl diag_;
};

TEST_F(ServerDiagnostics, SuiteReportsTheServerAndImportsItsChannels) {
  for (int i = 1; i <= 3; ++i)
    b3r_.AddVideo(B3RVideo{.videoNo = i, .videoName = fmt::format("Cam {}", i),
                           .url = fmt::format("rtsp://10.0.0.{}/main", i)});
  AccessControlServer bad = ServerAt("s-bad", "B3R", b3r_.BaseAddress());
  bad.Password = "wrong";
  // Two servers, s1 and one with a wrong password, plus a stored device cam-1 for s1 named "Old
  // name".
  dir_.Save({ServerAt("s1", "B3R", b3r_.BaseAddress()), bad},
            {testing::DeviceOf("s1", "cam-1", 1, "Old name")});

  auto report = diag_.TestServerAPI("s1");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->ServerID, "s1");
  EXPECT_EQ(Column(report->Steps, &APITestStep::Step),
            (std::vector<std::string>{"Login / Connect", "GetDevices", "CreatePerson", "GetPersonByID",
                                      "UpdatePerson", "DeletePerson", "GetPersonList", "BulkDeletePerson", "Logout"}));
  EXPECT_EQ(report->Steps[1].Status, "SUCCESS");
  EXPECT_TRUE(report->Steps[1].Message.starts_with("Discovered 3 devices/channels: "));
  // The discovered channel list is longer than 100 bytes, so the message is cut off and ends in
  // "...".
  EXPECT_TRUE(report->Steps[1].Message.ends_with("..."));  // the answer is longer than 100 bytes
  auto json = ParseJson(Marshal(*report));
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["serverId"], "s1");
  // A server report carries "serverId" and no "deviceId".
  EXPECT_FALSE(json->contains("deviceId"));

  // The suite imported all three channels, renamed cam-1 from its channel and stored each
  // channel's RTSP URL.
  AppConfig cfg = dir_.Load();
  ASSERT_EQ(cfg.Devices.size(), 3u);
  EXPECT_EQ(cfg.Devices[0].ID, "cam-1");
  EXPECT_EQ(cfg.Devices[0].Name, "Cam 1");
  EXPECT_EQ(cfg.Devices[2].RTSPURL, "rtsp://10.0.0.3/main");

  // A wrong password ends the server suite after its login step.
  auto login = diag_.TestServerAPI("s-bad");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->ServerID, "s-bad");
  EXPECT_FALSE(login->Success);
  ASSERT_EQ(login->Steps.size(), 1u);
  EXPECT_EQ(login->Steps[0].Status, "FAILED");
}

TEST_F(ServerDiagnostics, HongTuSuiteRunsThroughItsPersonRegister) {
  HongTuSim hongtu;
  AccessControlServer s = ServerAt("h1", "HONGTU_SERVER", hongtu.BaseAddress());
  dir_.Save({s}, {});
  auto report = diag_.TestServerAPI("h1");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Model, "HONGTU_SERVER");
  // This server model also runs the nine-step suite, ending with Logout.
  ASSERT_EQ(report->Steps.size(), 9u);
  EXPECT_EQ(report->Steps[0].Status, "SUCCESS") << report->Steps[0].Message;
  EXPECT_EQ(report->Steps[8].Step, "Logout");
}

TEST_F(ServerDiagnostics, ServerFunctions) {
  b3r_.AddVideo(B3RVideo{.videoNo = 7, .videoName = "Dock", .url = "rtsp://10.0.0.7/main", .password = "cam-secret"});
  dir_.Save({ServerAt("s1", "B3R", b3r_.BaseAddress())}, {});

  auto devices = diag_.ExecuteServerFunction("s1", "GetDevices", {});
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices.value.Success);
  EXPECT_EQ(devices.value.TargetType, "server");
  EXPECT_EQ(devices.value.ItemCount, 1);
  // The channel number is reported, and its password is left out.
  EXPECT_EQ(devices.value.ParsedData[0]["channelNo"], 7);
  EXPECT_FALSE(devices.value.ParsedData[0].contains("password"));
  // GetDevices also stores the discovered channel in the config.
  EXPECT_EQ(dir_.Load().Devices.size(), 1u);

  auto info = diag_.ExecuteServerFunction("s1", "getServerInfo", {});
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info.value.Success);
  EXPECT_EQ(info.value.ParsedData["model"], "MEGBOX_B3R");
  // The server info leaves the password out as well.
  EXPECT_FALSE(info.value.ParsedData.contains("password"));

  auto callback = diag_.ExecuteServerFunction("s1", "SETCALLBACK", {});
  ASSERT_TRUE(callback.ok());
  EXPECT_TRUE(callback.value.Success);
  EXPECT_EQ(callback.value.ParsedData["message"], "Server callback configured successfully");
  // Setting the callback registers an HTTP report named "main" on the simulator.
  EXPECT_TRUE(b3r_.HttpReports().contains("main"));

  auto login = diag_.ExecuteServerFunction("s1", "login", {});
  ASSERT_TRUE(login.ok());
  EXPECT_TRUE(login.value.RawResponse.starts_with("Authentication successful. Session / Token: "));

  // SyncNTP is only a device function, so the server side rejects it with its own list of
  // supported functions.
  auto unknown = diag_.ExecuteServerFunction("s1", "SyncNTP", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error->message(),
            "unsupported server function: SyncNTP (supported: GetDevices, SetCallback, Login, GetServerInfo, "
            "GetPersonList, GetPersonByID, HealthCheck, Logout)");
  // An unknown server ID is an error of the call.
  EXPECT_EQ(diag_.ExecuteServerFunction("s9", "login", {}).error->message(),
            "server ID s9 not found in gateway config");
}

}  // namespace
}  // namespace norvane
