/*
 * Checks the exact topic and JSON payload of the publications sent by the response, device and
 * gateway adapters, as a wildcard subscriber on a real broker receives them. The PublicationsTest
 * fixture builds fast timing, a config directory, a broker, a subscriber to "#" and a client in
 * declaration order, so the timing is in force before the broker and the client are created. Each
 * test links an adapter to the client with LinkTo, publishes, and reads the messages back one by
 * one in arrival order through Next.
 */
#include <gtest/gtest.h>

#include "cloud/access_control_device_adapter.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "cloud_fixture.h"
#include "core/timing.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Envelopes as they reach a real broker.
class PublicationsTest : public ::testing::Test {
 protected:
  ScopedTiming timing{FastTiming()};
  ConfigDir config;
  MosquittoBroker broker;
  TestSubscriber sub{broker.port(), "#"};
  MqttClientPtr client = ConnectBroker("127.0.0.1", broker.port(), "gw-pub", nullptr, "", "");

  // The next message in arrival order. Counted from what was already read, not from what
  // had arrived when the publication was sent: a message can arrive before the call returns.
  TestSubscriber::Message Next() {
    // Waits up to 5 s for one message beyond those already read; on a time-out it records a
    // failure and returns an empty message, so the comparisons that follow fail rather than read
    // past the end.
    if (!sub.WaitFor(seen + 1, 5s)) {
      ADD_FAILURE() << "no message " << seen + 1;
      return {};
    }
    return sub.Messages()[seen++];
  }
  size_t seen = 0;
};

const std::string kTx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";
// The tenant and gateway id fields as they appear, in this order, inside the payloads below.
const std::string kIds = std::string(R"("tenantId":")") + kTenant + R"(","gatewayId":")" + kGateway + "\"";

TEST_F(PublicationsTest, TransactionResponseFields) {
  ASSERT_TRUE(client);
  TransactionResponseAdapter answers(LinkTo(client));
  // An empty message is left out of the payload, and the transaction id comes before the tenant
  // and gateway ids.
  ASSERT_TRUE(answers.PublishTransactionResponse("resp/1", kTx, false, ""));
  auto m = Next();
  EXPECT_EQ(m.topic, "resp/1");
  EXPECT_EQ(m.payload, R"({"transactionId":")" + kTx + "\"," + kIds + R"(,"success":false})");

  IntegrationGatewayStatus data{"Lobby", kGateway, "ONLINE"};
  // A transaction id that does not parse as a UUID is dropped from the payload; the payload then
  // starts directly with the tenant id.
  ASSERT_TRUE(answers.PublishTransactionResponse("resp/2", "not-a-uuid", true, "done", data));
  EXPECT_EQ(Next().payload, "{" + kIds + R"(,"success":true,"message":"done","data":{"name":"Lobby","gatewayId":")" +
                                kGateway + R"(","status":"ONLINE"}})");

  LogCapture log;
  // A publication to an empty topic still reports success to the caller; only the log shows the
  // error.
  ASSERT_TRUE(answers.PublishTransactionResponse("", kTx, true, "x"));
  EXPECT_TRUE(log.Has("[PUBLISHER] ERROR: Topic is empty. Cannot publish to "));
}

TEST_F(PublicationsTest, UnpairedGatewayStillReportsDeviceStatus) {
  ASSERT_TRUE(client);
  // Writes an empty tenant with the gateway id, which leaves the gateway unpaired.
  config.Write("", kGateway);
  AccessControlDeviceAdapter devices(LinkTo(client));
  ASSERT_TRUE(devices.PublishDeviceStatus({{"d1", "10.0.0.5", "OFFLINE", "timeout"}}));
  auto m = Next();
  EXPECT_EQ(m.topic, std::string("core/gateway/device-status/") + kGateway);
  EXPECT_EQ(m.payload, std::string(R"({"gatewayId":")") + kGateway +
                           R"(","data":{"devices":[{"id":"d1","ipAddress":"10.0.0.5","status":"OFFLINE","message":"timeout"}],"gatewayId":")" +
                           kGateway + R"("}})");

  IntegrationGatewayAdapter gateway(LinkTo(client));
  // Keep-alive needs the tenant, so it fails with an error instead of publishing.
  auto keep_alive = gateway.PublishKeepAlive(KeepAliveSchema{});
  ASSERT_FALSE(keep_alive);
  EXPECT_EQ(keep_alive.error().message(), "tenant ID is empty");
}

TEST_F(PublicationsTest, KeepAliveDiscoveryAndProcessResult) {
  ASSERT_TRUE(client);
  IntegrationGatewayAdapter gateway(LinkTo(client));
  KeepAliveSchema ka;
  ka.RecordTime = Time::FromUnix(1700000000);
  ASSERT_TRUE(gateway.PublishKeepAlive(ka));
  auto m = Next();
  EXPECT_EQ(m.topic, "core/gateway/keep-alive");
  EXPECT_EQ(m.payload, "{" + kIds + R"(,"data":{"deviceStatus":[],"recordTime":"2023-11-14T22:13:20Z"}})");

  auto other_tenant = *Uuid::Parse("11111111-2222-4333-8444-555555555555");
  // The payload names the tenant passed in, not the gateway's own.
  ASSERT_TRUE(gateway.PublishIntegrationGatewayDiscoverable(other_tenant, {"Lobby", kGateway, "ACTIVE"}));
  m = Next();
  EXPECT_EQ(m.topic, "core/gateway/visible");
  EXPECT_EQ(m.payload.find(R"({"tenantId":"11111111-2222-4333-8444-555555555555","gatewayId")"), 0u) << m.payload;

  // The HTTP address points at port 1, where nothing is expected to answer; the MQTT publication
  // of the result below is still made.
  IntegrationResponseAdapter results(LinkTo(client), nullptr, {"http://127.0.0.1:1", ""});  // HTTP would fail
  ProcessResultItem item;
  item.PersonID = "p1";
  item.Status = "FAILED";
  item.Reason = "no face";
  ASSERT_TRUE(results.PublishProcessResult(kTx, std::nullopt, {item}));
  m = Next();
  EXPECT_EQ(m.topic, "core/process/result");
  EXPECT_EQ(m.payload, R"({"transactionId":")" + kTx + "\"," + kIds +
                           R"(,"data":{"results":[{"personId":"p1","status":"FAILED","reason":"no face"}]}})");

  // An empty result list reports success but publishes nothing: after 200 ms the subscriber holds
  // no message beyond those already read.
  ASSERT_TRUE(results.PublishProcessResult(kTx, std::nullopt, {}));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sub.Messages().size(), seen);
}

}  // namespace
}  // namespace norvane
