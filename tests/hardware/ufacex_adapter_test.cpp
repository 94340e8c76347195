// UfaceX terminals: the form parameters, the success test and the person cycle against
// the simulator.

#include <signal.h>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/text.h"
#include "devsim/ufacex_sim.h"
#include "hardware/device/ufacex_adapter.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// Checks the UfaceX record helpers ConvertPersonDataToUfaceX and CheckUfaceXSuccess on their own,
// then drives the adapter made by NewDeviceAdapter against an in-process devsim::UfaceXSim,
// reading the sim's recorded requests, persons and faces after each call. The last test runs the
// devsim program as a child process instead. kUuid is the gateway's 36-character person ID with
// hyphens.
constexpr const char* kUuid = "3f2b8c1e-9a4d-4e6f-b7c8-0d1e2f3a4b5c";
// kUuid with its four hyphens removed, 32 characters; the terminal stores and is queried under
// this form.
constexpr const char* kPersonId = "3f2b8c1e9a4d4e6fb7c80d1e2f3a4b5c";

TEST(UfaceXRecordTest, PersonParameters) {
  Person p;
  p.ID = kUuid;
  p.FirstName = "Ann";  // no last name: the blank stays
  auto params = ConvertPersonDataToUfaceX(p, "pw");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ((*params)["pass"], "pw");
  const OrderedJson& person = (*params)["person"];
  EXPECT_EQ(person["id"], kPersonId);
  // The name is first name, a space, then last name, so an empty last name leaves "Ann ".
  EXPECT_EQ(person["name"], "Ann ");
  EXPECT_EQ(person["idcardNum"], "");
  EXPECT_EQ(person["iDNumbetPermission"], 1);
  EXPECT_EQ(person["facePermission"], 2);
  // Without a FaceImagePath the parameters carry no face1 key at all.
  EXPECT_EQ(params->count("face1"), 0u);

  p.AccessCardNumbers = {"111", "222"};
  // Only the first access card number is sent, so "111" wins over "222".
  EXPECT_EQ((*ConvertPersonDataToUfaceX(p, "pw"))["person"]["idcardNum"], "111");
}

TEST(UfaceXRecordTest, SuccessTest) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"code":"LAN_SUS-0","msg":"ok","result":1,"success":true})", ""},
      {R"({"code":"LAN_EXP-3005","msg":"person id already exists","result":0,"success":false})",
       "ufacex api error: code=LAN_EXP-3005, msg=person id already exists"},
      {R"({"code":404,"msg":"x","success":false})", ""},  // a numeric code does not decode: success
      {R"({"code":"LAN_SUS-0","data":[{"id":"a1","name":"Ann"}],"msg":"success","result":1,"success":true})", ""},
      {R"({"code":"LAN_EXP-3002","data":null,"msg":"person id is too long","result":0,"success":false})",
       "ufacex api error: code=LAN_EXP-3002, msg=person id is too long"},
      {"<html>ok</html>", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckUfaceXSuccess(c.body);
    // An empty expected error means the check must succeed; as the table shows, a non-JSON body
    // also passes.
    EXPECT_EQ(r.has_value() ? "" : r.error().message(), c.error) << c.body;
  }
}

class UfaceXSimTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temp directory exists and is the working
  // directory before the sim starts; the sim's real address is read back with Address().
  UfaceXSimTest() : chdir_(dir_.path()), sim_(devsim::SimOptions{0, "admin", "p@ss w0rd"}) {
    device_ = std::make_shared<AccessControlDevice>();
    device_->ID = "dev-9";
    // The fixture sets no Port: IPAddress already carries the sim's host and port.
    device_->Model = "UfaceX-Pro";
    device_->IPAddress = sim_.Address();
    device_->Password = "p@ss w0rd";
  }

  std::unique_ptr<DeviceAdapter> Adapter() {
    auto a = NewDeviceAdapter(device_);
    EXPECT_TRUE(a.has_value());
    // On failure a non-fatal expectation is recorded and nullptr returned, so callers must check
    // before dereferencing.
    return a ? std::move(*a) : nullptr;
  }

  Person NewPerson() {
    Person p;
    p.ID = kUuid;
    p.FirstName = "Ann";
    p.LastName = "Lee";
    p.AccessCardNumbers = {"9001"};
    return p;
  }

  TempDir dir_;
  ScopedChdir chdir_;
  devsim::UfaceXSim sim_;
  DevicePtr device_;
};

TEST_F(UfaceXSimTest, PersonCycleThroughFactory) {
  sim_.SetImage("face.jpg", "JPEGDATA");
  auto adapter = Adapter();
  ASSERT_TRUE(adapter);
  ASSERT_TRUE(adapter->Login().has_value());
  // Before creation the lookup fails, which the last step relies on to show the delete took
  // effect.
  EXPECT_FALSE(adapter->GetPersonByID(kUuid).ok());

  Person p = NewPerson();
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  // The sim keys persons by the hyphen-less ID, proving the adapter strips hyphens from kUuid.
  ASSERT_EQ(sim_.Persons().count(kPersonId), 1u);
  EXPECT_EQ(sim_.Persons()[kPersonId]["idcardNum"], "9001");
  auto face = sim_.Faces()[kPersonId];
  // The face is fetched from the sim's image URL and sent base64-encoded, here the bytes given to
  // SetImage.
  EXPECT_EQ(face["base64"], Base64Encode("JPEGDATA"));
  EXPECT_EQ(face["faceId"], kPersonId);
  EXPECT_EQ(face["isEasyWay"], "false");
  EXPECT_TRUE(face["bbox"].is_null());

  // Form-encoded, keys in ascending order, the password travelling as `pass`.
  auto create_req = sim_.Requests().back();
  EXPECT_EQ(create_req.content_type, "application/x-www-form-urlencoded");
  EXPECT_TRUE(create_req.body.starts_with("face1=")) << create_req.body;
  // Keys sort as face1, pass, person, and "p@ss w0rd" form-encodes to p%40ss+w0rd, with @ as %40
  // and the space as +.
  EXPECT_NE(create_req.body.find("&pass=p%40ss+w0rd&person="), std::string::npos) << create_req.body;

  auto found = adapter->GetPersonByID(kUuid);
  ASSERT_TRUE(found.ok()) << found.error->message();
  EXPECT_NE(found.raw.find(kPersonId), std::string::npos);
  // Lookups send id and pass in the query string, in the same ascending key order.
  EXPECT_EQ(sim_.Requests().back().query, std::string("id=") + kPersonId + "&pass=p%40ss+w0rd");

  p.LastName = "Park";
  p.FaceImagePath.clear();
  ASSERT_TRUE(adapter->UpdatePerson(p).ok());
  EXPECT_EQ(sim_.Persons()[kPersonId]["name"], "Ann Park");
  // With FaceImagePath cleared, the update request omits face1.
  EXPECT_EQ(sim_.Requests().back().params.count("face1"), 0u);

  ASSERT_TRUE(adapter->DeletePerson(kUuid).ok());
  EXPECT_TRUE(sim_.Persons().empty());
  EXPECT_FALSE(adapter->GetPersonByID(kUuid).ok());
}

TEST_F(UfaceXSimTest, StatusAndEnvelopeDecideSuccess) {
  auto adapter = Adapter();
  const std::string ok_body = R"({"code":"LAN_SUS-0","msg":"ok","result":1,"success":true})";
  // Both paths answer status 201 with a success envelope, so only the status differs from a normal
  // reply.
  sim_.OverridePath("/person/create", 201, ok_body);
  sim_.OverridePath("/person/update", 201, ok_body);
  EXPECT_TRUE(adapter->CreatePerson(NewPerson()).ok());
  auto updated = adapter->UpdatePerson(NewPerson());
  // Create accepts 201 but update does not, so the accepted status differs per operation.
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error->message(), "ufacex api returned status: 201");
  // The body is kept in raw even when the call fails.
  EXPECT_EQ(updated.raw, ok_body);

  // A refusal on 200 fails with the terminal's code and message and keeps its body.
  device_->Password = "wrong";
  // The adapter holds device_ through the shared pointer, so the changed password is used on this
  // request without a new adapter.
  auto refused = adapter->DeletePerson(kUuid);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->message(), "ufacex api error: code=LAN_EXP-1002, msg=password error");
  EXPECT_NE(refused.raw.find("LAN_EXP-1002"), std::string::npos);
}

// The terminal refuses the 36-character ID; the adapter sends it without hyphens.
TEST_F(UfaceXSimTest, TerminalRefusesALongPersonId) {
  auto adapter = Adapter();
  auto* ufacex = dynamic_cast<UfaceXAdapterImpl*>(adapter.get());
  ASSERT_NE(ufacex, nullptr);
  // UfaceXRequest is called directly with the hyphenated ID, skipping the conversion; the HTTP
  // call succeeds and the refusal sits only in the body.
  auto resp = ufacex->UfaceXRequest("http://" + sim_.Address() + "/person/create", "POST",
                                    {{"pass", "p@ss w0rd"}, {"person", OrderedJson{{"id", kUuid}, {"name", "Ann"}}}});
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(CheckUfaceXSuccess(resp->body).error().message(), "ufacex api error: code=LAN_EXP-3002, msg=person id is too long");
  EXPECT_TRUE(sim_.Persons().empty());
  // The same person goes through CreatePerson because the conversion removes the hyphens.
  EXPECT_TRUE(adapter->CreatePerson(NewPerson()).ok());
}

TEST_F(UfaceXSimTest, FaceThatCannotBeFetchedStopsTheEnrolment) {
  Person p = NewPerson();
  // No image named absent.jpg was set on the sim, so fetching the face fails.
  p.FaceImagePath = sim_.ImageURL("absent.jpg");
  auto created = Adapter()->CreatePerson(p);
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(created.error->message().starts_with(
      "failed to convert person data to ufacex: failed to convert image URL to base64: failed to get bytes from URL"))
      << created.error->message();
  EXPECT_TRUE(created.raw.empty());
  // The failed fetch happens before any terminal request, and image fetches do not show up in
  // Requests.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(UfaceXSimTest, CallbackRegistersGatewayPushUrl) {
  AppConfig cfg;
  cfg.IPAddress = "10.1.2.3";
  // The config is written in the fixture's temp working directory, where the adapter reads it.
  ASSERT_TRUE(SaveAppConfig(cfg).has_value());
  ScopedEnv port("API_SERVICE_PORT", "4545");
  ASSERT_TRUE(Adapter()->SetCallback({}).ok());
  // The push URL is built from the config's IPAddress, the API_SERVICE_PORT variable and the
  // device ID at the end of the path.
  EXPECT_EQ(sim_.CallbackUrl(), "http://10.1.2.3:4545/third-party/uniubi/ufacex/face-recognition/dev-9");
}

TEST_F(UfaceXSimTest, OperationsTheTerminalDoesNotOfferSendNothing) {
  device_->IPAddress = "127.0.0.1:1";  // switched off: Login still succeeds
  auto adapter = Adapter();
  auto login = adapter->Login();
  ASSERT_TRUE(login.has_value());
  // Login returns an empty session without contacting the terminal, which is why it succeeds on a
  // dead address.
  EXPECT_EQ(*login, "");
  EXPECT_TRUE(adapter->Logout().has_value());
  auto bulk = adapter->BulkDeletePerson({"a"});
  EXPECT_TRUE(bulk.ok() && bulk.value.empty());
  EXPECT_TRUE(adapter->GetPersonList(10, 0).value.persons.empty());
  EXPECT_TRUE(adapter->ClearAllPersons().ok());
  EXPECT_EQ(adapter->SyncNTP("").raw, "NTP sync is not yet implemented for UfaceX");
  auto info = adapter->GetDeviceInfo();
  ASSERT_TRUE(info.value.has_value());
  // Device info is built locally: the model is the fixed "UFACEX", not the device's "UfaceX-Pro",
  // and the ID is the device's own.
  EXPECT_EQ(info.value->Model, "UFACEX");
  EXPECT_EQ(info.value->ID, "dev-9");
  EXPECT_EQ(adapter->HealthCheck(500ms).status, "OFFLINE");
  // The device points at port 1, so none of these calls, including the health check, reached the
  // sim.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST(UfaceXDevsimTest, ProgramChecksThePassword) {
  TempDir dir;  // the push address is read from a config file
  ScopedChdir chdir(dir.path());
  int port = testing::FreePort();
  testing::ChildProcess sim({testing::BuiltProgram("devsim"), "--protocol", "ufacex", "--port", std::to_string(port),
                             "--password", "pw"});
  // The child's stderr goes into the failure message if the port never opens.
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(10))) << sim.Stderr();
  auto device = std::make_shared<AccessControlDevice>();
  device->IPAddress = "127.0.0.1";
  device->Port = port;
  device->Password = "pw";
  EXPECT_TRUE(UfaceXAdapterImpl(device).SetCallback({}).ok());
  device->Password = "other";
  // A wrong password makes the program refuse the callback registration.
  EXPECT_FALSE(UfaceXAdapterImpl(device).SetCallback({}).ok());
  sim.Signal(SIGTERM);
  // SIGTERM must end the program with exit status 0.
  EXPECT_EQ(sim.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace norvane
