#include <gtest/gtest.h>

#include "cloud/access_control_device_adapter.h"
#include "cloud/access_control_server_adapter.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud_fixture.h"
#include "core/log.h"
#include "core/settings.h"
#include "devsim/core_sim.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A paired gateway in a temporary directory, the fake core, and CORE_API_BASE_URL pointing
// at it with a trailing slash (which must never produce "//").
class CoreApiTest : public ::testing::Test {
 protected:
  ConfigDir config;
  devsim::CoreSim core{"core-test-key"};
  ScopedEnv base{"CORE_API_BASE_URL", (core.BaseUrl() + "/").c_str()};
  ScopedEnv key{"CORE_API_SECRET_KEY", "core-test-key"};

  void ExpectSigned(const devsim::CoreRequest& r) {
    EXPECT_TRUE(r.signature_valid) << r.method << " " << r.target;
    EXPECT_EQ(r.Header("X-Tenant-Id"), kTenant);
    EXPECT_EQ(r.Header("X-Item-Id"), kGateway);
    EXPECT_EQ(r.target.find("//"), std::string::npos) << r.target;
  }
};

TEST_F(CoreApiTest, DeviceAndServerListsBySignedGatewayQuery) {
  AccessControlDevice d;
  d.ID = "dev-1";
  d.Model = "MinMoe";
  d.IPAddress = "10.0.0.5";
  core.SetDevices({d});
  AccessControlServer s;
  s.ID = "srv-1";
  core.SetServers({s});

  AccessControlDeviceAdapter adapter(nullptr);
  auto devices = adapter.FetchDevicesHTTP();
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].IPAddress, "10.0.0.5");
  auto servers = adapter.FetchServersHTTP();
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);

  auto reqs = core.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, std::string("/api/public/access-control-devices?gatewayId=") + kGateway);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].target, std::string("/api/public/access-control-servers?gatewayId=") + kGateway);
  for (const auto& r : reqs) ExpectSigned(r);
}

TEST_F(CoreApiTest, ListErrorsAndStatusRules) {
  AccessControlDeviceAdapter by_gateway(nullptr);
  AccessControlServerAdapter by_tenant(nullptr);

  core.SetResponse("GET", "/api/public/access-control-devices", 500, "boom");
  auto devices = by_gateway.FetchDevicesHTTP();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().message(), "core api returned status 500: boom");

  core.SetResponse("GET", "/api/public/access-control-servers", 404, "missing");
  auto servers = by_gateway.FetchServersHTTP();
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_TRUE(servers->empty());
  // A failing core is not an empty list.
  core.SetResponse("GET", "/api/public/access-control-servers", 503, "down");
  servers = by_gateway.FetchServersHTTP();
  ASSERT_FALSE(servers);
  EXPECT_EQ(servers.error().message(), "core api returned status 503: down");

  core.SetResponse("GET", "/api/public/access-control-servers", 201, R"({"created":true})");
  auto tenant_servers = by_tenant.FetchServersHTTP();
  ASSERT_FALSE(tenant_servers);
  EXPECT_EQ(tenant_servers.error().message(), R"(unexpected status code 201: {"created":true})");
  auto last = core.Requests().back();
  EXPECT_EQ(last.target, std::string("/api/public/access-control-servers?tenantId=") + kTenant);
  EXPECT_FALSE(last.HasHeader("X-Signature"));
  EXPECT_FALSE(last.HasHeader("X-Tenant-Id"));

  core.SetResponse("GET", "/api/public/access-control-devices", 200, "not json");
  devices = by_gateway.FetchDevicesHTTP();
  ASSERT_FALSE(devices);
  EXPECT_TRUE(devices.error().message().starts_with("failed to parse devices response: ")) << devices.error().message();

  // Transport failure keeps the cause's text.
  CoreApiTarget closed{"http://127.0.0.1:" + std::to_string(FreePort()), ""};
  auto refused = AccessControlDeviceAdapter(nullptr, nullptr, closed).FetchDevicesHTTP();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to execute get devices request: Get \""))
      << refused.error().message();
  EXPECT_NE(refused.error().cause(), nullptr);
}

TEST_F(CoreApiTest, UnpairedGatewaySendsNothing) {
  config.Write("", kGateway);
  for (auto result : {AccessControlDeviceAdapter(nullptr).FetchDevicesHTTP().error(),
                      AccessControlDeviceAdapter(nullptr).FetchServersHTTP().error(),
                      AccessControlServerAdapter(nullptr).FetchServersHTTP().error()})
    EXPECT_EQ(result.message(), "tenant ID is empty");

  IntegrationGatewayAdapter gateway(nullptr);
  auto hb = gateway.SendHeartbeatHTTP({}, HeartbeatRequest{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), "gateway is not paired (missing tenantId or gatewayId)");
  EXPECT_TRUE(gateway.UnpairGatewayHTTP());
  EXPECT_TRUE(core.Requests().empty());
}

std::vector<Person> MakePeople(int n) {
  std::vector<Person> people(n);
  for (int i = 0; i < n; ++i) people[i].ID = "p" + std::to_string(i);
  return people;
}

TEST_F(CoreApiTest, FetchAllPeoplePagesUntilTotalPage) {
  core.SetPeople(MakePeople(230));
  PersonAdapter people(core.BaseUrl(), "core-test-key");
  GetPeopleQueryParams q;
  q.Page = 5;  // ignored: paging always starts at 1
  q.Include = "accessible_device_ids";
  auto all = people.FetchAllPeople({}, kTenant, q);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 230u);
  EXPECT_EQ(all->front().ID, "p0");
  EXPECT_EQ(all->back().ID, "p229");

  auto reqs = core.Requests("/api/public/people");
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target,
              "/api/public/people?include=accessible_device_ids&limit=100&page=" + std::to_string(i + 1));
    ExpectSigned(reqs[i]);
    EXPECT_EQ(reqs[i].Header("Accept"), "application/json");
  }
}

TEST_F(CoreApiTest, PeopleQueryRules) {
  PersonAdapter people(core.BaseUrl(), "core-test-key");
  struct Case {
    const char* name;
    GetPeopleQueryParams query;
    const char* target;
  };
  GetPeopleQueryParams all_only;
  all_only.All = true;
  GetPeopleQueryParams full;
  full.Limit = 0;
  full.PersonName = "Ann & Bo";
  full.CardNumber = "never-sent";
  full.Status = "ACTIVE";
  for (const auto& c : std::vector<Case>{
           {"all flag", all_only, "/api/public/people?all=true&limit=100&page=1"},
           {"limit 0 and escaping", full, "/api/public/people?limit=100&page=1&personName=Ann+%26+Bo&status=ACTIVE"},
       }) {
    core.ClearRequests();
    ASSERT_TRUE(people.FetchAllPeople({}, kTenant, c.query)) << c.name;
    auto reqs = core.Requests("/api/public/people");
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].target, c.target) << c.name;
  }

  // "totalPage" 0 ends after page 1 even though that page had persons.
  core.ClearRequests();
  core.SetResponse("GET", "/api/public/people", 200,
                   R"({"code":200,"status":"OK","data":[{"id":"x"}],"page":{"page":1,"size":100,"total":1,"totalPage":0}})");
  auto one = people.FetchAllPeople({}, kTenant);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(core.Count("/api/public/people"), 1u);

  core.SetResponse("GET", "/api/public/people", 502, "bad gateway");
  auto failed = people.FetchAllPeople({}, kTenant);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "core api returned status 502: bad gateway");

  auto no_tenant = people.FetchPeople({}, "", {});
  ASSERT_FALSE(no_tenant);
  EXPECT_EQ(no_tenant.error().message(), "tenant ID cannot be empty");
}

TEST_F(CoreApiTest, NewPersonAdapterBaseUrlFallbacks) {
  {
    ScopedEnv unset("CORE_API_BASE_URL", nullptr);
    ScopedEnv dest("DESTINATION_HOST_ADDRESS", "http://10.1.1.1:9000//");
    EXPECT_EQ(NewPersonAdapter()->base_url(), "http://10.1.1.1:9000");
  }
  {
    ScopedEnv unset("CORE_API_BASE_URL", nullptr);
    ScopedEnv dest("DESTINATION_HOST_ADDRESS", nullptr);
    EXPECT_EQ(NewPersonAdapter()->base_url(), settings::kDefaultCoreApiBaseUrl);
  }
  EXPECT_EQ(NewPersonAdapter()->base_url(), core.BaseUrl());
}

TEST_F(CoreApiTest, Activation) {
  IntegrationGatewayAdapter gateway(nullptr);
  ActivateGatewayRequest request{"123456", "Lobby", "", ""};
  ActivateGatewayResponse answer;
  answer.Success = true;
  answer.Data = {kGateway, kTenant, "Lobby", "s"};
  core.SetActivation(answer);

  // An explicit base URL wins over the configured one.
  ScopedEnv elsewhere("CORE_API_BASE_URL", "http://127.0.0.1:1");
  auto data = gateway.ActivateGateway({}, core.BaseUrl() + "/", request);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->TenantID, kTenant);
  auto r = core.Requests().back();
  EXPECT_EQ(r.target, "/api/public/integration-gateways/activate");
  EXPECT_EQ(r.body, R"({"code":"123456","name":"Lobby"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_FALSE(r.HasHeader("X-Signature"));

  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {200, R"({"success":false,"message":"code expired"})", "activation returned unsuccessful: code expired"},
           {400, "bad code", "activation failed with status 400: bad code"},
           {200, "<html>", "failed to parse activation response: "},
       }) {
    core.SetResponse("POST", "/api/public/integration-gateways/activate", c.status, c.body);
    auto failed = gateway.ActivateGateway({}, core.BaseUrl(), request);
    ASSERT_FALSE(failed) << c.body;
    EXPECT_TRUE(failed.error().message().starts_with(c.error)) << failed.error().message();
  }
  EXPECT_TRUE(gateway.ActivateGateway({}, core.BaseUrl(), request).error().message().ends_with("(raw: <html>)"));
}

TEST_F(CoreApiTest, HeartbeatAndUnpair) {
  IntegrationGatewayAdapter gateway(nullptr);
  HeartbeatRequest hb;
  hb.DeviceStatus = {{"d1", "10.0.0.9", "ONLINE"}};
  hb.RecordTime = Time::FromUnix(1700000000);
  ASSERT_TRUE(gateway.SendHeartbeatHTTP({}, hb));
  auto r = core.Requests().back();
  EXPECT_EQ(r.target, "/api/public/integration-gateways/keep-alive");
  EXPECT_EQ(r.body, R"({"deviceStatus":[{"deviceId":"d1","ipAddress":"10.0.0.9","status":"ONLINE"}],"recordTime":"2023-11-14T22:13:20Z"})");
  ExpectSigned(r);

  core.SetResponse("POST", "/api/public/integration-gateways/keep-alive", 503, "down");
  EXPECT_EQ(gateway.SendHeartbeatHTTP({}, hb).error().message(), "heartbeat returned status: 503");

  LogCapture log;
  ASSERT_TRUE(gateway.UnpairGatewayHTTP());
  r = core.Requests().back();
  EXPECT_EQ(r.body, "{}");
  ExpectSigned(r);
  core.SetResponse("POST", "/api/public/integration-gateways/unpair", 500, "oops");
  EXPECT_TRUE(gateway.UnpairGatewayHTTP());
  EXPECT_TRUE(log.Has("[UNPAIR-HTTP] Warning: Core returned status 500 on unpair"));

  IntegrationGatewayAdapter unreachable(nullptr, nullptr, {"http://127.0.0.1:" + std::to_string(FreePort()), ""});
  auto down = unreachable.SendHeartbeatHTTP({}, hb);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().find("connection refused") != std::string::npos) << down.error().message();
  EXPECT_TRUE(log.Has("[HEARTBEAT-HTTP] Failed to send heartbeat: " + down.error().message()));
  EXPECT_FALSE(unreachable.UnpairGatewayHTTP());
  EXPECT_TRUE(log.Has("[UNPAIR-HTTP] Warning: Failed to notify core of unpair: "));
}

TEST_F(CoreApiTest, ProcessResultFallsBackToHttpWithoutClient) {
  IntegrationResponseAdapter results(nullptr);
  LogCapture log;
  ASSERT_TRUE(results.PublishProcessResult("tx", std::nullopt, {}));
  EXPECT_TRUE(core.Requests().empty());

  const std::string tx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";
  ProcessResultItem item;
  item.PersonID = "p1";
  item.DeviceID = "d1";
  item.Status = "SUCCESS";
  ASSERT_TRUE(results.PublishProcessResult(tx, std::string("s1"), {item}));
  auto r = core.Requests().back();
  EXPECT_EQ(r.target, "/api/public/process-person-sync-result");
  ExpectSigned(r);
  EXPECT_EQ(r.body, std::string(R"({"transactionId":")") + tx + R"(","tenantId":")" + kTenant + R"(","gatewayId":")" +
                        kGateway + R"(","data":{"sessionId":"s1","results":[{"personId":"p1","deviceId":"d1","status":"SUCCESS"}]}})");
  EXPECT_TRUE(log.Has("[HTTP-PROCESS-RESULT] Successfully sent process result chunk via HTTP"));

  core.SetResponse("POST", "/api/public/process-person-sync-result", 500, "");
  auto failed = results.PublishProcessResult("not-a-uuid", std::nullopt, {item});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "core API returned status: 500");
  EXPECT_TRUE(log.Has("[HTTP-PROCESS-RESULT] Core API returned non-2xx status: 500"));
  EXPECT_EQ(core.Requests().back().body.find("transactionId"), std::string::npos);
}

}  // namespace
}  // namespace norvane
