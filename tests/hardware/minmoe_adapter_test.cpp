// MinMoe / Hikvision ISAPI terminals: digest authentication, the user and face records,
// and the person cycle against the simulator and (for the digest client) Apache httpd.

#include <signal.h>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/crypto.h"
#include "devsim/minmoe_sim.h"
#include "hardware/device/minmoe_adapter.h"
#include "support/apache_digest.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kUuid = "3f2b8c1e-9a4d-4e6f-b7c8-0d1e2f3a4b5c";
constexpr const char* kEmployeeNo = "3f2b8c1e9a4d4e6fb7c80d1e2f3a4b5c";

TEST(MinMoeDigestTest, ParsesChallengeKeepingFirstQopAndKnownNames) {
  DigestAuth a = ParseAuthenticateHeader(
      R"(Digest realm="DS-K1T", qop="auth,auth-int", nonce="abc123", Opaque="x", opaque="5ccc", stale="FALSE")");
  EXPECT_EQ(a.Realm, "DS-K1T");
  EXPECT_EQ(a.Qop, "auth");  // the comma split cuts the offered list
  EXPECT_EQ(a.Nonce, "abc123");
  EXPECT_EQ(a.Opaque, "5ccc");  // names are matched with their exact letter case
  EXPECT_EQ(a.Algorithm, "");
}

// The response values are the worked example of RFC 2617 section 3.5, computed by the
// RFC's authors rather than by this code.
TEST(MinMoeDigestTest, HeaderWithAndWithoutQop) {
  const std::string realm = "testrealm@host.com", nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const std::string opaque = "5ccc069c403ebaf9f0171e9517f40e41";

  DigestAuth with_qop{realm, nonce, "", opaque, "auth"};
  std::string h = CalculateDigestResponse(with_qop, "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b");
  EXPECT_EQ(h,
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")");
  EXPECT_EQ(with_qop.Nc, 1);

  // RFC 2069 form: response = MD5(HA1:nonce:HA2), nothing after the optional parameters.
  std::string ha1 = Md5Hex("Mufasa:testrealm@host.com:Circle Of Life");
  std::string rfc2069 = Md5Hex(ha1 + ":" + nonce + ":" + Md5Hex("GET:/dir/index.html"));
  struct Case {
    std::string algorithm, opaque, tail;
  } cases[] = {
      {"", "", R"(response=")" + rfc2069 + R"(")"},
      {"MD5-sess", opaque, R"(response=")" + rfc2069 + R"(", algorithm="MD5-sess", opaque=")" + opaque + R"(")"},
  };
  for (const auto& c : cases) {
    DigestAuth no_qop{realm, nonce, c.algorithm, c.opaque, ""};
    std::string header = CalculateDigestResponse(no_qop, "GET", "/dir/index.html", "Mufasa", "Circle Of Life");
    EXPECT_TRUE(header.ends_with(c.tail)) << header;
    EXPECT_EQ(header.find("cnonce"), std::string::npos) << header;
  }
}

TEST(MinMoeRecordTest, UserRecordUsesHyphenlessIdAndValidityInLocationZone) {
  ScopedEnv zone("LOCATION_TIME_ZONE", "Asia/Bangkok");
  Person p;
  p.ID = kUuid;
  p.FirstName = "Ann";
  OrderedJson user = ConvertPersonToMinMoe(p)["UserInfo"];
  EXPECT_EQ(user["employeeNo"], kEmployeeNo);
  EXPECT_EQ(user["name"], "Ann");  // trimmed
  EXPECT_EQ(user["Valid"]["beginTime"], "2021-01-01T00:00:00");
  EXPECT_EQ(user["Valid"]["endTime"], "2030-12-31T23:59:59");
  EXPECT_EQ(user["RightPlan"][0]["doorNo"], 1);
  EXPECT_EQ(user["RightPlan"][0]["planTemplateNo"], "1");

  p.ActiveAt = *Time::ParseRFC3339("2024-03-01T20:30:00Z");
  p.ExpireAt = *Time::ParseRFC3339("2025-01-01T00:00:00+09:00");
  user = ConvertPersonToMinMoe(p)["UserInfo"];
  EXPECT_EQ(user["Valid"]["beginTime"], "2024-03-02T03:30:00");
  EXPECT_EQ(user["Valid"]["endTime"], "2024-12-31T22:00:00");
}

class MinMoeSimTest : public ::testing::Test {
 protected:
  MinMoeSimTest() : chdir_(dir_.path()), sim_(devsim::SimOptions{0, "admin", "s3cret"}) {
    device_ = std::make_shared<AccessControlDevice>();
    device_->ID = "dev-7";
    device_->Model = "ds-k1t671m";  // the factory upper-cases the key
    device_->IPAddress = sim_.Address();
    device_->Username = "admin";
    device_->Password = "s3cret";
  }

  std::unique_ptr<DeviceAdapter> Adapter() {
    auto a = NewDeviceAdapter(device_);
    EXPECT_TRUE(a.has_value());
    return a ? std::move(*a) : nullptr;
  }

  Person NewPerson() {
    Person p;
    p.ID = kUuid;
    p.FirstName = "Ann";
    p.LastName = "Lee";
    p.AccessCardNumbers = {"12345"};
    return p;
  }

  TempDir dir_;
  ScopedChdir chdir_;
  devsim::MinMoeSim sim_;
  DevicePtr device_;
};

TEST_F(MinMoeSimTest, PersonCycleThroughFactory) {
  sim_.SetImage("face.jpg", "JPEGDATA");
  auto adapter = Adapter();
  ASSERT_TRUE(adapter);
  auto login = adapter->Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(*login, "SUCCESS");

  // A person the terminal does not hold must fail the look-up so that it gets created.
  auto missing = adapter->GetPersonByID(kUuid);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error->Contains("person not found"));
  EXPECT_NE(missing.raw.find("NO MATCH"), std::string::npos);

  Person p = NewPerson();
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  EXPECT_NE(created.raw.find("\"statusString\":\"OK\""), std::string::npos);
  ASSERT_EQ(sim_.Users().count(kEmployeeNo), 1u);
  EXPECT_EQ(sim_.Users()[kEmployeeNo]["name"], "Ann Lee");
  EXPECT_EQ(sim_.Faces()[kEmployeeNo], Base64Encode("JPEGDATA"));

  auto found = adapter->GetPersonByID(kUuid);
  ASSERT_TRUE(found.ok()) << found.error->message();
  ASSERT_TRUE(found.value.has_value());
  EXPECT_EQ(found.value->ID, kUuid);
  EXPECT_EQ(found.value->FullName, "Ann Lee");

  p.LastName = "Park";
  ASSERT_TRUE(adapter->UpdatePerson(p).ok());
  EXPECT_EQ(sim_.Users()[kEmployeeNo]["name"], "Ann Park");

  auto deleted = adapter->DeletePerson(kUuid);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(sim_.Users().empty());
  EXPECT_FALSE(adapter->GetPersonByID(kUuid).ok());

  // Every request that names the person sends the 32-character form only.
  for (const auto& r : sim_.Requests()) EXPECT_EQ(r.body.find(kUuid), std::string::npos) << r.target;
  EXPECT_TRUE(adapter->Logout().has_value());
}

TEST_F(MinMoeSimTest, FaceThatCannotBeFetchedStillCreatesTheUser) {
  auto adapter = Adapter();
  Person p = NewPerson();
  p.FaceImagePath = sim_.ImageURL("absent.jpg");  // 404
  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  EXPECT_EQ(sim_.Users().count(kEmployeeNo), 1u);
  EXPECT_TRUE(sim_.Faces().empty());
  for (const auto& r : sim_.Requests()) EXPECT_EQ(r.target.find("FaceDataRecord"), std::string::npos);
}

TEST_F(MinMoeSimTest, ChallengeWithoutQopIsAnswered) {
  sim_.SetQop(false);
  auto login = Adapter()->Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  auto reqs = sim_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].authorized);
  EXPECT_EQ(reqs[1].authorization.find("qop="), std::string::npos);
}

TEST_F(MinMoeSimTest, WrongPasswordAndNonDigestChallenge) {
  device_->Password = "wrong";
  auto adapter = Adapter();
  auto login = adapter->Login();
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(), "login failed with status: 401");
  auto created = adapter->CreatePerson(NewPerson());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error->message(), "create person record failed with status: 401");
  EXPECT_FALSE(created.raw.empty());
  EXPECT_EQ(adapter->UpdatePerson(NewPerson()).error->message(), "update person record failed with status: 401");
  EXPECT_TRUE(adapter->DeletePerson(kUuid).ok());  // the terminal's body is the answer
  EXPECT_TRUE(adapter->GetPersonByID(kUuid).error->Contains("401"));  // read as unauthorised by callers

  // A challenge that is not Digest is not answered: the 401 reaches the caller, once.
  device_->Password = "s3cret";
  sim_.SetChallengeOverride(R"(Basic realm="DS-K1T")");
  size_t before = sim_.Requests().size();
  auto* minmoe = dynamic_cast<MinMoeAdapterImpl*>(adapter.get());
  ASSERT_NE(minmoe, nullptr);
  auto resp = minmoe->MinMoeRequest("http://" + sim_.Address() + "/ISAPI/System/deviceInfo?format=json", "GET",
                                    std::nullopt);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(sim_.Requests().size(), before + 1);
}

TEST_F(MinMoeSimTest, CallbackRegistersGatewayPushTarget) {
  AppConfig cfg;
  cfg.IPAddress = "192.168.1.50";
  ASSERT_TRUE(SaveAppConfig(cfg).has_value());
  ScopedEnv port("API_SERVICE_PORT", "4545");
  auto result = Adapter()->SetCallback({});
  ASSERT_TRUE(result.ok());
  auto host = sim_.HttpHost();
  EXPECT_EQ(host["address"], "192.168.1.50");
  EXPECT_EQ(host["portNo"], 4545);
  EXPECT_EQ(host["url"], "/third-party/hikvision/minmoe/face-recognition/dev-7");
  EXPECT_EQ(host["protocolType"], "HTTP");
}

TEST_F(MinMoeSimTest, OperationsTheTerminalDoesNotOfferSendNothing) {
  auto adapter = Adapter();
  auto bulk = adapter->BulkDeletePerson({"a", "b"});
  EXPECT_TRUE(bulk.ok() && bulk.value.empty() && bulk.raw.empty());
  auto page = adapter->GetPersonList(10, 0);
  EXPECT_TRUE(page.ok() && page.value.persons.empty() && page.value.total == 0);
  EXPECT_TRUE(adapter->ClearAllPersons().ok());
  EXPECT_EQ(adapter->SyncNTP("pool.ntp.org").raw, "NTP sync is not yet implemented for MINMOE");
  auto info = adapter->GetDeviceInfo();
  ASSERT_TRUE(info.ok() && info.value.has_value());
  EXPECT_EQ(info.value->ID, "dev-7");
  EXPECT_EQ(info.value->Model, "HIKVISION-MINMOE");
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST(MinMoeDevsimTest, ProgramServesSeveralTerminals) {
  int port = testing::FreePort();
  testing::ChildProcess sim({testing::BuiltProgram("devsim"), "--protocol", "minmoe", "--port", std::to_string(port),
                             "--count", "2", "--username", "op", "--password", "pw"});
  for (int p : {port, port + 1}) {
    ASSERT_TRUE(testing::WaitForPort(p, std::chrono::seconds(10))) << sim.Stderr();
    auto device = std::make_shared<AccessControlDevice>();
    device->Model = "MINMOE";
    device->IPAddress = "127.0.0.1";
    device->Port = p;
    device->Username = "op";
    device->Password = "pw";
    auto login = MinMoeAdapterImpl(device).Login();
    EXPECT_TRUE(login.has_value()) << login.error().message();
  }
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0);
}

// A digest server nobody here wrote: Apache httpd with mod_auth_digest, qop=auth.
TEST(MinMoeApacheTest, ApacheAcceptsTheDigestAndRefusesAWrongPassword) {
  if (!testing::ApacheDigest::Available()) GTEST_SKIP() << "apache2 with mod_auth_digest is not installed";
  testing::ApacheDigest apache("DS-K1T671M", "admin", "Pa55-word");
  apache.AddFile("/ISAPI/System/deviceInfo", R"({"DeviceInfo":{"model":"apache"}})");
  ASSERT_TRUE(apache.Start()) << apache.Log();

  auto device = std::make_shared<AccessControlDevice>();
  device->Model = "HIKVISION";
  device->IPAddress = apache.BaseAddress();
  device->Username = "admin";
  device->Password = "Pa55-word";
  MinMoeAdapterImpl good(device);
  auto login = good.Login();
  EXPECT_TRUE(login.has_value()) << login.error().message() << "\n" << apache.Log();

  auto wrong = std::make_shared<AccessControlDevice>(*device);
  wrong->Password = "not-it";
  MinMoeAdapterImpl bad(wrong);
  auto refused = bad.Login();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "login failed with status: 401");
}

}  // namespace
}  // namespace norvane
