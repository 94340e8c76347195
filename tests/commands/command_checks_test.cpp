// Commands the gateway must not run: retained copies, another tenant's, and anything but
// pairing while unpaired.

#include <gtest/gtest.h>

#include "commands/mqtt_router.h"
#include "core/log.h"
#include "core/text.h"
#include "router_fixture.h"

namespace norvane {
namespace {

using namespace testing;

const std::string kTx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";
const std::string kOtherTenant = "9c8b7a65-4321-4fed-8cba-0987654321ab";

std::string Envelope(const std::string& tenant_json) {
  return R"({"transactionId":")" + kTx + R"(","responseTopic":"core/r")" + tenant_json +
         R"(,"data":{"personIds":[],"deviceIds":[]}})";
}

TEST(CommandChecks, RetainedCommandsAreNotRun) {
  RouterFixture f;
  LogCapture log;
  for (const std::string suffix : {"system/restart", "people/update", "system/unpair"}) {
    const std::string topic = std::string(kGateway) + "/" + suffix;
    f.router.CallbackMessage(nullptr, {topic, Envelope(""), /*retained=*/true});
    EXPECT_EQ(log.Count("Retained message on topic " + topic + " not run"), 1u) << log.Text();
    EXPECT_EQ(log.Count(topic), 1u) << log.Text();  // one line, nothing else about it
  }
  EXPECT_TRUE(f.Calls().empty());
  // The same command sent live runs.
  f.Command("system/restart", Envelope(""));
  EXPECT_EQ(f.Calls().size(), 1u);
}

TEST(CommandChecks, TenantOfTheEnvelope) {
  struct Case {
    std::string tenant_json;  // appended to the envelope
    bool runs;
  };
  const std::vector<Case> cases = {
      {"", true},                                                      // names no tenant
      {R"(,"tenantId":")" + std::string(kTenant) + "\"", true},        // the gateway's own
      {R"(,"tenantId":")" + norvane::ToUpper(kTenant) + "\"", true},            // same UUID, other letter case
      {R"(,"tenantId":")" + kOtherTenant + "\"", false},               // another tenant
      {R"(,"tenantId":"00000000-0000-0000-0000-000000000000")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tenant_json);
    RouterFixture f;
    LogCapture log;
    f.Command("people/update", Envelope(c.tenant_json));
    f.Command("system/pair", Envelope(c.tenant_json));  // re-pairing to another tenant too
    EXPECT_EQ(f.Calls().size(), c.runs ? 2u : 0u);
    EXPECT_EQ(log.Count("refused: it names tenant"), c.runs ? 0u : 2u) << log.Text();
  }
}

TEST(CommandChecks, UnpairedGatewayTakesOnlyPairing) {
  RouterFixture f("");
  LogCapture log;
  f.Command("people/update", Envelope(""));
  f.Command("system/restart", Envelope(""));
  EXPECT_TRUE(f.Calls().empty());
  EXPECT_EQ(log.Count("the gateway is not paired"), 2u);
  f.Command("system/pair", Envelope(R"(,"tenantId":")" + kOtherTenant + "\""));
  f.Command("gateway/pairing", Envelope(""));
  EXPECT_EQ(f.Calls().size(), 2u);
}

}  // namespace
}  // namespace norvane
