// HongTu face servers: the request signature, the person records and answers, channels,
// and the person cycle against the simulator.

#include <signal.h>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/log.h"
#include "devsim/hongtu_sim.h"
#include "hardware/server/hongtu_adapter.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedEnv;

TEST(HongTuSignTest, OrganisationTreeSignatureAndNonce) {
  std::string sign = HongTuSign("/v1/api/org/tree", "post", "", "{}", "sec", "1700000000000", "123456", "key");
  // Empty query: two "-" follow POST directly.
  EXPECT_EQ(sign, Md5Hex("/v1/api/org/tree-POST--" + Md5Hex("{}") + "-sec-1700000000000-123456-key"));
  EXPECT_EQ(HongTuSign("/p", "POST", "", "", "s", "t", "n", "k"), Md5Hex("/p-POST---s-t-n-k"));

  for (int i = 0; i < 200; ++i) {
    std::string nonce = GenerateHongTuNonce();
    ASSERT_EQ(nonce.size(), 6u) << nonce;
    ASSERT_GE(std::stoi(nonce), 100000);
  }
}

TEST(HongTuRecordTest, PersonName) {
  struct Case {
    std::string full, first, last, want;
  } cases[] = {
      {"Ann Lee-Park", "Ann", "Lee", "Ann Lee-Park"},
      {"", "Ann", "", "Ann"},
      {"", "", "  ", "NorvaneUser"},
  };
  for (const auto& c : cases) {
    Person p;
    p.FullName = c.full;
    p.FirstName = c.first;
    p.LastName = c.last;
    EXPECT_EQ(HongTuPersonName(p), c.want);
  }
}

class HongTuSimTest : public ::testing::Test {
 protected:
  HongTuSimTest() : sim_(devsim::SimOptions{0, "app-key", "app-secret"}) {}

  std::unique_ptr<ServerAdapter> Adapter(const std::string& secret = "app-secret") {
    auto a = NewServerAdapter("hongtu_server", sim_.BaseAddress(), "app-key", secret, "srv-1");
    EXPECT_TRUE(a.has_value());
    return a ? std::move(*a) : nullptr;
  }

  devsim::HongTuSim sim_;
};

TEST_F(HongTuSimTest, PersonCycleThroughFactory) {
  sim_.SetImage("face.jpg", "JPEGDATA");
  auto adapter = Adapter();
  ASSERT_TRUE(adapter);
  auto login = adapter->Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  EXPECT_EQ(*login, "authenticated");

  Person p;
  p.ID = "3f2b8c1e-9a4d-4e6f-b7c8-0d1e2f3a4b5c";
  p.FirstName = "Ann";
  p.LastName = "Lee";
  p.PersonCode = "E-17";
  p.AccessCardNumbers = {"   "};  // blank: left out
  p.FaceImagePath = sim_.ImageURL("face.jpg");

  auto missing = adapter->GetPersonByID(p.ID);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(), "person not found: person not exist (code 1102)");

  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  ASSERT_EQ(sim_.Persons().count(p.ID), 1u);
  auto stored = sim_.Persons()[p.ID];
  EXPECT_EQ(stored["name"], "Ann Lee");
  EXPECT_EQ(stored["type"], 1);
  EXPECT_EQ(stored["orgUuid"], "org-root");
  EXPECT_EQ(stored["code"], "E-17");
  EXPECT_FALSE(stored.contains("cardNum"));
  ASSERT_TRUE(stored.contains("imageUri"));
  EXPECT_EQ(sim_.Images()[stored["imageUri"]], "JPEGDATA");
  EXPECT_TRUE(stored["imageUri"].get<std::string>().ends_with(p.ID + ".jpg"));

  // A person without a card is read back with one empty card number.
  auto found = adapter->GetPersonByID(p.ID);
  ASSERT_TRUE(found.ok()) << found.error->message();
  ASSERT_TRUE(found.value.has_value());
  EXPECT_EQ(found.value->FullName, "Ann Lee");
  EXPECT_EQ(found.value->PersonCode, "E-17");
  EXPECT_EQ(found.value->AccessCardNumbers, std::vector<std::string>{""});

  p.FullName = "Ann Park";
  p.AccessCardNumbers = {" 4242 ", "5353"};
  p.FaceImagePath.clear();
  ASSERT_TRUE(adapter->UpdatePerson(p).ok());
  EXPECT_EQ(sim_.Persons()[p.ID]["name"], "Ann Park");
  EXPECT_EQ(sim_.Persons()[p.ID]["cardNum"], "4242");
  EXPECT_EQ(sim_.Requests().back().body, R"({"uuid":")" + p.ID + R"(","name":"Ann Park","code":"E-17","cardNum":"4242"})");

  ASSERT_TRUE(adapter->DeletePerson(p.ID).ok());
  EXPECT_TRUE(sim_.Persons().empty());

  // Every call carried a signature the server accepted, with the JSON content type.
  for (const auto& r : sim_.Requests()) {
    EXPECT_TRUE(r.signature_ok) << r.path;
    if (r.path != "/v1/api/person/uploadImage") EXPECT_EQ(r.content_type, "application/json;charset=UTF-8");
  }
}

TEST_F(HongTuSimTest, DefaultOrganisation) {
  struct Case {
    nlohmann::json tree;
    std::string want;
  } cases[] = {
      {nlohmann::json::array(), "0"},
      {{{{"orgUuid", "a"}, {"parentUuid", "x"}}, {{"orgUuid", "b"}, {"parentUuid", "y"}}}, "a"},
      {{{{"orgUuid", "a"}, {"parentUuid", "x"}}, {{"orgUuid", "r"}, {"parentUuid", "-1"}}}, "r"},
      {{{{"orgUuid", "a"}, {"parentUuid", "x"}}, {{"orgUuid", "0"}, {"parentUuid", "x"}}}, "0"},
  };
  auto adapter = Adapter();
  auto* hongtu = dynamic_cast<HongTuServerAdapterImpl*>(adapter.get());
  ASSERT_NE(hongtu, nullptr);
  for (const auto& c : cases) {
    sim_.SetOrgTree(c.tree);
    auto org = hongtu->GetDefaultOrgUUID();
    EXPECT_TRUE(org.ok());
    EXPECT_EQ(org.value, c.want) << c.tree.dump();
  }
}

TEST_F(HongTuSimTest, RefusalsAreFailures) {
  Person p;
  p.ID = "p-1";

  // A failure entry fails the create although the top-level code is 0.
  sim_.OverridePath("/v1/api/person/batchAdd", 200,
                    R"({"code":0,"msg":"ok","data":{"successes":[],"failures":[{"uuid":"p-1","name":"x",)"
                    R"("code":1101,"msg":"person already exists"}]}})");
  auto created = Adapter()->CreatePerson(p);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error->message(), "failed to add person to HongTu: person already exists (code 1101)");
  EXPECT_NE(created.raw.find("failures"), std::string::npos);

  sim_.OverridePath("/v1/api/person/update", 200, R"({"code":7,"msg":"busy"})");
  EXPECT_EQ(Adapter()->UpdatePerson(p).error->message(), "hongtu update person failed: busy (code 7)");
  sim_.OverridePath("/v1/api/person/batchDelete", 500, "oops");
  auto deleted = Adapter()->DeletePerson("p-1");
  EXPECT_EQ(deleted.error->message(), "hongtu api returned status 500: oops");
  EXPECT_EQ(deleted.raw, "oops");

  // A wrong secret is refused with a code on status 200: Login and create must not pass.
  auto wrong = Adapter("not-the-secret");
  auto login = wrong->Login();
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error().message(), "hongtu connection/auth failed: hongtu api error: signature verification failed (code 40001)");
}

TEST_F(HongTuSimTest, WrongSecretDoesNotPassAsSuccess) {
  auto wrong = Adapter("not-the-secret");
  Person p;
  p.ID = "p-2";
  auto created = wrong->CreatePerson(p);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error->message(), "failed to add person to HongTu: signature verification failed (code 40001)");
  auto bulk = wrong->BulkDeletePerson({"a", "b"});
  EXPECT_FALSE(bulk.ok());
  EXPECT_EQ(bulk.value, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(wrong->GetDevices().ok());
  EXPECT_TRUE(sim_.Persons().empty());
}

TEST_F(HongTuSimTest, FailedFaceUploadStillCreatesThePerson) {
  sim_.SetImage("face.jpg", "JPEGDATA");
  sim_.OverridePath("/v1/api/person/uploadImage", 200, R"({"code":1201,"msg":"bad image"})");
  Person p;
  p.ID = "p-3";
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  LogCapture log;
  ASSERT_TRUE(Adapter()->CreatePerson(p).ok());
  EXPECT_TRUE(log.Has("[HongTu] Upload face image failed: image upload failed: bad image (code 1201)")) << log.Text();
  EXPECT_EQ(sim_.Persons()["p-3"]["name"], "NorvaneUser");
  EXPECT_FALSE(sim_.Persons()["p-3"].contains("imageUri"));
}

TEST_F(HongTuSimTest, ChannelsAsDevices) {
  auto adapter = Adapter();
  AccessControlDevice cam;
  cam.Name = "Gate cam";
  cam.ChannelNo = 3;
  cam.RTSPURL = "rtsp://10.0.0.5/stream";
  ASSERT_TRUE(adapter->AddDevice(cam).ok());
  auto devices = adapter->GetDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices.value.size(), 1u);
  EXPECT_EQ(devices.value[0].Name, "Gate cam");
  EXPECT_EQ(devices.value[0].ChannelNo, 3);
  EXPECT_FALSE(devices.value[0].AccessControlServerID.has_value());  // taken as the server describes it

  ASSERT_TRUE(adapter->DeleteDevice(devices.value[0].ID).ok());
  EXPECT_TRUE(sim_.Channels().empty());

  // The list may also come as `data` itself.
  sim_.OverridePath("/v1/api/device/list", 200, R"({"code":0,"data":[{"id":"c9","model":"IPC","ipAddress":"x"}]})");
  devices = adapter->GetDevices();
  ASSERT_EQ(devices.value.size(), 1u);
  EXPECT_EQ(devices.value[0].ID, "c9");
}

TEST_F(HongTuSimTest, FixedAnswersAndUnreachableServer) {
  auto adapter = Adapter();
  EXPECT_EQ(adapter->ClearAllPersons().raw, "HongTu clear all persons completed");
  EXPECT_EQ(adapter->SetCallback({}).raw, "HongTu callback configured");
  EXPECT_TRUE(adapter->GetPersonList(10, 0).value.persons.empty());
  EXPECT_TRUE(adapter->BulkDeletePerson({}).ok());
  EXPECT_TRUE(sim_.Requests().empty());

  auto offline = NewServerAdapter("HONGTU", "http://127.0.0.1:1", "k", "s", "srv-9");
  ASSERT_TRUE(offline.has_value());
  auto info = (*offline)->GetServerInfo();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value->Information, "2.3.0");
  EXPECT_EQ(info.value->Model, "HONGTU_SERVER");
  EXPECT_EQ(info.value->ID, "srv-9");
  auto bulk = (*offline)->BulkDeletePerson({"a", "b"});
  EXPECT_TRUE(bulk.error->Contains("failed to send request to HongTu: "));
  EXPECT_EQ(bulk.value.size(), 2u);
  EXPECT_EQ((*offline)->HealthCheck(500ms).status, "OFFLINE");
}

TEST_F(HongTuSimTest, DefaultKeyAndSecretAreSettings) {
  ScopedEnv key("HONGTU_DEFAULT_APP_KEY", "app-key");
  ScopedEnv secret("HONGTU_DEFAULT_APP_SECRET", "app-secret");
  auto adapter = NewServerAdapter("HONGTU", sim_.BaseAddress(), "", "", "srv-1");
  ASSERT_TRUE(adapter.has_value());
  EXPECT_TRUE((*adapter)->Login().has_value());
  EXPECT_EQ(sim_.Requests().back().app_key, "app-key");
}

TEST(HongTuDevsimTest, ProgramTakesKeyAndSecret) {
  int port = testing::FreePort();
  testing::ChildProcess sim({testing::BuiltProgram("devsim"), "--protocol", "hongtu", "--port", std::to_string(port),
                             "--username", "k1", "--password", "s1"});
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(10))) << sim.Stderr();
  std::string host = "127.0.0.1:" + std::to_string(port);  // no scheme: http is assumed
  EXPECT_TRUE(HongTuServerAdapterImpl(host, "k1", "s1", "srv").Login().has_value());
  EXPECT_FALSE(HongTuServerAdapterImpl(host, "k1", "other", "srv").Login().has_value());
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace norvane
