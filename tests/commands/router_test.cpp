/*
 * Drives MQTTRouter through the fixture with raw topic and payload pairs and checks, by the
 * recorded fake calls and the captured log, how it resolves the gateway prefix, the domain and
 * action, and an optional resource identifier. The cases cover every command alias and near-miss,
 * topic shapes and prefixes, an empty or changed gateway identifier, and discovery that works only
 * while unpaired. They also cover how the payload envelope is split into what handlers receive,
 * handlers that were never set, and malformed payloads. Each case clears recorded calls and uses
 * its own log capture, so earlier cases cannot satisfy its checks.
 */
#include <gtest/gtest.h>

#include "commands/command_envelope.h"
#include "commands/mqtt_router.h"
#include "core/log.h"
#include "core/text.h"
#include "router_fixture.h"

namespace norvane {
namespace {

using namespace testing;

// A well-formed UUID, so the envelope parses and no unmarshal notice is logged; a non-UUID value
// such as "tx-1" makes the envelope fail.
const std::string kTx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";

// Every spelling of the command table reaches its one service operation; near-misses do not.
TEST(RouterTest, CommandTableWithEveryAlias) {
  struct Case {
    std::string suffix;
    std::string op;  // empty: no service call
  };
  const std::vector<Case> cases = {
      {"people/update", "UpdatePersonToDevices"},
      {"people/remove", "DeletePersonFromDevices"},
      {"people/sync", "SyncAllPersonsFromCloud"},
      {"people/stop-sync", "StopSync"},
      {"devices/sync", "SyncAccessControlDevices"},
      {"devices/status", "CheckAccessControlDeviceStatus"},
      {"devices/info/d1", "GetDeviceInfo"},
      {"devices/get-info/d1", "GetDeviceInfo"},
      {"devices/device-info/d1", "GetDeviceInfo"},
      {"devices/set-callback", "SetCallback"},
      {"server/sync", "SyncAccessControlServers"},
      {"servers/sync", "SyncAccessControlServers"},
      {"server/status", "CheckAccessControlServerStatus"},
      {"servers/status", "CheckAccessControlServerStatus"},
      {"server/info/s1", "GetServerInfo"},
      {"servers/get-info/s1", "GetServerInfo"},
      {"servers/server-info/s1", "GetServerInfo"},
      {"server/sync-device/s1", "SyncDevicesFromServer"},
      {"servers/sync-devices/s1", "SyncDevicesFromServer"},
      {"servers/scan-devices/s1", "SyncDevicesFromServer"},
      {"server/set-callback/s1", "SetServerCallback"},
      {"servers/set-callback", "SetAllServersCallback"},
      {"system/pair", "UpdateIntegrationGatewayConfigs"},
      {"gateway/pairing", "UpdateIntegrationGatewayConfigs"},
      {"system/unpair", "RemoveIntegrationGatewayConfigs"},
      {"gateway/unpairing", "RemoveIntegrationGatewayConfigs"},
      {"system/sync", "SyncIntegrationGatewayConfigs"},
      {"gateway/update", "UpdateIntegrationGatewayConfigs"},
      {"system/restart", "RestartGateway"},
      {"gateway/reboot", "RestartGateway"},
      {"image/check-face", "CheckFaceImageQualifyFromDevice"},
      {"image/check-quality", "CheckFaceImageQualifyFromDevice"},
      // Domain and action are matched exactly.
      {"Devices/status", ""},
      {"devices/Status", ""},
      {"device/status", ""},
      {"people/delete", ""},
      {"images/check-face", ""},
  };
  RouterFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // Without clearing, a near-miss would see the previous alias's recorded call.
    f.ClearCalls();
    LogCapture log;
    f.Command(c.suffix, R"({"transactionId":")" + kTx + R"(","responseTopic":"resp/x","data":{}})");
    auto calls = f.Calls();
    if (c.op.empty()) {
      EXPECT_TRUE(calls.empty());
      // Every near-miss has exactly two segments, so parts[0] and parts[1] are the domain and
      // action the router reports.
      auto parts = Split(c.suffix, '/');
      EXPECT_TRUE(log.Has("Warning: Unknown MQTT action: domain='" + parts[0] + "', action='" + parts[1] + "'"));
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.op);
    }
    // The payload is a valid envelope, so any notice here would point to a parsing problem in a
    // routed command.
    EXPECT_FALSE(log.Has("Notice:"));
  }
}

TEST(RouterTest, TopicShapes) {
  const std::string gw = kGateway;
  struct Case {
    std::string topic;
    std::string log;    // expected fragment, empty: none of the router's warnings
    std::string op;     // expected call, empty: none
    std::string resource;
  };
  // A leading slash is dropped, segments past the resource are ignored, and "default" is accepted
  // as a gateway prefix alongside the configured identifier; the resource is checked as the
  // recorded call's last argument.
  const std::vector<Case> cases = {
      {"/" + gw + "/devices/info/d1", "", "GetDeviceInfo", "d1"},
      {gw + "/devices/info/d1/extra/more", "", "GetDeviceInfo", "d1"},
      {"default/devices/info/d2", "", "GetDeviceInfo", "d2"},
      {gw + "/people", "Warning: Topic does not follow 3-part format: " + gw + "/people", "", ""},
      {"nothing", "Error: Invalid topic format: nothing", "", ""},
      {"other-gateway/devices/status", "Warning: Unknown resource/gateway ID prefix: other-gateway in topic", "", ""},
      // Identifiers are case-sensitive.
      {ToUpper(gw) + "/devices/status", "Warning: Unknown resource/gateway ID prefix:", "", ""},
  };
  RouterFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    f.ClearCalls();
    LogCapture log;
    f.Send(c.topic, "");
    // Every message, routed or not, first logs its arrival line.
    EXPECT_TRUE(log.Has("[HANDLER] Message received on topic: " + c.topic));
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has(c.log)) << log.Text();
    }
    auto calls = f.Calls();
    if (c.op.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, c.op);
      EXPECT_EQ(calls[0].args.back(), c.resource);
    }
  }
}

TEST(RouterTest, EmptyGatewayIdRoutesNothingButDefault) {
  RouterFixture f;
  // Clears the gateway identifier and keeps the tenant.
  f.config.Write(kTenant, "");
  LogCapture log;
  // The leading slash is stripped, leaving /devices/status; its empty first segment does not match
  // the empty identifier and nothing is routed.
  f.Send("//devices/status");
  EXPECT_TRUE(log.Has("Error: Gateway ID is empty. Cannot route topic: /devices/status"));
  EXPECT_TRUE(f.Calls().empty());
  // The default prefix still routes with no identifier set.
  f.Send("default/devices/status");
  EXPECT_EQ(f.devices->Count("CheckAccessControlDeviceStatus"), 1u);
}

// The gateway identifier is read afresh for every message.
TEST(RouterTest, FollowsAChangedGatewayId) {
  RouterFixture f;
  f.config.Write(kTenant, "renamed-gw");
  f.Send("renamed-gw/devices/status");
  // kGateway no longer matches, so this command is dropped and the count of 1 comes from the
  // renamed topic alone.
  f.Command("devices/status");
  EXPECT_EQ(f.devices->Count("CheckAccessControlDeviceStatus"), 1u);
}

TEST(RouterTest, DiscoveryOnlyWhileUnpaired) {
  const std::string tenant = "1c9a8b7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  {
    // An empty tenant leaves the gateway unpaired, which opens the discover path.
    RouterFixture unpaired("");
    LogCapture log;
    unpaired.Send("integration-gateway/discover/" + tenant);
    ASSERT_EQ(unpaired.gateway->Count("SendIntegrationGatewayDiscoverable"), 1u);
    EXPECT_EQ(unpaired.gateway->Calls()[0].args[0], tenant);

    // The tenant segment must parse as a UUID; "not-a-tenant" is 12 characters, the length the log
    // reports.
    unpaired.Send("integration-gateway/discover/not-a-tenant");
    EXPECT_TRUE(log.Has("Error parsing tenant ID: invalid UUID length: 12"));
    // A missing tenant segment is parsed as an empty string, length 0.
    unpaired.Send("integration-gateway/discover");
    EXPECT_TRUE(log.Has("Error parsing tenant ID: invalid UUID length: 0"));
    unpaired.gateway->FailWith("SendIntegrationGatewayDiscoverable", "boom");
    unpaired.Send("integration-gateway/discover/" + tenant);
    EXPECT_TRUE(log.Has("Error sending integration gateway discoverable signal: boom"));
    // The failing call is still recorded, so the count reaches 2, and the error is logged rather
    // than propagated.
    EXPECT_EQ(unpaired.gateway->Count("SendIntegrationGatewayDiscoverable"), 2u);
  }
  // Default tenant, so the gateway is paired and every integration-gateway topic, valid or not, is
  // ignored.
  RouterFixture paired;
  for (std::string topic : {"integration-gateway/discover/" + tenant, std::string("integration-gateway/other/x"),
                            std::string("integration-gateway/discover")}) {
    LogCapture log;
    paired.Send(topic);
    // Only the arrival line: dropped silently.
    EXPECT_EQ(log.Lines().size(), 1u) << log.Text();
  }
  EXPECT_TRUE(paired.Calls().empty());
}

// What the handlers see of the envelope, through operations that pass it on verbatim.
TEST(RouterTest, EnvelopeReachesHandlers) {
  RouterFixture f;
  {
    // Quoted text: a notice, and the text without its quotes as data.
    LogCapture log;
    // A JSON string rather than an object: the envelope fails, and the text loses its surrounding
    // whitespace and quotes before it becomes the data.
    f.Command("servers/sync-devices", R"(  "srv-7"  )");
    EXPECT_TRUE(log.Has("Notice: Could not unmarshal MQTTPayload for topic " + std::string(kGateway) +
                        "/servers/sync-devices: "));
    ASSERT_EQ(f.servers->Count("SyncDevicesFromServer"), 1u);
    // The topic has no resource segment, so the server identifier comes from the data.
    EXPECT_EQ(f.servers->Calls()[0].args, (std::vector<std::string>{"", "", "srv-7"}));
  }
  {
    // An object without "data" is the data as a whole.
    f.ClearCalls();
    // deviceId is read from the object itself, while responseTopic is still taken out of it as the
    // first argument.
    f.Command("devices/info", R"({"deviceId":"dev-9","responseTopic":"r/1"})");
    ASSERT_EQ(f.devices->Count("GetDeviceInfo"), 1u);
    EXPECT_EQ(f.devices->Calls()[0].args, (std::vector<std::string>{"r/1", "", "dev-9"}));
  }
  {
    // A transaction identifier that is no UUID fails the envelope: the fields before it
    // stay, the ones after it do not, and the raw text is the data.
    f.ClearCalls();
    LogCapture log;
    const std::string payload = R"({"responseTopic":"r/2","transactionId":"tx-1","data":{"serverId":"s-1"}})";
    f.Command("servers/sync-devices", payload);
    EXPECT_TRUE(log.Has("Notice: Could not unmarshal MQTTPayload"));
    ASSERT_EQ(f.servers->Count("SyncDevicesFromServer"), 1u);
    // responseTopic comes before the bad transactionId and survives, while the data field after it
    // is lost and the whole payload is passed instead.
    EXPECT_EQ(f.servers->Calls()[0].args, (std::vector<std::string>{"r/2", "", payload}));
  }
  {
    // An empty payload carries nothing.
    f.ClearCalls();
    f.Command("devices/status");
    // devices/status records only two arguments, both empty for an empty payload.
    EXPECT_EQ(f.devices->Calls()[0].args, (std::vector<std::string>{"", ""}));
  }
}

TEST(RouterTest, UnsetHandlersDropTheMessage) {
  ConfigDir config;
  MQTTRouter router;
  LogCapture log;
  // A bare router with no handlers set; the warning names the missing handler and the
  // domain/action pair.
  router.RouteHandler(nullptr, std::string(kGateway) + "/people/sync", "{}");
  EXPECT_TRUE(log.Has("Warning: Handler for SyncPeopleFromCloud is not set yet; message on people/sync dropped"));
  // An empty tenant makes the gateway unpaired, so the discover topic reaches the unset discovery
  // handler instead of being ignored.
  config.Write("", kGateway);
  router.RouteHandler(nullptr, "integration-gateway/discover/" + std::string(kTenant), "");
  EXPECT_TRUE(log.Has("Warning: Handler for HandleDiscoverSignal is not set yet"));
}

// Malformed payloads give the notice and still reach the handler, never crash.
TEST(RouterTest, HostilePayloads) {
  RouterFixture f;
  // The very deep and very long inputs check that parse depth and size do not bring the process
  // down.
  const std::vector<std::string> payloads = {
      "not json",
      "{\"transactionId\": 5}",
      "{\"data\": {\"deviceDataList\": \"x\"}}",
      std::string(200000, '['),
      std::string(5000, '[') + std::string(5000, ']'),
      "{\"data\":" + std::string(100000, '{'),
      "\"" + std::string(1 << 20, 'a') + "\"",
      std::string("{\"responseTopic\":\"r\xff\"}"),
      std::string("\0\0\0", 3),
      "[1,2,3]",
      "null",
      "{\"data\": null}",
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.substr(0, 40));
    f.ClearCalls();
    // Sent first so that the next command shows the router still dispatches after a malformed
    // payload.
    f.Command("devices/sync", p);
    f.Command("people/stop-sync", p);
    // Exactly one StopSync per payload shows that each malformed payload still reaches its
    // handler.
    EXPECT_EQ(f.persons->Count("StopSync"), 1u);
  }
}

}  // namespace
}  // namespace norvane
