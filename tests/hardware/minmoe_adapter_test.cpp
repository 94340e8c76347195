// MinMoe / Hikvision ISAPI terminals: digest authentication, the user and face records,
// the terminal's answers as recorded, the person cycle against the simulator and (for the
// digest client) Apache httpd.

#include <signal.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/text.h"
#include "devsim/minmoe_sim.h"
#include "hardware/device/minmoe_adapter.h"
#include "support/apache_digest.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// The employee number is the UUID with its four hyphens removed, 36 characters down to 32. Tests
// search request bodies for both forms to show that only the short one reaches the terminal.
constexpr const char* kUuid = "3f2b8c1e-9a4d-4e6f-b7c8-0d1e2f3a4b5c";
constexpr const char* kEmployeeNo = "3f2b8c1e9a4d4e6fb7c80d1e2f3a4b5c";

// The challenge carries two opaque parameters that differ only in case, a stale flag and no
// algorithm. The algorithm field stays empty rather than taking a default, because no parameter
// names one.
TEST(MinMoeDigestTest, ParsesChallengeKeepingFirstQopAndKnownNames) {
  DigestAuth a = ParseAuthenticateHeader(
      R"(Digest realm="DS-K1T", qop="auth,auth-int", nonce="abc123", Opaque="x", opaque="5ccc", stale="FALSE")");
  EXPECT_EQ(a.Realm, "DS-K1T");
  EXPECT_EQ(a.Qop, "auth");  // the comma split cuts the offered list
  EXPECT_EQ(a.Nonce, "abc123");
  EXPECT_EQ(a.Opaque, "5ccc");  // names are matched with their exact letter case
  EXPECT_EQ(a.Algorithm, "");
}

// Recorded terminals send opaque="" and domain="::": the answer carries no opaque at all.
TEST(MinMoeDigestTest, RecordedChallengeWithEmptyOpaque) {
  DigestAuth a = ParseAuthenticateHeader(
      R"(Digest qop="auth", realm="DS-K1T671M", nonce="4e5468694e7a42694e7a4d364f4449354d7a6b354d513d3d", )"
      R"(stale="FALSE", opaque="", domain="::")");
  EXPECT_EQ(a.Realm, "DS-K1T671M");
  EXPECT_EQ(a.Opaque, "");
  // The last argument is the cnonce, passed explicitly so the tail of the header is fixed and can
  // be compared exactly.
  std::string h = CalculateDigestResponse(a, "GET", "/ISAPI/System/deviceInfo?format=json", "admin", "pw", "c0ffee01");
  // The tail pins the exact form: qop unquoted, nc as eight digits with 1 for the first answer,
  // and cnonce quoted.
  EXPECT_TRUE(h.ends_with(R"(, qop=auth, nc=00000001, cnonce="c0ffee01")")) << h;
  EXPECT_EQ(h.find("opaque"), std::string::npos) << h;
  EXPECT_EQ(h.find("domain"), std::string::npos) << h;
}

// The response values are the worked example of RFC 2617 section 3.5, computed by the
// RFC's authors rather than by this code.
TEST(MinMoeDigestTest, HeaderWithAndWithoutQop) {
  const std::string realm = "testrealm@host.com", nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const std::string opaque = "5ccc069c403ebaf9f0171e9517f40e41";

  // Aggregate order is realm, nonce, algorithm, opaque, qop, as the no-qop cases below also show.
  DigestAuth with_qop{realm, nonce, "", opaque, "auth"};
  std::string h = CalculateDigestResponse(with_qop, "GET", "/dir/index.html", "Mufasa", "Circle Of Life", "0a4f113b");
  EXPECT_EQ(h,
            R"(Digest username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
            R"(uri="/dir/index.html", response="6629fae49393a05397450978507c4ef1", )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")");
  // The counter lives in the DigestAuth passed in and reads 1 after a single answer, matching
  // nc=00000001 in the header.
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
  // Each header must end exactly with its tail. The first case shows that an empty algorithm and
  // an empty opaque leave nothing after response, and without qop no cnonce is sent.
  for (const auto& c : cases) {
    DigestAuth no_qop{realm, nonce, c.algorithm, c.opaque, ""};
    std::string header = CalculateDigestResponse(no_qop, "GET", "/dir/index.html", "Mufasa", "Circle Of Life");
    EXPECT_TRUE(header.ends_with(c.tail)) << header;
    EXPECT_EQ(header.find("cnonce"), std::string::npos) << header;
  }
}

TEST(MinMoeRecordTest, UserRecordUsesHyphenlessIdAndValidityInLocationZone) {
  // Asia/Bangkok is UTC+7, and validity times are written in that zone without an offset.
  ScopedEnv zone("LOCATION_TIME_ZONE", "Asia/Bangkok");
  Person p;
  p.ID = kUuid;
  p.FirstName = "Ann";
  OrderedJson user = ConvertPersonToMinMoe(p)["UserInfo"];
  EXPECT_EQ(user["employeeNo"], kEmployeeNo);
  EXPECT_EQ(user["name"], "Ann");  // trimmed
  // With neither ActiveAt nor ExpireAt set, the record falls back to these fixed begin and end
  // times.
  EXPECT_EQ(user["Valid"]["beginTime"], "2021-01-01T00:00:00");
  EXPECT_EQ(user["Valid"]["endTime"], "2030-12-31T23:59:59");
  // A single door-1 right is always granted. The plan template number is sent as a string while
  // doorNo is an integer.
  EXPECT_EQ(user["RightPlan"][0]["doorNo"], 1);
  EXPECT_EQ(user["RightPlan"][0]["planTemplateNo"], "1");

  p.ActiveAt = *Time::ParseRFC3339("2024-03-01T20:30:00Z");
  p.ExpireAt = *Time::ParseRFC3339("2025-01-01T00:00:00+09:00");
  user = ConvertPersonToMinMoe(p)["UserInfo"];
  // 2024-03-01T20:30Z plus 7 hours gives 03:30 on the next day.
  EXPECT_EQ(user["Valid"]["beginTime"], "2024-03-02T03:30:00");
  // 2025-01-01T00:00+09:00 is 2024-12-31T15:00Z, which is 22:00 at +07:00, so the end date moves
  // back a day.
  EXPECT_EQ(user["Valid"]["endTime"], "2024-12-31T22:00:00");
}

// Members are built in declaration order. The temp dir exists before chdir_ enters it, so
// SaveAppConfig writes into a fresh directory, and the simulator is up before the device record
// reads its address. Destruction runs in reverse, leaving the directory before it is removed.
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

  // EXPECT rather than ASSERT, because gtest's ASSERT_* may only be used in void functions. A
  // failed factory call returns nullptr, which callers then ASSERT on.
  std::unique_ptr<DeviceAdapter> Adapter() {
    auto a = NewDeviceAdapter(device_);
    EXPECT_TRUE(a.has_value());
    return a ? std::move(*a) : nullptr;
  }

  // The person has two names and one card but no face path; tests that need a face set the
  // simulator URL themselves.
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
  // Login returns the terminal's status string on success.
  EXPECT_EQ(*login, "SUCCESS");

  // A person the terminal does not hold must fail the look-up so that it gets created.
  auto missing = adapter->GetPersonByID(kUuid);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error->Contains("person not found"));
  // The error says "person not found" while raw keeps the terminal's own NO MATCH answer.
  EXPECT_NE(missing.raw.find("NO MATCH"), std::string::npos);

  Person p = NewPerson();
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  // The adapter fetches the face from the simulator URL and sends it after the user record; raw
  // carries the terminal's OK answer.
  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  EXPECT_NE(created.raw.find("\"statusString\": \"OK\""), std::string::npos) << created.raw;
  // The simulator keys users and faces by the hyphenless employee number.
  ASSERT_EQ(sim_.Users().count(kEmployeeNo), 1u);
  EXPECT_EQ(sim_.Users()[kEmployeeNo]["name"], "Ann Lee");
  // The terminal holds the fetched bytes in base64, so the stored face equals Base64Encode of what
  // SetImage served.
  EXPECT_EQ(sim_.Faces()[kEmployeeNo], Base64Encode("JPEGDATA"));

  auto found = adapter->GetPersonByID(kUuid);
  ASSERT_TRUE(found.ok()) << found.error->message();
  ASSERT_TRUE(found.value.has_value());
  EXPECT_EQ(found.value->ID, kUuid);
  EXPECT_EQ(found.value->FullName, "Ann Lee");

  // The change replaces the face; posting the add again would be refused.
  sim_.SetImage("face.jpg", "NEWJPEG");
  p.LastName = "Park";
  auto updated = adapter->UpdatePerson(p);
  ASSERT_TRUE(updated.ok()) << updated.error->message();
  EXPECT_EQ(sim_.Users()[kEmployeeNo]["name"], "Ann Park");
  EXPECT_EQ(sim_.Faces()[kEmployeeNo], Base64Encode("NEWJPEG"));

  auto deleted = adapter->DeletePerson(kUuid);
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(sim_.Users().empty());
  // After the delete, the look-up fails again just as it did before creation.
  EXPECT_FALSE(adapter->GetPersonByID(kUuid).ok());

  // Every request that names the person sends the 32-character form only.
  for (const auto& r : sim_.Requests()) EXPECT_EQ(r.body.find(kUuid), std::string::npos) << r.target;
  EXPECT_TRUE(adapter->Logout().has_value());
}

TEST_F(MinMoeSimTest, FaceThatCannotBeFetchedStillCreatesTheUser) {
  auto adapter = Adapter();
  Person p = NewPerson();
  // Creation still succeeds, and raw notes why no face was sent.
  p.FaceImagePath = sim_.ImageURL("absent.jpg");  // 404
  auto created = adapter->CreatePerson(p);
  ASSERT_TRUE(created.ok()) << created.error->message();
  EXPECT_NE(created.raw.find("face not sent: failed to get bytes from URL"), std::string::npos) << created.raw;
  EXPECT_EQ(sim_.Users().count(kEmployeeNo), 1u);
  EXPECT_TRUE(sim_.Faces().empty());
  // No face request is made at all when the picture cannot be fetched.
  for (const auto& r : sim_.Requests()) EXPECT_EQ(r.target.find("FaceDataRecord"), std::string::npos);

  // A user enrolled without a face gets one on the next update: the change finds nothing to
  // change, so the face is added.
  sim_.SetImage("absent.jpg", "LATEJPEG");
  auto updated = adapter->UpdatePerson(p);
  ASSERT_TRUE(updated.ok()) << updated.error->message();
  EXPECT_EQ(sim_.Faces()[kEmployeeNo], Base64Encode("LATEJPEG"));
}

// The documented shape of every corrected call, as the terminal received it.
TEST_F(MinMoeSimTest, RequestBodiesOfFaceDeleteAndPushRegistration) {
  // The saved IP address and API_SERVICE_PORT become the push target's ipAddress and portNo. The
  // config file lands in the fixture's temp dir because of the chdir.
  AppConfig cfg;
  cfg.IPAddress = "192.168.1.50";
  ASSERT_TRUE(SaveAppConfig(cfg).has_value());
  ScopedEnv port("API_SERVICE_PORT", "4545");
  sim_.SetImage("face.jpg", "JPEGDATA");
  auto adapter = Adapter();
  Person p = NewPerson();
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  // Create, update, delete and push registration each leave one authorised request, which the
  // table below looks up.
  ASSERT_TRUE(adapter->CreatePerson(p).ok());
  ASSERT_TRUE(adapter->UpdatePerson(p).ok());
  ASSERT_TRUE(adapter->DeletePerson(kUuid).ok());
  ASSERT_TRUE(adapter->SetCallback({}).ok());

  // The JSON part of the multipart upload is a flat object, not one wrapped under a FaceDataRecord
  // key.
  const std::string fields = std::string(R"({"faceLibType":"blackFD","FDID":"1","FPID":")") + kEmployeeNo + R"("})";
  const std::map<std::string, devsim::MinMoePart> face_parts{
      {"FaceDataRecord", {"", "application/json", fields}},
      {"img", {std::string(kEmployeeNo) + ".jpg", "image/jpeg", "JPEGDATA"}},
  };
  // content_type is compared as a prefix because the boundary value varies. Multipart cases leave
  // body empty and check their parts instead.
  struct Case {
    std::string method, target, content_type, body;
  } cases[] = {
      {"POST", "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json", "multipart/form-data; boundary=", ""},
      {"PUT",
       std::string("/ISAPI/Intelligent/FDLib/FDSearch?format=json&FDID=1&FPID=") + kEmployeeNo + "&faceLibType=blackFD",
       "multipart/form-data; boundary=", ""},
      {"PUT", "/ISAPI/AccessControl/UserInfo/Delete?format=json", "application/json",
       std::string(R"({"UserInfoDelCond":{"EmployeeNoList":[{"employeeNo":")") + kEmployeeNo + R"("}]}})"},
      {"PUT", "/ISAPI/Event/notification/httpHosts/1", "application/xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><HttpHostNotification version=\"2.0\" "
       "xmlns=\"http://www.isapi.org/ver20/XMLSchema\"><id>1</id>"
       "<url>/third-party/hikvision/minmoe/face-recognition/dev-7</url><protocolType>HTTP</protocolType>"
       "<parameterFormatType>JSON</parameterFormatType><addressingFormatType>ipaddress</addressingFormatType>"
       "<ipAddress>192.168.1.50</ipAddress><portNo>4545</portNo>"
       "<httpAuthenticationMethod>none</httpAuthenticationMethod></HttpHostNotification>"},
  };
  auto reqs = sim_.Requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Only authorised requests are matched. Each call first draws a 401 challenge whose request
    // has the same method and target.
    auto it = std::find_if(reqs.begin(), reqs.end(), [&](const devsim::MinMoeRequestLog& r) {
      return r.authorized && r.method == c.method && r.target == c.target;
    });
    ASSERT_NE(it, reqs.end());
    EXPECT_TRUE(it->content_type.starts_with(c.content_type)) << it->content_type;
    if (c.content_type.starts_with("multipart")) {
      // Create and update must both send exactly these two parts with identical content.
      ASSERT_EQ(it->parts.size(), face_parts.size());
      for (const auto& [name, want] : face_parts) {
        const auto& got = it->parts.at(name);
        EXPECT_EQ(got.filename, want.filename) << name;
        EXPECT_EQ(got.content_type, want.content_type) << name;
        EXPECT_EQ(got.content, want.content) << name;
      }
    } else {
      // Leading and trailing whitespace of the logged body is ignored.
      EXPECT_EQ(Trim(it->body), c.body);
    }
  }
}

// What a real terminal refuses, the simulator refuses too: the shapes a terminal does not
// document come back as 400 with the offending field in errorMsg.
TEST_F(MinMoeSimTest, TerminalRefusesUndocumentedShapes) {
  sim_.SetImage("face.jpg", "JPEGDATA");
  auto adapter = Adapter();
  ASSERT_TRUE(adapter->CreatePerson(NewPerson()).ok());
  // The cast reaches MinMoeRequest, which sends one digest-authenticated request with a
  // caller-chosen body and content type.
  auto* minmoe = dynamic_cast<MinMoeAdapterImpl*>(adapter.get());
  ASSERT_NE(minmoe, nullptr);
  const std::string base = "http://" + sim_.Address();
  const std::string no = kEmployeeNo;
  struct Case {
    std::string method, path, body, error_msg;
  } cases[] = {
      {"POST", "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json",
       R"({"FaceDataRecord":{"faceLibType":"blackFD","FDID":"1","FPID":")" + no + R"(","faceURL":"http://x/f.jpg"}})",
       "faceLibType"},
      {"POST", "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json",
       R"({"faceLibType":"blackList","FDID":"1","FPID":")" + no + R"(","faceURL":"http://x/f.jpg"})", "faceLibType"},
      {"PUT", "/ISAPI/AccessControl/UserInfo/Delete?format=json",
       R"({"UserInfoDetail":{"mode":"byEmployeeNo","EmployeeNoList":[{"employeeNo":")" + no + R"("}]}})",
       "UserInfoDelCond"},
      {"PUT", "/ISAPI/Event/notification/httpHosts/1?format=json",
       R"({"HttpHost":{"id":1,"address":"127.0.0.1","portNo":4444,"url":"/x","protocolType":"HTTP"}})",
       "HttpHostNotification"},
  };
  for (const auto& c : cases) {
    auto resp = minmoe->MinMoeRequest(base + c.path, c.method, c.body, "application/json");
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->status, 400) << c.body;
    auto answer = nlohmann::json::parse(resp->body);
    EXPECT_EQ(answer["statusString"], "Invalid Content");
    EXPECT_EQ(answer["errorMsg"], c.error_msg) << c.body;
  }
  // No refused request changed state. The user came from CreatePerson, which had no face path, so
  // no faces exist.
  EXPECT_EQ(sim_.Users().count(kEmployeeNo), 1u);
  EXPECT_TRUE(sim_.Faces().empty());
  EXPECT_TRUE(sim_.HttpHost().is_null());

  // The flat add with faceURL is taken (the terminal fetches the picture itself).
  auto flat = minmoe->MinMoeRequest(
      base + "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json", "POST",
      R"({"faceLibType":"blackFD","FDID":"1","FPID":")" + no + R"(","faceURL":"http://x/f.jpg"})", "application/json");
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(flat->status, 200) << flat->body;
  // The accepted add echoes the FPID it stored.
  EXPECT_EQ(nlohmann::json::parse(flat->body)["FPID"], no);
}

// Answers as recorded from terminals, replayed through the adapter.
TEST_F(MinMoeSimTest, RecordedAnswers) {
  // Terminal answers are tab-indented JSON; raw must carry them through unchanged.
  const std::string refused =
      "{\n\t\"requestURL\":\t\"/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json\",\n\t\"statusCode\":\t6,\n"
      "\t\"statusString\":\t\"Invalid Content\",\n\t\"subStatusCode\":\t\"badParameters\",\n"
      "\t\"errorCode\":\t1610612737,\n\t\"errorMsg\":\t\"faceLibType\"\n}";
  const std::string found =
      std::string("{\n\t\"UserInfoSearch\":\t{\n\t\t\"searchID\":\t\"1\",\n\t\t\"responseStatusStrg\":\t\"OK\",\n"
                  "\t\t\"numOfMatches\":\t1,\n\t\t\"totalMatches\":\t1,\n\t\t\"UserInfo\":\t[{\n\t\t\t\"employeeNo\":\t\"") +
      kEmployeeNo +
      "\",\n\t\t\t\"name\":\t\"Ann Lee\",\n\t\t\t\"userType\":\t\"normal\",\n\t\t\t\"closeDelayEnabled\":\tfalse,\n"
      "\t\t\t\"Valid\":\t{\"enable\":\ttrue,\"beginTime\":\t\"2021-01-01T00:00:00\"},\n\t\t\t\"numOfCard\":\t0,\n"
      "\t\t\t\"numOfFace\":\t1\n\t\t}]\n\t}\n}";
  const std::string no_match =
      "{\n\t\"UserInfoSearch\":\t{\n\t\t\"searchID\":\t\"1\",\n\t\t\"responseStatusStrg\":\t\"NO MATCH\",\n"
      "\t\t\"numOfMatches\":\t0,\n\t\t\"totalMatches\":\t0\n\t}\n}";
  // HTTP 200 with statusCode 4, so success must be judged from the body and not only from the HTTP
  // status.
  const std::string ok_200_refused =
      R"({"requestURL":"/ISAPI/AccessControl/UserInfo/Delete?format=json","statusCode":4,)"
      R"("statusString":"Invalid Operation","subStatusCode":"notSupport","errorCode":1073741825,"errorMsg":"notSupport"})";
  const std::string xml_ok =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus version=\"2.0\" "
      "xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n<requestURL>/ISAPI/Event/notification/httpHosts/1</requestURL>\n"
      "<statusCode>1</statusCode>\n<statusString>OK</statusString>\n<subStatusCode>ok</subStatusCode>\n</ResponseStatus>\n";

  sim_.SetImage("face.jpg", "JPEGDATA");
  Person p = NewPerson();
  p.FaceImagePath = sim_.ImageURL("face.jpg");
  struct Case {
    std::string name, method, path;
    int status;
    std::string body;
    // Every call is reduced to a RawOutcome. For the look-ups, the person value is dropped and
    // only raw and error are kept.
    std::function<RawOutcome(DeviceAdapter&)> call;
    std::string want_error;  // empty: success
  } cases[] = {
      {"found", "POST", "/ISAPI/AccessControl/UserInfo/Search", 200, found,
       [&](DeviceAdapter& a) {
         auto r = a.GetPersonByID(kUuid);
         if (r.ok()) {
           EXPECT_EQ(r.value->FullName, "Ann Lee");
         }
         return RawOutcome{{}, r.raw, r.error};
       },
       ""},
      {"no match", "POST", "/ISAPI/AccessControl/UserInfo/Search", 200, no_match,
       [&](DeviceAdapter& a) {
         auto r = a.GetPersonByID(kUuid);
         return RawOutcome{{}, r.raw, r.error};
       },
       std::string("person not found: ") + kUuid},
      {"face refused with 400", "POST", "/ISAPI/Intelligent/FDLib/FaceDataRecord", 400, refused,
       [&](DeviceAdapter& a) { return a.CreatePerson(p); },
       "person record kept without face: add face record failed with status: 400: Invalid Content "
       "(badParameters): faceLibType"},
      {"delete refused with 200", "PUT", "/ISAPI/AccessControl/UserInfo/Delete", 200, ok_200_refused,
       [&](DeviceAdapter& a) { return a.DeletePerson(kUuid); },
       "delete person failed with status: 200: Invalid Operation (notSupport): notSupport"},
      {"user record refused", "POST", "/ISAPI/AccessControl/UserInfo/Record", 400, refused,
       [&](DeviceAdapter& a) { return a.CreatePerson(p); },
       "create person record failed with status: 400: Invalid Content (badParameters): faceLibType"},
      {"xml status on push registration", "PUT", "/ISAPI/Event/notification/httpHosts/1", 200, xml_ok,
       [&](DeviceAdapter& a) { return a.SetCallback({}); }, ""},
      {"200 without status object", "PUT", "/ISAPI/AccessControl/UserInfo/Delete", 200, "",
       [&](DeviceAdapter& a) { return a.DeletePerson(kUuid); },
       "delete person failed: the terminal answered without a status object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh simulator per case keeps one case's answer and request log out of the next. The
    // device and the face URL are repointed at its address before the adapter is built.
    devsim::MinMoeSim sim(devsim::SimOptions{0, "admin", "s3cret"});
    sim.SetImage("face.jpg", "JPEGDATA");
    p.FaceImagePath = sim.ImageURL("face.jpg");
    sim.SetAnswer(c.method, c.path, c.status, c.body);
    device_->IPAddress = sim.Address();
    auto adapter = Adapter();
    RawOutcome r = c.call(*adapter);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error->message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->message(), c.want_error);
      EXPECT_EQ(r.raw, c.body);  // the terminal's own words travel on
    }
    // Every request was answered through the recorded challenge (empty opaque, domain "::").
    for (const auto& req : sim.Requests()) {
      if (!req.authorized) continue;
      // The request that draws the challenge has no Authorization header and is skipped.
      EXPECT_NE(req.authorization.find("qop=auth, nc=00000001, cnonce="), std::string::npos) << req.authorization;
      EXPECT_EQ(req.authorization.find("opaque"), std::string::npos) << req.authorization;
    }
  }
}

TEST_F(MinMoeSimTest, ChallengeWithoutQopIsAnswered) {
  sim_.SetQop(false);
  auto login = Adapter()->Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  auto reqs = sim_.Requests();
  // Exactly two requests: the unauthorised one that draws the challenge, and the authorised retry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].authorized);
  EXPECT_EQ(reqs[1].authorization.find("qop="), std::string::npos);
}

TEST_F(MinMoeSimTest, WrongPasswordAndNonDigestChallenge) {
  device_->Password = "wrong";
  auto adapter = Adapter();
  auto login = adapter->Login();
  ASSERT_FALSE(login.has_value());
  // Each operation's error names its own step and the 401, so callers can tell which call was
  // refused.
  EXPECT_EQ(login.error().message(), "login failed with status: 401");
  auto created = adapter->CreatePerson(NewPerson());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error->message(), "create person record failed with status: 401");
  EXPECT_FALSE(created.raw.empty());
  EXPECT_EQ(adapter->UpdatePerson(NewPerson()).error->message(), "update person record failed with status: 401");
  auto deleted = adapter->DeletePerson(kUuid);
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error->message(), "delete person failed with status: 401");
  EXPECT_NE(deleted.raw.find("<userCheck>"), std::string::npos);  // XML, whatever the content type says
  EXPECT_TRUE(adapter->GetPersonByID(kUuid).error->Contains("401"));  // read as unauthorised by callers

  // A challenge that is not Digest is not answered: the 401 reaches the caller, once.
  device_->Password = "s3cret";
  sim_.SetChallengeOverride(R"(Basic realm="DS-K1T")");
  // The request count is taken before the call, so exactly one more request proves the 401 was not
  // retried.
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
  ASSERT_TRUE(result.ok()) << result.error->message();
  EXPECT_NE(result.raw.find("<statusString>OK</statusString>"), std::string::npos);
  auto host = sim_.HttpHost();
  EXPECT_EQ(host["ipAddress"], "192.168.1.50");
  // The simulator reports XML element text, so the port compares as a string.
  EXPECT_EQ(host["portNo"], "4545");
  // The push URL ends with the device's ID.
  EXPECT_EQ(host["url"], "/third-party/hikvision/minmoe/face-recognition/dev-7");
  EXPECT_EQ(host["protocolType"], "HTTP");
  EXPECT_EQ(host["parameterFormatType"], "JSON");
  EXPECT_EQ(host["httpAuthenticationMethod"], "none");
}

// The clock source is set through ISAPI: NTP mode, then server 1; a name, an address with a
// port, and a refusal that must not pass for success.
TEST_F(MinMoeSimTest, NtpSyncSetsTheTimeSourceThroughIsapi) {
  auto adapter = Adapter();
  // A bare name is sent as a hostname on the default NTP port 123.
  auto named = adapter->SyncNTP("time.example.net");
  ASSERT_TRUE(named.ok()) << named.error->message();
  auto t = sim_.TimeSettings();
  EXPECT_EQ(t["Time"]["timeMode"], "NTP");
  EXPECT_EQ(t["NTPServer"]["addressingFormatType"], "hostname");
  EXPECT_EQ(t["NTPServer"]["hostName"], "time.example.net");
  EXPECT_EQ(t["NTPServer"]["portNo"], "123");

  // A numeric host with a port switches to IP addressing and keeps the given port.
  ASSERT_TRUE(adapter->SyncNTP("10.0.0.5:1123").ok());
  t = sim_.TimeSettings();
  EXPECT_EQ(t["NTPServer"]["addressingFormatType"], "ipaddress");
  EXPECT_EQ(t["NTPServer"]["ipAddress"], "10.0.0.5");
  EXPECT_EQ(t["NTPServer"]["portNo"], "1123");

  // 99999 lies outside the 16-bit port range, and the call reports failure.
  EXPECT_FALSE(adapter->SyncNTP("10.0.0.5:99999").ok());
  device_->Password = "wrong";
  // Adapter() builds a new adapter that reads the changed password from the shared device record.
  auto refused = Adapter()->SyncNTP("pool.ntp.org");
  EXPECT_FALSE(refused.ok());
}

TEST_F(MinMoeSimTest, OperationsTheTerminalDoesNotOfferSendNothing) {
  auto adapter = Adapter();
  auto bulk = adapter->BulkDeletePerson({"a", "b"});
  // Each of these returns success with an empty value and no raw answer.
  EXPECT_TRUE(bulk.ok() && bulk.value.empty() && bulk.raw.empty());
  auto page = adapter->GetPersonList(10, 0);
  EXPECT_TRUE(page.ok() && page.value.persons.empty() && page.value.total == 0);
  EXPECT_TRUE(adapter->ClearAllPersons().ok());
  auto info = adapter->GetDeviceInfo();
  ASSERT_TRUE(info.ok() && info.value.has_value());
  // Device info comes from the device record and a fixed model string, not from the terminal.
  EXPECT_EQ(info.value->ID, "dev-7");
  EXPECT_EQ(info.value->Model, "HIKVISION-MINMOE");
  // The simulator logged nothing, so none of these calls reached the network.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST(MinMoeDevsimTest, ProgramServesSeveralTerminals) {
  // Two consecutive free ports: take one and hope its neighbour is free too, a few times.
  int port = 0;
  std::unique_ptr<testing::ChildProcess> sim;
  for (int attempt = 0; attempt < 5 && !sim; ++attempt) {
    port = testing::FreePort();
    // A port of 65535 leaves no neighbour for the second terminal.
    if (port >= 65535) continue;
    sim = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::BuiltProgram("devsim"), "--protocol", "minmoe", "--port",
                                 std::to_string(port), "--count", "2", "--username", "op", "--password", "pw"});
    // If no startup line appears within 10 seconds, the child is discarded and another port is
    // tried.
    if (!sim->WaitForStderr("simulator(s) on ports", std::chrono::seconds(10))) sim.reset();
  }
  ASSERT_TRUE(sim) << "devsim did not start";
  for (int p : {port, port + 1}) {
    auto device = std::make_shared<AccessControlDevice>();
    device->Model = "MINMOE";
    device->IPAddress = "127.0.0.1";
    // Each terminal is reached by setting Port separately from a bare IPAddress.
    device->Port = p;
    device->Username = "op";
    device->Password = "pw";
    auto login = MinMoeAdapterImpl(device).Login();
    EXPECT_TRUE(login.has_value()) << login.error().message();
  }
  sim->Signal(SIGTERM);
  // The simulator must exit with status 0 on SIGTERM.
  EXPECT_EQ(sim->Wait(std::chrono::seconds(10)), 0);
}

// A digest server nobody here wrote: Apache httpd with mod_auth_digest, qop=auth.
TEST(MinMoeApacheTest, ApacheAcceptsTheDigestAndRefusesAWrongPassword) {
  // The test is skipped, not failed, on hosts without the server.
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

  // The record is copied so the second adapter differs only by its password.
  auto wrong = std::make_shared<AccessControlDevice>(*device);
  wrong->Password = "not-it";
  MinMoeAdapterImpl bad(wrong);
  auto refused = bad.Login();
  ASSERT_FALSE(refused.has_value());
  // Apache's refusal reaches the caller with the same login message the simulator produces.
  EXPECT_EQ(refused.error().message(), "login failed with status: 401");
}

}  // namespace
}  // namespace norvane
