// HongTu face servers: the request signature, the person records and answers, channels,
// and the person cycle against the simulator.

#include <signal.h>

#include <functional>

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
  // The signed text joins path, upper-cased method, query, the MD5 of the body, secret, timestamp,
  // nonce and key with "-", and the signature is the MD5 hex of that text. With an empty query,
  // "POST" is followed directly by two dashes.
  std::string sign = HongTuSign("/v1/api/org/tree", "post", "", "{}", "sec", "1700000000000", "123456", "key");
  // Empty query: two "-" follow POST directly.
  EXPECT_EQ(sign, Md5Hex("/v1/api/org/tree-POST--" + Md5Hex("{}") + "-sec-1700000000000-123456-key"));
  // An empty body contributes an empty field, not the MD5 of an empty string. That is why three
  // dashes follow POST here.
  EXPECT_EQ(HongTuSign("/p", "POST", "", "", "s", "t", "n", "k"), Md5Hex("/p-POST---s-t-n-k"));

  // The vendor documents' worked example, checked independently of this code.
  EXPECT_EQ(Md5Hex("{\r\n\t\"pageNum\":1,\r\n\t\"pageSize\":10\r\n}"), "1e673403a5bda635cea1b76fcc6755e2");
  // The body is hashed byte for byte, including its CR, LF and tab characters, so reformatting the
  // JSON would change the signature.
  EXPECT_EQ(HongTuSign("/v1/api/device/list", "POST", "", "{\r\n\t\"pageNum\":1,\r\n\t\"pageSize\":10\r\n}",
                       "sdfajk3242324fa!djq7", "1599648837833", "123456", "appkey1"),
            "e81594ae56fd710065e2718c3350cb4f");

  // 200 draws must all be exactly six characters long and at least 100000, so a nonce never starts
  // with a zero.
  for (int i = 0; i < 200; ++i) {
    std::string nonce = GenerateHongTuNonce();
    ASSERT_EQ(nonce.size(), 6u) << nonce;
    ASSERT_GE(std::stoi(nonce), 100000);
  }
}

// FullName wins when it is set. Otherwise first and last names are joined without a trailing
// space, and a blank result becomes "NorvaneUser".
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
  // The simulator is given the same key and secret that Adapter() uses by default, so signatures
  // match unless a test passes another secret.
  HongTuSimTest() : sim_(devsim::SimOptions{0, "app-key", "app-secret"}) {}

  std::unique_ptr<ServerAdapter> Adapter(const std::string& secret = "app-secret") {
    // The adapter comes from the factory under the model name "hongtu_server". If the factory
    // fails, the EXPECT records the failure and a null adapter is returned, which each caller must
    // check.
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
  // A successful Login is expected to return the text "authenticated".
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

  // Before the create, the lookup surfaces the server's message and code 1102 as a not-found
  // error.
  auto missing = adapter->GetPersonByID(p.ID);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message(), "person not found: person not exist (code 1102)");

  // The server keeps at most 32 characters: the person goes by its ID without hyphens.
  const std::string uuid = "3f2b8c1e9a4d4e6fb7c80d1e2f3a4b5c";
  // The server keeps at most 32 characters, so the 36-character ID is sent with its hyphens
  // removed.
  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  ASSERT_EQ(sim_.Persons().count(uuid), 1u);
  auto stored = sim_.Persons()[uuid];
  EXPECT_EQ(stored["name"], "Ann Lee");
  EXPECT_EQ(stored["type"], 1);
  EXPECT_EQ(stored["orgUuid"], "org-root");
  EXPECT_EQ(stored["code"], "E-17");
  // A card number that is blank after trimming is not sent.
  EXPECT_FALSE(stored.contains("cardNum"));
  ASSERT_TRUE(stored.contains("imageUri"));
  EXPECT_EQ(sim_.Images()[stored["imageUri"]], "JPEGDATA");
  // The face image is uploaded first, and its stored URI ends with the hyphenated person ID plus
  // ".jpg".
  EXPECT_TRUE(stored["imageUri"].get<std::string>().ends_with(p.ID + ".jpg"));

  // A person without a card is read back with one empty card number.
  auto found = adapter->GetPersonByID(p.ID);
  ASSERT_TRUE(found.ok()) << found.error->message();
  ASSERT_TRUE(found.value.has_value());
  EXPECT_EQ(found.value->ID, p.ID);  // mapped back
  EXPECT_EQ(found.value->FullName, "Ann Lee");
  EXPECT_EQ(found.value->PersonCode, "E-17");
  // A person stored with no card is read back with a single empty card number, not with an empty
  // list.
  EXPECT_EQ(found.value->AccessCardNumbers, std::vector<std::string>{""});

  p.FullName = "Ann Park";
  p.AccessCardNumbers = {" 4242 ", "5353"};
  p.FaceImagePath.clear();
  auto updated = adapter->UpdatePerson(p);
  ASSERT_TRUE(updated.ok()) << updated.error->message();
  EXPECT_EQ(sim_.Persons()[uuid]["name"], "Ann Park");
  EXPECT_EQ(sim_.Persons()[uuid]["cardNum"], "4242");
  // The update sends FullName, only the first card trimmed, and no image URI because the path was
  // cleared. The body also omits type and orgUuid.
  EXPECT_EQ(sim_.Requests().back().body, R"({"uuid":")" + uuid + R"(","name":"Ann Park","code":"E-17","cardNum":"4242"})");

  auto deleted = adapter->DeletePerson(p.ID);
  ASSERT_TRUE(deleted.ok()) << deleted.error->message();
  EXPECT_TRUE(sim_.Persons().empty());
  // Deleting again: the server answers code 0 with a failure for the item.
  deleted = adapter->DeletePerson(p.ID);
  // The second delete fails even though the top-level code is 0, because the failure entry for the
  // item is checked.
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error->message(), "hongtu delete person failed: person not exist (code 1102)");

  // Every call carried a signature the server accepted, with the JSON content type.
  for (const auto& r : sim_.Requests()) {
    // Every request must carry a signature the simulator accepts. The image upload is left out of
    // the JSON content-type check.
    EXPECT_TRUE(r.signature_ok) << r.path;
    if (r.path != "/v1/api/person/uploadImage") {
      EXPECT_EQ(r.content_type, "application/json;charset=UTF-8");
    }
  }
}

// The table expects these rules: an empty tree gives "0"; a node whose parent is "-1" wins; an org
// whose uuid is "0" is chosen over the first item; otherwise the first item is used. The tree
// changes between calls, so the choice is looked up again on each call.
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
  // Each Adapter() call builds a fresh adapter. The override belongs to the simulator, so it still
  // applies to this new adapter.
  auto created = Adapter()->CreatePerson(p);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error->message(), "failed to add person to HongTu: person already exists (code 1101)");
  // raw keeps the server's body, failure entries included.
  EXPECT_NE(created.raw.find("failures"), std::string::npos);

  sim_.OverridePath("/v1/api/person/update", 200, R"({"code":7,"msg":"busy"})");
  // A non-zero top-level code fails the update and reports the server's msg and code.
  EXPECT_EQ(Adapter()->UpdatePerson(p).error->message(), "hongtu update person failed: busy (code 7)");
  sim_.OverridePath("/v1/api/person/batchDelete", 500, "oops");
  auto deleted = Adapter()->DeletePerson("p-1");
  // A non-200 HTTP status reports the status and the body. raw is the body as received.
  EXPECT_EQ(deleted.error->message(), "hongtu api returned status 500: oops");
  EXPECT_EQ(deleted.raw, "oops");

  // A wrong secret is refused with a code on status 200: Login and create must not pass.
  auto wrong = Adapter("not-the-secret");
  auto login = wrong->Login();
  ASSERT_FALSE(login.has_value());
  // The server refuses the wrong secret with code 40001 on HTTP 200, so Login must check the code
  // and not just the status.
  EXPECT_EQ(login.error().message(), "hongtu connection/auth failed: hongtu api error: signature verification failed (code 40001)");
}

TEST_F(HongTuSimTest, WrongSecretDoesNotPassAsSuccess) {
  auto wrong = Adapter("not-the-secret");
  Person p;
  p.ID = "p-2";
  auto created = wrong->CreatePerson(p);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error->message(), "failed to add person to HongTu: signature verification failed (code 40001)");
  // When the bulk delete fails, its value lists every ID that was not deleted, here both of them.
  auto bulk = wrong->BulkDeletePerson({"a", "b"});
  EXPECT_FALSE(bulk.ok());
  EXPECT_EQ(bulk.value, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(wrong->GetDevices().ok());
  // Nothing was stored, so none of the refused calls created a person.
  EXPECT_TRUE(sim_.Persons().empty());
}

TEST_F(HongTuSimTest, FailedFaceUploadStillCreatesThePerson) {
  sim_.SetImage("face.jpg", "JPEGDATA");
  // The upload is refused with a code while person creation itself is left alone.
  sim_.OverridePath("/v1/api/person/uploadImage", 200, R"({"code":1201,"msg":"bad image"})");
  Person p;
  p.ID = "p-3";
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  LogCapture log;
  // A refused face upload is only logged, and the person is still created without an image URI.
  ASSERT_TRUE(Adapter()->CreatePerson(p).ok());
  EXPECT_TRUE(log.Has("[HongTu] Upload face image failed: image upload failed: bad image (code 1201)")) << log.Text();
  // "p-3" is stored as "p3" because hyphens are removed, and the blank name becomes the default.
  EXPECT_EQ(sim_.Persons()["p3"]["name"], "NorvaneUser");
  EXPECT_FALSE(sim_.Persons()["p3"].contains("imageUri"));
}

TEST_F(HongTuSimTest, CamerasAsDevices) {
  auto adapter = Adapter();
  AccessControlDevice cam;
  cam.Name = "Gate cam";
  cam.Type = "CAMERA";
  cam.Model = "DS-2CD2143";
  cam.IPAddress = "10.0.0.5";
  cam.Username = "admin";
  cam.Password = "cam-pw";
  auto added = adapter->AddDevice(cam);
  ASSERT_TRUE(added.ok()) << added.error->message();
  cam.Name = "Yard cam";
  cam.IPAddress = "10.0.0.6";
  ASSERT_TRUE(adapter->AddDevice(cam).ok());
  auto stored = sim_.Channels();
  ASSERT_EQ(stored.size(), 2u);
  // AddDevice maps Username to userName and Model to deviceModel in the stored channel.
  EXPECT_EQ(stored[0]["userName"], "admin");
  EXPECT_EQ(stored[0]["deviceModel"], "DS-2CD2143");
  // Status 4 on the second camera is expected to read back as OFFLINE, and the first camera's
  // status as ONLINE.
  sim_.SetCameraStatus(stored[1]["uuid"], 4);

  // The server's own items: uuid and an integer status.
  auto devices = adapter->GetDevices();
  ASSERT_TRUE(devices.ok()) << devices.error->message();
  ASSERT_EQ(devices.value.size(), 2u);
  EXPECT_EQ(devices.value[0].ID, stored[0]["uuid"]);
  EXPECT_EQ(devices.value[0].Name, "Gate cam");
  EXPECT_EQ(devices.value[0].IPAddress, "10.0.0.5");
  EXPECT_EQ(devices.value[0].Model, "DS-2CD2143");
  EXPECT_EQ(devices.value[0].Status, "ONLINE");
  EXPECT_EQ(devices.value[1].Status, "OFFLINE");

  // A second camera at the same address is a per-item failure under code 0.
  auto again = adapter->AddDevice(cam);
  // The same IP address again fails through a per-item failure (code 1302), even though the
  // top-level code is 0.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->message(), "hongtu add device failed: device ip already exists (code 1302)");

  ASSERT_TRUE(adapter->DeleteDevice(devices.value[0].ID).ok());
  EXPECT_EQ(sim_.Channels().size(), 1u);
  // An unknown device ID is reported with the item's code 1301.
  EXPECT_EQ(adapter->DeleteDevice("gone").error->message(), "hongtu delete device failed: device not exist (code 1301)");
}

// Answers in the shapes the documents give, and in the gateway's own record shape, read
// through the adapter.
TEST_F(HongTuSimTest, DocumentedAnswerShapes) {
  auto adapter = Adapter();
  // id is the core's 36-character form, and uuid is the same value without hyphens, as the server
  // stores it.
  const std::string id = "3f2b8c1e-9a4d-4e6f-b7c8-0d1e2f3a4b5c", uuid = "3f2b8c1e9a4d4e6fb7c80d1e2f3a4b5c";
  struct Case {
    std::string name, path, body;
    // Each check captures the adapter by reference and runs after its path is overridden. A later
    // override of the same path replaces the earlier one.
    std::function<void()> check;
  } cases[] = {
      {"device list as data itself, gateway records", "/v1/api/device/list",
       R"({"code":0,"data":[{"id":"c9","model":"IPC","ipAddress":"x","status":"ONLINE"}]})",
       [&] {
         // When data is itself an array, items in the gateway's record shape (id, string status)
         // are read as they are.
         auto d = adapter->GetDevices();
         ASSERT_EQ(d.value.size(), 1u);
         EXPECT_EQ(d.value[0].ID, "c9");
         EXPECT_EQ(d.value[0].Status, "ONLINE");
       }},
      {"device list, documented items under data.list", "/v1/api/device/list",
       R"({"code":0,"msg":"success","data":{"total":2,"list":[)"
       R"({"uuid":"a1","name":"Door","location":"Lobby","deviceType":1,"deviceModel":"IPC","ipAddress":"10.0.0.9",)"
       R"("port":8000,"status":3},{"uuid":"a2","name":"Back","deviceType":1,"ipAddress":"10.0.0.10","status":4}]}})",
       [&] {
         auto d = adapter->GetDevices();
         ASSERT_EQ(d.value.size(), 2u);
         EXPECT_EQ(d.value[0].ID, "a1");
         // When items sit under data.list, uuid becomes the ID, port is read, and integer status 3
         // reads as ONLINE while 4 reads as OFFLINE.
         EXPECT_EQ(d.value[0].Port, 8000);
         EXPECT_EQ(d.value[0].Status, "ONLINE");
         EXPECT_EQ(d.value[1].Status, "OFFLINE");
       }},
      {"batch delete: code 0 with one failure of two", "/v1/api/person/batchDelete",
       R"({"code":0,"msg":"success","data":{"successes":[{"uuid":"p1"}],"failures":[{"uuid":")" + uuid +
           R"(","code":1102,"msg":"person not exist"}]}})",
       [&] {
         auto bulk = adapter->BulkDeletePerson({"p1", id});
         EXPECT_TRUE(bulk.ok());
         // A partial failure still counts as success for the bulk call. Its value lists the failed
         // items, mapped from the 32-character uuid back to the hyphenated ID.
         EXPECT_EQ(bulk.value, std::vector<std::string>{id});  // mapped back to the person ID
         // The single delete fails, because the one failure entry matches this person.
         auto one = adapter->DeletePerson(id);
         ASSERT_FALSE(one.ok());
         EXPECT_EQ(one.error->message(), "hongtu delete person failed: person not exist (code 1102)");
       }},
      {"batch delete: the part's bare answer", "/v1/api/person/batchDelete", R"({"code":0,"msg":"success"})",
       [&] {
         // An answer with no data block counts as success, with nothing failed.
         EXPECT_TRUE(adapter->DeletePerson(id).ok());
         EXPECT_TRUE(adapter->BulkDeletePerson({id}).value.empty());
       }},
      {"query answers the 32-character uuid", "/v1/api/person/query",
       R"({"code":0,"msg":"success","data":{"uuid":")" + uuid + R"(","name":"Ann","code":"E1","type":1}})",
       [&] {
         auto found = adapter->GetPersonByID(id);
         ASSERT_TRUE(found.ok());
         // The 32-character uuid in the answer is mapped back to the ID that was asked for.
         EXPECT_EQ(found.value->ID, id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.OverridePath(c.path, 200, c.body);
    c.check();
  }
}

TEST_F(HongTuSimTest, ServerWithoutOrganisationTree) {
  // Here the organisation-tree call answers 404 with a non-HongTu body.
  sim_.OverridePath("/v1/api/org/tree", 404, R"({"timestamp":1599648837833,"status":404,"error":"Not Found"})");
  // Login still succeeds without the tree, so it must not depend on that call.
  auto login = Adapter()->Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  Person p;
  p.ID = "p-4";
  ASSERT_TRUE(Adapter()->CreatePerson(p).ok());
  // Without a tree, the person is placed under org "0".
  EXPECT_EQ(sim_.Persons()["p4"]["orgUuid"], "0");
  // The signature is still proven by another call.
  auto wrong = Adapter("not-the-secret")->Login();
  // A wrong secret still fails Login, so some other signed call must reach the server.
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(),
            "hongtu connection/auth failed: hongtu api error: signature verification failed (code 40001)");
}

// The server refuses a 36-character uuid, the ID as the core gives it.
TEST_F(HongTuSimTest, ServerRefusesALongUuid) {
  auto adapter = Adapter();
  auto* hongtu = dynamic_cast<HongTuServerAdapterImpl*>(adapter.get());
  ASSERT_NE(hongtu, nullptr);
  // SendRequest sends the body as written, without shortening the uuid.
  auto sent = hongtu->SendRequest(
      "POST", "/v1/api/person/batchAdd", "",
      R"({"personList":[{"name":"Ann","type":1,"orgUuid":"0","uuid":"3f2b8c1e-9a4d-4e6f-b7c8-0d1e2f3a4b5c"}]})");
  // ok() is true even though the body holds a failure entry, because SendRequest does not check
  // items. The callers above do that.
  ASSERT_TRUE(sent.ok());
  EXPECT_NE(sent.raw.find(R"("failures":[{"code":1001,"msg":"uuid length must not exceed 32")"), std::string::npos)
      << sent.raw;
  EXPECT_TRUE(sim_.Persons().empty());
}

TEST_F(HongTuSimTest, FixedAnswersAndUnreachableServer) {
  auto adapter = Adapter();
  // These calls answer with fixed text or empty results, and the simulator receives no request for
  // any of them.
  EXPECT_EQ(adapter->ClearAllPersons().raw, "HongTu clear all persons completed");
  EXPECT_EQ(adapter->SetCallback({}).raw, "HongTu callback configured");
  EXPECT_TRUE(adapter->GetPersonList(10, 0).value.persons.empty());
  // An empty bulk delete succeeds without sending anything.
  EXPECT_TRUE(adapter->BulkDeletePerson({}).ok());
  EXPECT_TRUE(sim_.Requests().empty());

  // Nothing is expected to listen on port 1 on loopback, so requests to this adapter fail.
  auto offline = NewServerAdapter("HONGTU", "http://127.0.0.1:1", "k", "s", "srv-9");
  ASSERT_TRUE(offline.has_value());
  auto info = (*offline)->GetServerInfo();
  // Server info is answered from fixed values and the given ID, so it succeeds even though the
  // server cannot be reached.
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value->Information, "2.3.0");
  EXPECT_EQ(info.value->Model, "HONGTU_SERVER");
  EXPECT_EQ(info.value->ID, "srv-9");
  auto bulk = (*offline)->BulkDeletePerson({"a", "b"});
  EXPECT_TRUE(bulk.error->Contains("failed to send request to HongTu: "));
  // A transport failure lists every requested ID as not deleted.
  EXPECT_EQ(bulk.value.size(), 2u);
  // The health check reports OFFLINE within the 500 ms timeout.
  EXPECT_EQ((*offline)->HealthCheck(500ms).status, "OFFLINE");
}

TEST_F(HongTuSimTest, DefaultKeyAndSecretAreSettings) {
  ScopedEnv key("HONGTU_DEFAULT_APP_KEY", "app-key");
  ScopedEnv secret("HONGTU_DEFAULT_APP_SECRET", "app-secret");
  // An empty key and secret fall back to the two environment settings.
  auto adapter = NewServerAdapter("HONGTU", sim_.BaseAddress(), "", "", "srv-1");
  ASSERT_TRUE(adapter.has_value());
  EXPECT_TRUE((*adapter)->Login().has_value());
  // The last request is expected to carry the key taken from the environment.
  EXPECT_EQ(sim_.Requests().back().app_key, "app-key");
}

TEST(HongTuDevsimTest, ProgramTakesKeyAndSecret) {
  int port = testing::FreePort();
  // The simulator program runs as a child process, and its username and password serve as the key
  // and secret.
  testing::ChildProcess sim({testing::BuiltProgram("devsim"), "--protocol", "hongtu", "--port", std::to_string(port),
                             "--username", "k1", "--password", "s1"});
  // The program's stderr is shown if the port does not open within 10 seconds.
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(10))) << sim.Stderr();
  std::string host = "127.0.0.1:" + std::to_string(port);  // no scheme: http is assumed
  EXPECT_TRUE(HongTuServerAdapterImpl(host, "k1", "s1", "srv").Login().has_value());
  // The same key with another secret must fail, which shows the program checks the secret it was
  // given.
  EXPECT_FALSE(HongTuServerAdapterImpl(host, "k1", "other", "srv").Login().has_value());
  sim.Signal(SIGTERM);
  // After SIGTERM, the program is expected to exit with status 0 within 10 seconds.
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace norvane
