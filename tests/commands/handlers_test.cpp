/*
 * Drives the command router through RouterFixture and checks which service operation each command
 * topic reaches, with which string arguments, and what it logs when it refuses. f.Command sends a
 * payload under a topic suffix, and f.Calls() returns the operations recorded by the fake
 * services, each with its name and arguments. The tests are tables: one fresh fixture and log
 * capture per case, so calls and log lines from one case do not reach the next.
 */
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/log_flush.h"
#include "core/text.h"
#include "router_fixture.h"

namespace norvane {
namespace {

using namespace testing;
using Args = std::vector<std::string>;

const std::string kTx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";

// Builds a command with transactionId kTx and responseTopic "resp/t"; extra is inserted as is, so
// it must start with a comma, and the data key is left out entirely when data is empty.
std::string Envelope(const std::string& data, const std::string& extra = "") {
  return R"({"transactionId":")" + kTx + R"(","responseTopic":"resp/t")" + extra +
         (data.empty() ? "" : R"(,"data":)" + data) + "}";
}

// How each handler picks its device or server identifier from the topic and the data.
TEST(HandlersTest, IdentifierRules) {
  struct Case {
    std::string suffix, payload, op;
    Args args;  // expected call, empty op: no call
    std::string log;
  };
  // An id in the topic wins over one in the data; keys match in any letter case; a non-string
  // value counts as no id; a data value that is a plain JSON string is taken as the id after
  // surrounding spaces and quotes are trimmed. stop-sync collects topic id, deviceId and deviceIds
  // in that order, and ignores deviceIds when it is not a list.
  const std::vector<Case> cases = {
      {"devices/info/d1", Envelope(R"({"deviceId":"d9"})"), "GetDeviceInfo", {"resp/t", kTx, "d1"}, ""},
      {"devices/info", Envelope(R"({"DeviceID":"d9"})"), "GetDeviceInfo", {"resp/t", kTx, "d9"}, ""},
      {"devices/info", Envelope(R"({"other":1})"), "", {}, "[MQTT] GetDeviceInfo failed: device ID is empty"},
      {"devices/info", Envelope(R"({"deviceId":7})"), "", {}, "[MQTT] GetDeviceInfo failed: device ID is empty"},
      {"servers/info/s1", Envelope(R"({"serverId":"s9"})"), "GetServerInfo", {"resp/t", kTx, "s1"}, ""},
      {"servers/info", Envelope(R"({"serverid":"s9"})"), "GetServerInfo", {"resp/t", kTx, "s9"}, ""},
      {"servers/info", Envelope(R"("s9")"), "", {}, "[MQTT] GetServerInfo failed: server ID is missing"},
      {"servers/sync-devices", Envelope(R"(" \" s5 \"\t")"), "SyncDevicesFromServer", {"resp/t", kTx, "s5"}, ""},
      {"servers/sync-devices", Envelope(R"({"id":"s6"})"), "SyncDevicesFromServer", {"resp/t", kTx, "s6"}, ""},
      {"servers/sync-devices", Envelope(R"({"serverId":"s7","id":"s6"})"), "SyncDevicesFromServer",
       {"resp/t", kTx, "s7"}, ""},
      {"servers/sync-devices", Envelope("[1]"), "", {},
       "[MQTT] SyncDevicesFromServer failed: server ID is missing from topic and payload"},
      {"servers/set-callback/s1", Envelope(R"({"serverId":"s9"})"), "SetServerCallback", {"s1"}, ""},
      {"servers/set-callback", Envelope(R"({"serverId":"s9"})"), "SetServerCallback", {"s9"}, ""},
      {"servers/set-callback", Envelope(R"({"id":"s9"})"), "SetAllServersCallback", {}, ""},
      {"people/stop-sync/D1", Envelope(R"({"deviceIds":["D3","D4"],"deviceId":"D2"})"), "StopSync",
       {kTx, "resp/t", "D1", "D2", "D3", "D4"}, ""},
      {"people/stop-sync", "", "StopSync", {"", ""}, ""},
      {"people/stop-sync", Envelope(R"({"deviceIds":"D3"})"), "StopSync", {kTx, "resp/t"}, ""},
  };
  // The op column names the expected call; empty means the router must not call any service, and
  // the log column then holds the refusal line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix + " " + c.payload);
    RouterFixture f;
    LogCapture log;
    f.Command(c.suffix, c.payload);
    auto calls = f.Calls();
    if (c.op.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.op);
      EXPECT_EQ(calls[0].args, c.args);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << log.Text();
    }
  }
}

// Records decoded from the data, and what a decoding failure does.
TEST(HandlersTest, RecordArguments) {
  struct Case {
    std::string suffix, payload, op;
    Args args;        // an argument starting with '~' only has to contain the rest
    std::string log;  // for a failure: the handler's line; "" and no op: silent
  };
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  // Data that is not an object is silently refused for people commands, while a malformed filter
  // field is only skipped. system/pair without a tenant passes the all-zero UUID, and system/sync
  // passes "none" for a list that is absent, null or of the wrong type but re-encodes an empty one
  // with a lower-camel key.
  const std::vector<Case> cases = {
      {"people/update", Envelope(R"({"personDataList":[],"deviceIds":["d1"]})"), "UpdatePersonToDevices",
       {kTx, R"(~"deviceIds":["d1"])"}, ""},
      {"people/update", Envelope(R"("text")"), "", {}, ""},
      {"people/remove", Envelope(R"([1,2])"), "", {}, ""},
      // Absent data reads as an empty record.
      {"people/remove", R"({"transactionId":")" + kTx + R"("})", "DeletePersonFromDevices",
       {kTx, "~{"}, ""},
      // Filters: a faulty one is skipped, the others apply.
      {"people/sync", Envelope(R"({"limit":"ten","page":2,"personCode":"P1"})"), "SyncAllPersonsFromCloud",
       {kTx, R"({"page":2,"personCode":"P1"})"}, ""},
      {"people/sync", "", "SyncAllPersonsFromCloud", {"", "{}"}, ""},
      {"devices/sync", Envelope(R"({"deviceDataList":[{"id":"d1","model":"m","ipAddress":"10.0.0.1"}]})"),
       "SyncAccessControlDevices",
       {"resp/t", kTx, R"({"deviceDataList":[{"id":"d1","model":"m","ipAddress":"10.0.0.1"}]})"}, ""},
      {"devices/sync", Envelope(R"({"deviceDataList":{}})"), "", {},
       "[MQTT] Failed to unmarshal sync devices request data: "},
      {"devices/set-callback", Envelope("5"), "", {}, "[MQTT] Failed to unmarshal set callback request data: "},
      {"servers/sync", Envelope(R"("x")"), "", {}, "[MQTT] Failed to unmarshal sync servers request data: "},
      {"system/pair", Envelope(R"({"name":"Lobby"})"), "UpdateIntegrationGatewayConfigs",
       {zero, "resp/t", R"({"name":"Lobby"})"}, ""},
      // The gateway's own tenant (another tenant's update is refused by the router).
      {"gateway/update", Envelope(R"({"name":"Lobby"})", R"(,"tenantId":")" + std::string(testing::kTenant) + "\""),
       "UpdateIntegrationGatewayConfigs", {testing::kTenant, "resp/t", R"({"name":"Lobby"})"}, ""},
      {"system/pair", Envelope("[]"), "", {}, "Error unmarshalling integration gateway data: "},
      {"system/update", Envelope("[]"), "", {}, "Error unmarshalling integration gateway update request: "},
      {"system/sync", Envelope("{}"), "SyncIntegrationGatewayConfigs", {"resp/t", kTx, "none"}, ""},
      {"system/sync", Envelope(R"({"deviceDataList":null})"), "SyncIntegrationGatewayConfigs",
       {"resp/t", kTx, "none"}, ""},
      {"system/sync", Envelope(R"({"DeviceDataList":[]})"), "SyncIntegrationGatewayConfigs",
       {"resp/t", kTx, R"({"deviceDataList":[]})"}, ""},
      {"system/sync", Envelope(R"({"serverDataList":"x"})"), "SyncIntegrationGatewayConfigs",
       {"resp/t", kTx, "none"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix + " " + c.payload);
    RouterFixture f;
    LogCapture log;
    f.Command(c.suffix, c.payload);
    auto calls = f.Calls();
    if (c.op.empty()) {
      EXPECT_TRUE(calls.empty());
      if (c.log.empty()) {
        EXPECT_EQ(log.Lines().size(), 1u) << log.Text();  // the arrival line only
      } else {
        EXPECT_TRUE(log.Has(c.log)) << log.Text();
      }
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.op);
      ASSERT_EQ(calls[0].args.size(), c.args.size());
      for (size_t i = 0; i < c.args.size(); ++i) {
        // A '~' prefix asks only for containment, for arguments whose full JSON is not worth
        // spelling out.
        if (c.args[i].starts_with('~')) {
          EXPECT_TRUE(Contains(calls[0].args[i], c.args[i].substr(1))) << calls[0].args[i];
        } else {
          EXPECT_EQ(calls[0].args[i], c.args[i]);
        }
      }
    }
  }
}

TEST(HandlersTest, ServiceFailuresAreLogged) {
  struct Case {
    std::string suffix, op, log;
  };
  const std::vector<Case> cases = {
      {"devices/sync", "SyncAccessControlDevices", "[MQTT] SyncAccessControlDevices failed: boom"},
      {"devices/info/d1", "GetDeviceInfo", "[MQTT] GetDeviceInfo for device d1 failed: boom"},
      {"servers/sync", "SyncAccessControlServers", "[MQTT] SyncAccessControlServers failed: boom"},
      {"servers/info/s1", "GetServerInfo", "[MQTT] GetServerInfo failed: boom"},
      {"servers/scan-devices/s1", "SyncDevicesFromServer", "[MQTT] SyncDevicesFromServer failed: boom"},
      {"servers/set-callback/s1", "SetServerCallback", "[MQTT] SetServerCallback failed for server s1: boom"},
      {"servers/set-callback", "SetAllServersCallback", "[MQTT] SetAllServersCallback failed: boom"},
      {"system/pair", "UpdateIntegrationGatewayConfigs", "Error updating integration gateway configs: boom"},
      {"system/unpair", "RemoveIntegrationGatewayConfigs", "Error removing integration gateway configs: boom"},
      {"gateway/sync", "SyncIntegrationGatewayConfigs", "Error updating integration gateway configs: boom"},
      {"system/reboot", "RestartGateway", "Error requesting gateway restart: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    RouterFixture f;
    // Each operation lives on one of the three recorders, so the failure is set on all three and
    // the one that owns it answers "boom".
    for (CallRecorder* r : std::initializer_list<CallRecorder*>{f.devices.get(), f.servers.get(), f.gateway.get()})
      r->FailWith(c.op, "boom");
    LogCapture log;
    // An empty object as data is enough for every command here to reach its service call.
    f.Command(c.suffix, Envelope("{}"));
    EXPECT_TRUE(log.Has(c.log)) << log.Text();
  }
}

TEST(HandlersTest, FaceCheckPrintsToStandardOutput) {
  RouterFixture f;
  // Longer than 20 characters, so only its first 20 are printed.
  const std::string image = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY";
  ::testing::internal::CaptureStdout();
  f.Command("image/check-face", Envelope(R"({"imageBase64":")" + image + R"("})"));
  // The failure is set after the first command, so the first check succeeds and the second fails
  // with "no face found".
  f.images->FailWith("CheckFaceImageQualifyFromDevice", "no face found");
  f.Command("image/check-quality", Envelope(R"({"imageBase64":"short"})"));
  // Array data fails decoding before the service is called, which is why the count below is 2 and
  // not 3.
  f.Command("image/check-face", Envelope("[]"));
  FlushLog();  // lines reach standard output from the log writer a moment later
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "TransactionID: " + kTx + "\nImageBase64 (start): " + image.substr(0, 20) +
                     "\nCheckFaceImageQualifyFromDevice success\n"
                     "TransactionID: " + kTx + "\nno face found\n"
                     "Error unmarshalling face image qualify data: json: cannot unmarshal array into value of type "
                     "object\n");
  EXPECT_EQ(f.images->Count("CheckFaceImageQualifyFromDevice"), 2u);
}

}  // namespace
}  // namespace norvane
