#include <functional>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.h"
#include "devsim/b3r_sim.h"
#include "hardware/server/b3r_adapter.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using devsim::B3RSim;
using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

TEST(B3RText, DescriptionIsWrittenAndReadBack) {
  struct Case {
    Person person;
    std::string want;
  } cases[] = {
      {{.ID = "p1", .FirstName = "Ann", .LastName = "Lee"}, "p1|Ann Lee"},
      {{.ID = "p1", .FullName = "Ann B. Lee", .FirstName = "X"}, "p1|Ann B. Lee"},
      {{.ID = "p1", .FullName = "p1"}, "p1"},
      {{.ID = "p1", .FirstName = " ", .LastName = ""}, "p1"},
  };
  for (const auto& c : cases) EXPECT_EQ(b3r::PersonDescription(c.person), c.want);

  struct Read {
    std::string description, token, id, name;
  } reads[] = {
      {"", "ft-1", "ft-1", "ft-1"},
      {"p1", "ft-1", "p1", "p1"},
      {" p1 | Ann Lee | x ", "ft-1", "p1", "Ann Lee | x"},
      {"|Ann", "ft-1", "ft-1", "Ann"},
  };
  for (const auto& r : reads) {
    auto [id, name] = b3r::ParseDescription(r.description, r.token);
    EXPECT_EQ(id, r.id) << r.description;
    EXPECT_EQ(name, r.name) << r.description;
  }
}

TEST(B3RText, UrlsAndImageDigest) {
  struct Case {
    std::string host, path, want;
  } cases[] = {
      {"10.0.0.5:80", "/faces", "http://10.0.0.5:80/v1/MEGBOX/faces"},
      {"https://b3r.local:8443//", "faces", "https://b3r.local:8443/v1/MEGBOX/faces"},
      {"http://10.0.0.5", "/v1/MEGBOX/videos", "http://10.0.0.5/v1/MEGBOX/videos"},
  };
  for (const auto& c : cases) {
    B3RServerAdapterImpl a(c.host, "admin", "pw", "s1");
    EXPECT_EQ(a.BuildURL(c.path), c.want) << c.host;
  }
  // URL-safe alphabet with padding: the standard form would be 3rcaMtLJ96sRB+QlLwIe/w==.
  // Computed outside the project: printf face-4 | openssl dgst -md5 -binary | base64 | tr '+/' '-_'
  EXPECT_EQ(b3r::CalculateImageMD5("face-4"), "3rcaMtLJ96sRB-QlLwIe_w==");
}

TEST(B3RText, StreamAddresses) {
  struct Case {
    std::string url, user, pass;
    std::string host;
    int64_t port;
    std::string want_user, want_pass;
  } cases[] = {
      {"", "u", "p", "", 554, "u", "p"},
      {"10.0.0.8/live?user=cam&password=s3cret", "", "", "10.0.0.8", 554, "cam", "s3cret"},
      {"rtsp://url:pw@10.0.0.9:8554/s", "given", "gp", "10.0.0.9", 8554, "given", "gp"},
      {"rtsp://url:p%40w@10.0.0.9/s", "", "gp", "10.0.0.9", 554, "url", "p@w"},
      {"rtsp://onlyuser@10.0.0.9/s", "", "gp", "10.0.0.9", 554, "onlyuser", "gp"},
      {"rtsp://10.0.0.7/s?user=cam_1&password=a#b", "", "", "10.0.0.7", 554, "cam", "a"},
      {"rtsp://10.0.0.7:abc/s", "", "", "", 554, "", ""},
  };
  for (const auto& c : cases) {
    auto got = b3r::ParseRTSPURL(c.url, c.user, c.pass);
    EXPECT_EQ(got.host, c.host) << c.url;
    EXPECT_EQ(got.port, c.port) << c.url;
    EXPECT_EQ(got.username, c.want_user) << c.url;
    EXPECT_EQ(got.password, c.want_pass) << c.url;
  }
}

class B3RTest : public ::testing::Test {
 protected:
  B3RTest() : chdir_(dir_.path()), port_env_("API_SERVICE_PORT", nullptr) {
    sim_.SetImage("ann.jpg", "\xff\xd8 ann's face \xff\xd9");
  }

  std::unique_ptr<ServerAdapter> Adapter(const std::string& user = "admin", const std::string& pass = "admin") {
    auto a = NewServerAdapter("B3R", sim_.BaseAddress(), user, pass, "srv-1");
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
  }

  Person Ann() {
    return {.ID = "p1", .FirstName = "Ann", .LastName = "Lee", .FaceImagePath = sim_.ImageURL("ann.jpg")};
  }

  std::vector<std::string> Calls(size_t from = 0) {
    std::vector<std::string> out;
    auto reqs = sim_.Requests();
    for (size_t i = from; i < reqs.size(); ++i) {
      out.push_back(reqs[i].method + " " + reqs[i].path + (reqs[i].query.empty() ? "" : "?" + reqs[i].query));
    }
    return out;
  }

  TempDir dir_;
  ScopedChdir chdir_;
  ScopedEnv port_env_;
  B3RSim sim_;
};

TEST_F(B3RTest, DefaultCredentialsAreSettings) {
  EXPECT_EQ(Adapter("", "")->Login().value_or("refused"), "authenticated");
  EXPECT_EQ(sim_.Requests().back().user, "admin");

  ScopedEnv pw("B3R_DEFAULT_PASSWORD", "site-secret");
  EXPECT_FALSE(Adapter("", "")->Login().has_value()) << "the simulator still expects admin/admin";
  B3RSim other({.port = 0, .username = "ops", .password = "site-secret"});
  ScopedEnv user("B3R_DEFAULT_USERNAME", "ops");
  auto a = NewServerAdapter("MEGBOX", other.BaseAddress(), "", "", "srv-2");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Login().value_or("refused"), "authenticated");
}

TEST_F(B3RTest, LoginFallsBackToConfigsAndChecksTheAnswerCode) {
  auto refused = Adapter("admin", "wrong")->Login();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("b3r connection/auth failed: b3r api " + sim_.BaseAddress() +
                                                "/v1/MEGBOX/devices returned status 401: ",
                                            0),
            0u)
      << refused.error().message();

  sim_.FailPath("GET", "/v1/MEGBOX/devices", 500);
  EXPECT_EQ(Adapter()->Login().value_or("refused"), "authenticated");
  EXPECT_EQ(Calls(sim_.Requests().size() - 2),
            (std::vector<std::string>{"GET /v1/MEGBOX/devices", "GET /v1/MEGBOX/configs"}));

  sim_.FailPath("GET", "/v1/MEGBOX/devices", 200, R"({"code":14001,"message":"busy"})");
  auto busy = Adapter()->Login();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "b3r login failed: busy (code 14001)");
  for (int code : {0, 200, 14000}) {
    sim_.FailPath("GET", "/v1/MEGBOX/devices", 200, fmt::format(R"({{"code":{},"message":"ok"}})", code));
    EXPECT_TRUE(Adapter()->Login().has_value()) << code;
  }
}

TEST_F(B3RTest, EnrolFindAndDeleteAPerson) {
  auto a = Adapter();
  auto created = a->CreatePerson(Ann());
  ASSERT_TRUE(created.ok()) << created.error->message();
  auto faces = sim_.Faces();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(created.raw, "FaceToken: " + faces[0].faceToken + ", ImageId: " + faces[0].imageId);
  EXPECT_EQ(faces[0].description, "p1|Ann Lee");
  EXPECT_EQ(faces[0].groups, std::vector<std::string>{"default"});

  auto by_id = a->GetPersonByID("p1");  // not a token: found by the search
  ASSERT_TRUE(by_id.ok());
  ASSERT_TRUE(by_id.value.has_value());
  EXPECT_EQ(by_id.value->ID, "p1");
  EXPECT_EQ(by_id.value->FullName, "Ann Lee");
  EXPECT_EQ(by_id.value->PersonCode, faces[0].faceToken);
  EXPECT_NE(by_id.raw.find("\"faceToken\":\"" + faces[0].faceToken + "\""), std::string::npos);

  auto by_token = a->GetPersonByID(faces[0].faceToken);
  ASSERT_TRUE(by_token.ok() && by_token.value);
  EXPECT_EQ(by_token.value->ID, "p1");

  // An update uploads a second picture and leaves the first.
  ASSERT_TRUE(a->UpdatePerson(Ann()).ok());
  EXPECT_EQ(sim_.Faces().size(), 2u);

  size_t before = sim_.Requests().size();
  auto deleted = a->DeletePerson("p1");
  ASSERT_TRUE(deleted.ok()) << deleted.error->message();
  EXPECT_EQ(Calls(before), (std::vector<std::string>{
                               "DELETE /v1/MEGBOX/faces/faceToken/p1",
                               "DELETE /v1/MEGBOX/faces/image/p1",
                               "GET /v1/MEGBOX/faces?pageOffset=0&pageSize=100",
                               "DELETE /v1/MEGBOX/faces/faceToken/" + faces[0].faceToken,
                           }));
  EXPECT_EQ(sim_.Faces().size(), 1u);
  EXPECT_TRUE(a->DeletePerson(sim_.Faces()[0].imageId).ok()) << "an image id deletes too";

  auto missing = a->DeletePerson("ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->message().rfind("b3r api " + sim_.BaseAddress() +
                                               "/v1/MEGBOX/faces/faceToken/ghost returned status 404",
                                           0),
            0u);
  EXPECT_NE(missing.raw.find("face not found"), std::string::npos);
}

// Answers as the vendor documents them (wrapped in data) and as the top-level fields alone.
TEST_F(B3RTest, WrappedAndBareAnswers) {
  sim_.AddFace("p7|Bo Ek");
  const std::string token = sim_.Faces()[0].faceToken;
  const std::string wrap_head = R"({"code":0,"message":"success","timestamp":1700000000000,"time_cost":3,"data":)";
  struct Case {
    std::string name, method, path, body;
    std::function<void(ServerAdapter&)> check;
  } cases[] = {
      {"upload, wrapped", "POST", "/v1/MEGBOX/faces",
       wrap_head + R"({"imageId":"img-9","faceToken":")" + token + R"(","rect":{"left":1,"top":2,"right":3,"bottom":4}}})",
       [&](ServerAdapter& a) {
         auto r = a.CreatePerson(Ann());
         ASSERT_TRUE(r.ok()) << r.error->message();
         EXPECT_EQ(r.raw, "FaceToken: " + token + ", ImageId: img-9");
       }},
      {"upload, bare", "POST", "/v1/MEGBOX/faces", R"({"imageId":"img-9","faceToken":")" + token + R"("})",
       [&](ServerAdapter& a) { EXPECT_TRUE(a.CreatePerson(Ann()).ok()); }},
      {"upload without a token", "POST", "/v1/MEGBOX/faces", wrap_head + R"({"imageId":"img-9"}})",
       [&](ServerAdapter& a) {
         auto r = a.CreatePerson(Ann());
         ASSERT_FALSE(r.ok());
         EXPECT_EQ(r.error->message(), "b3r /faces answered without a faceToken: " + wrap_head + R"({"imageId":"img-9"}})");
       }},
      {"face by token, wrapped", "GET", "/v1/MEGBOX/faces/" + token,
       wrap_head + R"({"imageId":"img-1","faceToken":")" + token + R"(","description":"p7|Bo Ek"}})",
       [&](ServerAdapter& a) {
         auto r = a.GetPersonByID(token);
         ASSERT_TRUE(r.ok() && r.value);
         EXPECT_EQ(r.value->ID, "p7");
         EXPECT_EQ(r.value->FullName, "Bo Ek");
       }},
      {"server information, bare", "GET", "/v1/MEGBOX/devices",
       R"({"deviceId":"MB-1","firmwareVer":"2.0","eth":{"ethIpAddr":"10.0.0.5","ethMac":"aa"}})",
       [&](ServerAdapter& a) {
         auto r = a.GetServerInfo();
         ASSERT_TRUE(r.ok() && r.value);
         EXPECT_EQ(r.value->SerialNumber, "MB-1");
         EXPECT_EQ(r.value->IPAddress, "10.0.0.5");
       }},
      {"server information, wrapped", "GET", "/v1/MEGBOX/devices",
       wrap_head + R"({"deviceId":"MB-2","firmwareVer":"2.1","eth":{"ethIpAddr":"10.0.0.6","ethMac":"bb"}}})",
       [&](ServerAdapter& a) {
         auto r = a.GetServerInfo();
         ASSERT_TRUE(r.ok() && r.value);
         EXPECT_EQ(r.value->SerialNumber, "MB-2");
         EXPECT_EQ(r.value->Information, "2.1");
       }},
      {"face list, wrapped", "GET", "/v1/MEGBOX/faces",
       wrap_head + R"({"nextPageToken":-1,"totalFaces":1,"face":[{"imageId":"i","faceToken":"t","description":"p8|Cy"}]}})",
       [&](ServerAdapter& a) {
         auto r = a.GetPersonList(10, 0);
         ASSERT_TRUE(r.ok());
         EXPECT_EQ(r.value.total, 1);
         ASSERT_EQ(r.value.persons.size(), 1u);
         EXPECT_EQ(r.value.persons[0].ID, "p8");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    B3RSim sim;  // Ann's picture still comes from the fixture's simulator
    sim.AddFace("p7|Bo Ek");  // the same first token as above
    sim.FailPath(c.method, c.path, 200, c.body);
    auto a = NewServerAdapter("B3R", sim.BaseAddress(), "", "", "srv-1");
    ASSERT_TRUE(a.has_value());
    c.check(**a);
    // An upload that named a token is bound to the group "default".
    if (c.path == "/v1/MEGBOX/faces" && c.method == "POST" && c.body.find("faceToken") != std::string::npos) {
      EXPECT_EQ(sim.Faces()[0].groups, std::vector<std::string>{"default"});
    }
  }
}

// Some servers challenge with Digest; the challenge is answered, every call included.
TEST_F(B3RTest, DigestChallengeIsAnswered) {
  sim_.SetDigest(true);
  auto a = Adapter();
  auto login = a->Login();
  ASSERT_TRUE(login.has_value()) << login.error().message();
  auto created = a->CreatePerson(Ann());
  ASSERT_TRUE(created.ok()) << created.error->message();
  ASSERT_EQ(sim_.Faces().size(), 1u);
  EXPECT_EQ(sim_.Faces()[0].groups, std::vector<std::string>{"default"});
  EXPECT_TRUE(a->GetPersonByID("p1").ok());
  EXPECT_EQ(sim_.Requests().back().user, "admin");

  auto wrong = Adapter("admin", "wrong")->Login();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().message().find("returned status 401"), std::string::npos) << wrong.error().message();
}

TEST_F(B3RTest, FaceImageRules) {
  auto a = Adapter();
  Person no_image{.ID = "p2", .FullName = "Bo"};
  size_t before = sim_.Requests().size();
  auto skipped = a->CreatePerson(no_image);
  EXPECT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.raw, "Mock face registration skipped (test mode without face image)");
  EXPECT_EQ(sim_.Requests().size(), before);

  // An image that cannot be fetched is a failure, not a silent skip.
  Person lost = Ann();
  lost.FaceImagePath = sim_.ImageURL("missing.jpg");
  auto failed = a->CreatePerson(lost);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->message(), "failed to get face image: failed to fetch: status code 404");
  EXPECT_TRUE(sim_.Faces().empty());

  sim_.FailPath("POST", "/v1/MEGBOX/faces", 413, R"({"code":413,"message":"too large"})");
  auto refused = a->CreatePerson(Ann());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->message(), R"(b3r /faces returned 413: {"code":413,"message":"too large"})");
}

TEST_F(B3RTest, SearchAndListingPageThroughTheLibrary) {
  for (int i = 0; i < 250; ++i) sim_.AddFace(fmt::format("q{}|Person {}", i, i));
  auto a = Adapter();
  size_t before = sim_.Requests().size();
  auto found = a->GetPersonByID("q230");
  ASSERT_TRUE(found.ok() && found.value);
  EXPECT_EQ(found.value->FullName, "Person 230");
  EXPECT_EQ(Calls(before), (std::vector<std::string>{
                               "GET /v1/MEGBOX/faces/q230",
                               "GET /v1/MEGBOX/faces?pageOffset=0&pageSize=100",
                               "GET /v1/MEGBOX/faces?pageOffset=1&pageSize=100",
                               "GET /v1/MEGBOX/faces?pageOffset=2&pageSize=100",
                           }));

  auto absent = a->GetPersonByID("nobody");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error->message(), "face nobody not found on B3R: face with personID nobody not found on B3R");
  EXPECT_NE(absent.raw.find("face not found"), std::string::npos) << "raw is the direct look-up's body";

  before = sim_.Requests().size();
  auto page = a->GetPersonList(0, 2);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(Calls(before), std::vector<std::string>{"GET /v1/MEGBOX/faces?pageOffset=2&pageSize=50"});
  EXPECT_EQ(page.value.total, 250);
  ASSERT_EQ(page.value.persons.size(), 50u);
  EXPECT_EQ(page.value.persons[0].ID, "q100");

  // A server that ignores the page offset must not keep the search going forever.
  std::string full_page = R"({"nextPageToken":1,"totalFaces":100,"face":[)";
  for (int i = 0; i < 100; ++i) full_page += fmt::format(R"({}{{"imageId":"i{}","faceToken":"t{}","description":"x{}"}})", i ? "," : "", i, i, i);
  full_page += "]}";
  sim_.FailPath("GET", "/v1/MEGBOX/faces", 200, full_page);
  auto stuck = a->GetPersonByID("nobody");
  EXPECT_FALSE(stuck.ok());

  sim_.FailPath("GET", "/v1/MEGBOX/faces", 200, "not json");
  auto broken = a->GetPersonList(10, 0);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error->message().rfind("failed to parse face list: ", 0), 0u);
  EXPECT_EQ(broken.raw, "not json");
}

TEST_F(B3RTest, BulkDeleteAndClear) {
  auto a = Adapter();
  ASSERT_TRUE(a->CreatePerson(Ann()).ok());
  sim_.AddFace("p9|Nine");
  auto bulk = a->BulkDeletePerson({"p1", "ghost", "p9"});
  EXPECT_TRUE(bulk.ok());
  EXPECT_EQ(bulk.value, std::vector<std::string>{"ghost"});
  EXPECT_TRUE(sim_.Faces().empty());

  sim_.AddFace("p3");
  auto cleared = a->ClearAllPersons();
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(cleared.raw, "B3R Face library initialized successfully");
  EXPECT_TRUE(sim_.Faces().empty());

  sim_.FailPath("DELETE", "/v1/MEGBOX/faces/facesLib", 500);
  auto failed = a->ClearAllPersons();
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.raw.find("injected failure"), std::string::npos);
}

TEST_F(B3RTest, EventReportRegistration) {
  auto a = Adapter();
  SetCallbackData explicit_target;
  explicit_target.DeviceDataList.push_back({.ID = "http://10.1.1.1:4444/hook"});
  ASSERT_TRUE(a->SetCallback(explicit_target).ok());
  auto main = sim_.HttpReports();
  EXPECT_EQ(main["enable"], true);
  EXPECT_EQ(main["main"]["url"], "http://10.1.1.1:4444/hook");
  EXPECT_EQ(main["main"]["eventType"], 2);
  EXPECT_EQ(main["main"]["persistReport"], true);

  // Without a usable target the gateway's own push address is used.
  SetCallbackData device_id_only;
  device_id_only.DeviceDataList.push_back({.ID = "cam-7"});
  ASSERT_TRUE(a->SetCallback(device_id_only).ok());
  EXPECT_EQ(sim_.HttpReports()["main"]["url"], "http://127.0.0.1:4444/third-party/megvii/b3r");

  LogCapture log;
  sim_.FailPath("POST", "/v1/MEGBOX/devices/httpReports", 404, R"({"code":404,"message":"no such api"})");
  auto fallback = a->SetCallback(explicit_target);
  EXPECT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.raw, R"({"code":404,"message":"no such api"})");
  EXPECT_EQ(sim_.Reports()["alertConfig"]["reportServerAdd"], "http://10.1.1.1:4444/hook");
  EXPECT_EQ(sim_.Reports()["alertConfig"]["alertReportMode"], "activeMode");
  EXPECT_TRUE(log.Has("[B3R] Warning: Set /devices/httpReports failed: b3r api " + sim_.BaseAddress() +
                      "/v1/MEGBOX/devices/httpReports returned status 404"));

  // Both refused: the server will not report, and the caller hears it.
  sim_.FailPath("POST", "/v1/MEGBOX/devices/reports", 500);
  auto refused = a->SetCallback(explicit_target);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->message().rfind("failed to set B3R event reports: b3r api ", 0), 0u);
  EXPECT_EQ(refused.raw, R"({"code":404,"message":"no such api"})");
}

TEST_F(B3RTest, ServerInformationAndChannels) {
  auto a = Adapter();
  auto info = a->GetServerInfo();
  ASSERT_TRUE(info.ok() && info.value);
  EXPECT_EQ(info.value->ID, "srv-1");
  EXPECT_EQ(info.value->Model, "MEGBOX_B3R");
  EXPECT_EQ(info.value->SerialNumber, fmt::format("B3R-SIM-{}", sim_.port()));
  EXPECT_EQ(info.value->Information, "MegBox 2.4.1");
  EXPECT_EQ(info.value->IPAddress, "127.0.0.1");
  EXPECT_EQ(info.value->MACAddress, "02:00:00:00:b3:01");

  sim_.AddVideo({.videoNo = 1, .videoName = "Gate", .url = "rtsp://cam:pw@10.0.0.21:8554/main", .videoConStatus = 1});
  sim_.AddVideo({.videoNo = 2, .videoName = "Lobby", .subUrl = "10.0.0.22/sub?user=lob&password=by",
                 .videoConStatus = 0});
  auto devices = a->GetDevices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices.value.size(), 2u);
  const auto& gate = devices.value[0];
  EXPECT_EQ(gate.ID, "");
  EXPECT_EQ(gate.Type, "CAMERA");
  EXPECT_EQ(gate.Brand, "MEGVII");
  EXPECT_EQ(gate.Model, "CCTV_CAMERA");
  EXPECT_EQ(gate.Protocol, "RTSP");
  EXPECT_EQ(gate.Name, "Gate");
  EXPECT_EQ(gate.ChannelNo, 1);
  EXPECT_EQ(gate.Status, "ONLINE");
  EXPECT_EQ(gate.AccessControlServerID, std::optional<std::string>("srv-1"));
  EXPECT_EQ(gate.IPAddress, "10.0.0.21");
  EXPECT_EQ(gate.Port, 8554);
  EXPECT_EQ(gate.Username, "cam");
  EXPECT_EQ(gate.Password, "pw");
  const auto& lobby = devices.value[1];
  EXPECT_EQ(lobby.Status, "OFFLINE");
  EXPECT_EQ(lobby.RTSPURL, "10.0.0.22/sub?user=lob&password=by");
  EXPECT_EQ(lobby.IPAddress, "10.0.0.22");
  EXPECT_EQ(lobby.Username, "lob");

  AccessControlDevice cam{.Name = "Dock", .ChannelNo = 5, .RTSPURL = "rtsp://10.0.0.23/live"};
  cam.Username = "u";
  ASSERT_TRUE(a->AddDevice(cam).ok());
  ASSERT_TRUE(a->DeleteDevice("1").ok());
  auto videos = sim_.Videos();
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[1].videoNo, 5);
  EXPECT_EQ(videos[1].username, "u");
  EXPECT_FALSE(a->DeleteDevice("99").ok());

  // Other answer shapes: a bare list under "list"; nothing usable is an empty list.
  sim_.FailPath("GET", "/v1/MEGBOX/videos", 200, R"({"list":[{"videoNo":9,"videoName":"Alt","url":"10.0.0.30"}]})");
  auto alt = a->GetDevices();
  ASSERT_TRUE(alt.ok());
  ASSERT_EQ(alt.value.size(), 1u);
  EXPECT_EQ(alt.value[0].ChannelNo, 9);
  sim_.FailPath("GET", "/v1/MEGBOX/videos", 200, R"({"code":0})");
  auto none = a->GetDevices();
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  sim_.FailPath("GET", "/v1/MEGBOX/videos", 503);
  EXPECT_FALSE(a->GetDevices().ok());
}

TEST(B3RDevsim, ProgramServesTheProtocolWithGivenCredentials) {
  // Two consecutive free ports: take one and hope its neighbour is free too, a few times.
  int port = 0;
  std::unique_ptr<testing::ChildProcess> sim;
  for (int attempt = 0; attempt < 5 && !sim; ++attempt) {
    port = testing::FreePort();
    if (port >= 65535) continue;
    sim = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{testing::BuiltProgram("devsim"), "--protocol", "b3r", "--port", std::to_string(port),
                                 "--count", "2", "--username", "ops", "--password", "pw"});
    if (!sim->WaitForStderr("simulator(s) on ports", std::chrono::seconds(10))) sim.reset();
  }
  ASSERT_TRUE(sim) << "devsim did not start";
  for (int p : {port, port + 1}) {
    auto a = NewServerAdapter("b3r", fmt::format("127.0.0.1:{}", p), "ops", "pw", "s");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->Login().value_or("refused"), "authenticated");
    EXPECT_FALSE(NewB3RAdapter(fmt::format("127.0.0.1:{}", p), "ops", "nope", "s")->Login().has_value());
  }
}

}  // namespace
}  // namespace norvane
