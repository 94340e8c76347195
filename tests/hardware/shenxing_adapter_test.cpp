// The ShenXing terminal adapter: the person body, reading persons back, and every
// operation against the terminal simulator, failures included.

#include "hardware/device/shenxing_adapter.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

#include "core/crypto.h"
#include "core/json.h"
#include "devsim/shenxing_sim.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using nlohmann::json;
using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// Four leading bytes given with an explicit length, then text. Tests compare Base64Encode of this
// exact string with what the terminal stored.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "face-bytes";

Person MakePerson(std::string id, std::string first, std::string last, std::string type = "PERMANENT") {
  Person p;
  p.ID = std::move(id);
  p.FirstName = std::move(first);
  p.LastName = std::move(last);
  p.PersonType = std::move(type);
  // The person code is derived from the ID, so each test's expected code follows it.
  p.PersonCode = "P-" + p.ID;
  return p;
}

TEST(ShenXingBody, KeysOrderAndValues) {
  ScopedEnv zone("LOCATION_TIME_ZONE", nullptr);  // Asia/Bangkok
  AccessControlDevice dev;
  dev.Model = "MEGEYE_W5K";

  Person staff = MakePerson("a1b2-c3", "John", "Smith");
  staff.AccessCardNumbers = {"1001", "1002"};
  auto body = ConvertPersonDataToShenXing(staff, dev);
  ASSERT_TRUE(body) << body.error().message();
  // The dump fixes both key order and values: PERMANENT maps to staff, the ID keeps its hyphens,
  // only the first card is sent and group_list is ["1"].
  EXPECT_EQ(DumpJson(*body),
            R"({"recognition_type":"staff","id":"a1b2-c3","card_number":"1001","is_admin":false,)"
            R"("person_name":"John Smith","person_code":"P-a1b2-c3","group_list":["1"]})");

  // A temporary person is a visitor with both visit times, even without validity of its own.
  Person visitor = MakePerson("v1", "Ann", "", "temporary");
  body = ConvertPersonDataToShenXing(visitor, dev);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["recognition_type"], "visitor");
  EXPECT_EQ((*body)["person_name"], "Ann ");  // no last name: trailing blank kept
  EXPECT_EQ((*body)["card_number"], "");
  // With no validity of its own, a visitor gets fixed default visit times at +07:00.
  EXPECT_EQ((*body)["visit_begin_time"], "2026-01-01T00:00:00+07:00");
  EXPECT_EQ((*body)["visit_end_time"], "2030-01-01T00:00:00+07:00");

  // The person's own validity is sent where set, in the configured zone.
  Person bounded = MakePerson("b1", "Bo", "Li");
  bounded.ActiveAt = *Time::ParseRFC3339("2025-03-01T02:00:00Z");
  body = ConvertPersonDataToShenXing(bounded, dev);
  ASSERT_TRUE(body);
  // 02:00Z plus 7 hours gives 09:00 at +07:00. A non-temporary person without ExpireAt gets no end
  // time.
  EXPECT_EQ((*body)["visit_begin_time"], "2025-03-01T09:00:00+07:00");
  EXPECT_FALSE(body->contains("visit_end_time"));
  visitor.ExpireAt = *Time::ParseRFC3339("2026-06-30T23:59:59+07:00");
  body = ConvertPersonDataToShenXing(visitor, dev);
  // The default begin stays while ExpireAt replaces the end; a time already at +07:00 passes
  // through unchanged.
  EXPECT_EQ((*body)["visit_begin_time"], "2026-01-01T00:00:00+07:00");
  EXPECT_EQ((*body)["visit_end_time"], "2026-06-30T23:59:59+07:00");

  dev.Model = "megeye_w5k_e88";
  body = ConvertPersonDataToShenXing(staff, dev);
  ASSERT_TRUE(body);
  ASSERT_TRUE(body->contains("group_list"));
  // For this model the key is still sent, but as null instead of ["1"].
  EXPECT_TRUE((*body)["group_list"].is_null());
}

TEST(ShenXingBody, ItemsReadBackAsPersons) {
  // The name is split at its first space, so the remaining words form the last name. The card
  // becomes a one-element list, and Group takes the first listed group.
  Person p = ShenXingItemToPerson("id1", "John Paul Smith", "C1", "visitor", "77", {"3", "4"});
  EXPECT_EQ(p.FirstName, "John");
  EXPECT_EQ(p.LastName, "Paul Smith");
  EXPECT_EQ(p.FullName, "John Paul Smith");
  EXPECT_EQ(p.PersonType, "visitor");
  EXPECT_EQ(p.AccessCardNumbers, std::vector<std::string>{"77"});
  EXPECT_EQ(p.Group, "3");

  // A one-word name is all first name, and empty card and group inputs give an empty list and an
  // empty Group.
  Person single = ShenXingItemToPerson("id2", "Madonna", "", "staff", "", {});
  EXPECT_EQ(single.FirstName, "Madonna");
  EXPECT_EQ(single.LastName, "");
  EXPECT_TRUE(single.AccessCardNumbers.empty());
  EXPECT_EQ(single.Group, "");
}

// Members are built in declaration order, so the adapter holds the shared device before the
// constructor body fills it. The adapter reads the device's fields at call time, which is why
// later edits to device change where it connects.
class ShenXingTest : public ::testing::Test {
 protected:
  ShenXingTest() {
    device->ID = "dev-sx-1";
    device->Model = "MEGEYE_W5K";
    device->IPAddress = sim.Address();
    device->Username = "admin";
    device->Password = "admin";
    sim.SetImage("face.jpg", kJpeg);
  }
  std::vector<devsim::ShenXingRequestLog> RequestsTo(const std::string& prefix) {
    std::vector<devsim::ShenXingRequestLog> out;
    // rfind(prefix, 0) == 0 is a starts-with test on the request target.
    for (auto& r : sim.Requests())
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

  TempDir dir;
  ScopedChdir cd{dir.path()};  // config.json of the push address
  devsim::ShenXingSim sim;
  DevicePtr device = std::make_shared<AccessControlDevice>();
  ShenXingAdapterImpl adapter{device};
};

TEST_F(ShenXingTest, LoginSendsDigestAndKeepsTheSessionCookie) {
  // The stale token must be replaced by the session from this login.
  device->Token = "stale";
  sim.SetChallenge("c0ffee", "5a1t");
  ShenXingAdapterImpl a(device);
  auto session = a.Login();
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(*session, a.token());
  EXPECT_NE(*session, "stale");

  auto reqs = sim.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The challenge is a GET with the user name in the query, no cookie and no body.
  EXPECT_EQ(reqs[0].target, "/api/auth/login/challenge?username=admin");
  EXPECT_EQ(reqs[0].cookie, "");
  EXPECT_EQ(reqs[0].content_type, "");
  EXPECT_EQ(reqs[1].target, "/api/auth/login?type=web");
  EXPECT_EQ(reqs[1].cookie, "");
  EXPECT_EQ(reqs[1].content_type, "application/json");
  auto login = json::parse(reqs[1].body);
  EXPECT_EQ(login["username"], "admin");
  // SHA-256 of password, salt and challenge; computed outside the project:
  // printf 'admin5a1tc0ffee' | openssl dgst -sha256
  EXPECT_EQ(login["password"], "7d128bf8ac7246e923be352fbfb2067543cbe95b1eafa69efbc24aa59d4048d1");

  ASSERT_TRUE(a.GetDeviceInfo());
  // Later calls present the session as a sessionID cookie.
  EXPECT_EQ(sim.Requests().back().cookie, "sessionID=" + *session);
  ASSERT_TRUE(a.Logout());
  // Logout clears the stored token and sends no body.
  EXPECT_EQ(a.token(), "");
  EXPECT_EQ(sim.Requests().back().target, "/api/auth/logout");
  EXPECT_EQ(sim.Requests().back().content_type, "");
}

// The simulator refuses what a terminal would, so a misspelt or mistyped field in the
// adapter's bodies fails the tests above instead of passing unnoticed.
TEST_F(ShenXingTest, SimulatorRefusesBodiesATerminalWouldRefuse) {
  auto session = adapter.Login();
  ASSERT_TRUE(session) << session.error().message();
  // A raw client bypasses the adapter so that malformed bodies reach the simulator unchanged.
  httplib::Client http(sim.BaseAddress());
  const httplib::Headers cookie = {{"Cookie", "sessionID=" + *session}};
  const std::string person =
      R"({"recognition_type":"staff","id":"p1","card_number":"","is_admin":false,"person_name":"A B",)"
      R"("person_code":"c","group_list":["1"]})";
  struct Case {
    std::string path, body, content_type;
    int status;
  } cases[] = {
      {"/api/persons/item", person, "application/json", 200},
      {"/api/persons/item", person, "text/plain", 415},
      {"/api/persons/item", R"({"recognition_type":"staff","id":"p2","card_number":"","is_admin":false,)"
                            R"("person_name":"A","person_code":"c","group_lst":["1"]})", "application/json", 400},
      {"/api/persons/item", R"({"recognition_type":"staff","id":"p3","card_number":"","is_admin":"no",)"
                            R"("person_name":"A","person_code":"c","group_list":null})", "application/json", 400},
      {"/api/persons/query", R"({"limit":"10","offset":0,"sort":"asc"})", "application/json", 400},
      {"/api/auth/login", R"({"password":"x","session_id":"y","username":"admin"})", "application/json", 400},
  };
  for (const auto& c : cases) {
    auto res = http.Post(c.path, cookie, c.body, c.content_type);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body << ": " << res->body;
  }
}

TEST_F(ShenXingTest, LoginFailures) {
  struct Case {
    const char *method, *path;
    devsim::ShenXingFault fault;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/api/auth/login/challenge", {500, "oops"}, "challenge step failed: challenge api returned status: 500, response: oops"},
      {"GET", "/api/auth/login/challenge", {200, "{\"session_id\":"}, "challenge step failed: failed to decode challenge response: "},
      {"GET", "/api/auth/login/challenge", {200, R"({"session_id":"","challenge":"c","salt":"s"})"},
       "challenge step failed: challenge api returned empty session_id"},
      {"POST", "/api/auth/login", {200, "not json"}, "failed to decode login response: "},
  };
  // Each case starts clean and installs a working challenge, so only the case's own fault fails.
  // That fault may replace the challenge answer itself.
  for (const auto& c : cases) {
    sim.ClearFaults();
    sim.SetFault("GET", "/api/auth/login/challenge", {200, R"({"session_id":"s1","challenge":"c","salt":"x"})"});
    sim.SetFault(c.method, c.path, c.fault);
    ShenXingAdapterImpl a(device);
    auto r = a.Login();
    ASSERT_FALSE(r) << c.want;
    // The message is compared as a prefix because decode errors append the parser's own text.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  sim.ClearFaults();

  device->Password = "wrong";
  ShenXingAdapterImpl wrong(device);
  auto r = wrong.Login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "login request failed, status: 401");
  // A failed login leaves no session to close.
  auto out = wrong.Logout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "cannot log out: token (sessionID) is empty");

  // A free port holds no listener, so the challenge request is refused at connect.
  device->IPAddress = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto gone = ShenXingAdapterImpl(device).Login();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("challenge step failed: failed to send challenge request: Get \""))
      << gone.error().message();
  EXPECT_TRUE(gone.error().Contains("connection refused"));
}

TEST_F(ShenXingTest, PersonLifecycle) {
  ASSERT_TRUE(adapter.Login());
  Person p = MakePerson("9f8e7d6c-0000-4000-8000-000000000001", "John", "Paul Smith");
  p.AccessCardNumbers = {"555"};
  p.FaceImagePath = sim.ImageURL("face.jpg");

  auto created = adapter.CreatePerson(p);
  ASSERT_TRUE(created) << created.error->message();
  EXPECT_NE(created.raw.find("success"), std::string::npos);
  // The simulator stores one face entry at index 0 holding the base64 of the fetched bytes.
  auto stored = sim.Persons().at(p.ID);  // hyphens kept
  EXPECT_EQ(stored["face_list"], json::parse(R"([{"idx":0,"data":")" + Base64Encode(kJpeg) + R"("}])"));

  auto got = adapter.GetPersonByID(p.ID);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got.value.has_value());  // the raw body is the result
  EXPECT_NE(got.raw.find("John Paul Smith"), std::string::npos);

  p.FirstName = "Johnny";
  // With no face path, the update sends the record alone.
  p.FaceImagePath.clear();
  ASSERT_TRUE(adapter.UpdatePerson(p));
  EXPECT_EQ(sim.Persons().at(p.ID)["person_name"], "Johnny Paul Smith");
  // Updates use PUT on the per-person item path.
  EXPECT_EQ(RequestsTo("/api/persons/item/").back().method, "PUT");

  // Creating an ID the terminal already holds is refused with 409.
  auto dup = adapter.CreatePerson(p);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error->message(), "shenxing api returned status: 409");
  EXPECT_NE(dup.raw.find("already exists"), std::string::npos);  // the terminal's words travel with the error

  ASSERT_TRUE(adapter.DeletePerson(p.ID));
  EXPECT_EQ(sim.PersonCount(), 0u);
  auto again = adapter.DeletePerson(p.ID);
  ASSERT_FALSE(again);
  // A second delete of the same ID gets 404 from the terminal.
  EXPECT_EQ(again.error->message(), "shenxing api returned status: 404");
  auto missing = adapter.GetPersonByID(p.ID);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error->message(), "get person by id failed, status: 404");
  EXPECT_FALSE(missing.raw.empty());
}

TEST_F(ShenXingTest, FaceThatCannotBeFetchedSendsNothing) {
  ASSERT_TRUE(adapter.Login());
  // Requests are cleared after login, so any logged request would have come from the failing
  // calls.
  sim.ClearRequests();
  Person p = MakePerson("p1", "A", "B");
  p.FaceImagePath = sim.ImageURL("missing.jpg");
  // Both operations are run through pointers to member functions and must fail the same way.
  for (auto op : {&ShenXingAdapterImpl::CreatePerson, &ShenXingAdapterImpl::UpdatePerson}) {
    auto r = (adapter.*op)(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error->message(),
              "failed to convert person data to shenxing: failed to convert image URL to base64: "
              "failed to get bytes from URL: failed to fetch: status code 404");
  }
  // The conversion fails on the image fetch before anything is sent to the terminal's API.
  EXPECT_TRUE(RequestsTo("/api/").empty());
  EXPECT_EQ(sim.PersonCount(), 0u);
}

TEST_F(ShenXingTest, ListingPagesAndReadingEverything) {
  ASSERT_TRUE(adapter.Login());
  sim.AddPersons(250);

  // A limit of 0 becomes 100 and a negative offset becomes 0, as the logged query shows.
  auto page = adapter.GetPersonList(0, -5);
  ASSERT_TRUE(page);
  EXPECT_EQ(json::parse(RequestsTo("/api/persons/query").back().body), json::parse(R"({"limit":100,"offset":0,"sort":"asc"})"));
  EXPECT_EQ(page.value.total, 250);
  ASSERT_EQ(page.value.persons.size(), 100u);
  EXPECT_EQ(page.value.persons[0].ID, "sim-00001");
  EXPECT_EQ(page.value.persons[0].FirstName, "Sim");
  EXPECT_EQ(page.value.persons[0].Group, "1");

  page = adapter.GetPersonList(30, 240);
  ASSERT_TRUE(page);
  // Offset 240 of 250 leaves only 10 persons, although 30 were asked for.
  ASSERT_EQ(page.value.persons.size(), 10u);
  EXPECT_EQ(page.value.persons[0].ID, "sim-00241");

  sim.ClearRequests();
  auto all = adapter.GetAllPersons(0);
  ASSERT_TRUE(all) << all.error->message();
  ASSERT_EQ(all.value.size(), 250u);
  EXPECT_EQ(all.value.back().ID, "sim-00250");
  // Pages of 100 take three queries for 250 persons: 100, 100 and 50.
  EXPECT_EQ(RequestsTo("/api/persons/query").size(), 3u);

  // A page failing midway keeps what was read before it.
  sim.SetFault("POST", "/api/persons/query", {500, "busy", false, /*pass=*/2});
  auto failed = adapter.GetAllPersons(100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error->message(), "failed fetching persons at offset 200: shenxing api returned status 500: busy");
  EXPECT_EQ(failed.value.size(), 200u);
  // raw carries the failing page's body.
  EXPECT_EQ(failed.raw, "busy");
}

TEST_F(ShenXingTest, BulkDelete) {
  ASSERT_TRUE(adapter.Login());
  sim.AddPersons(3);
  sim.ClearRequests();

  auto empty = adapter.BulkDeletePerson({});
  ASSERT_TRUE(empty);
  // An empty list succeeds without any request.
  EXPECT_EQ(empty.raw, "success (empty list)");
  EXPECT_TRUE(sim.Requests().empty());

  // Empty IDs are dropped, and the rest go in a single DELETE body.
  auto ok = adapter.BulkDeletePerson({"sim-00001", "", "sim-00003"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value.empty());
  auto sent = RequestsTo("/api/persons/item");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"person_list":[{"id":"sim-00001"},{"id":"sim-00003"}]})"));
  EXPECT_EQ(sim.PersonCount(), 1u);

  sim.SetFault("DELETE", "/api/persons/item", {500, "locked"});
  std::vector<std::string> ids{"sim-00002", "x"};
  auto bad = adapter.BulkDeletePerson(ids);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.value, ids);  // everything counts as not deleted
  EXPECT_EQ(bad.error->message(), "bulk delete failed with status 500: locked");
}

TEST_F(ShenXingTest, ClearAllEndsOnShrinkingAndOnStubbornTerminals) {
  ASSERT_TRUE(adapter.Login());
  sim.AddPersons(250);
  auto cleared = adapter.ClearAllPersons();
  ASSERT_TRUE(cleared) << cleared.error->message();
  EXPECT_EQ(cleared.raw, "Successfully cleared 250 persons from device");
  EXPECT_EQ(sim.PersonCount(), 0u);

  // A terminal that acknowledges deletions without performing them must not hold us forever,
  // nor be reported as cleared.
  sim.AddPersons(250);
  sim.SetIgnoreDeletes(true);
  sim.ClearRequests();
  auto stuck = adapter.ClearAllPersons();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.error->message().starts_with("failed to clear persons: device still lists 250 persons"))
      << stuck.error->message();
  // The clear gives up once a pass leaves the count unchanged, after at most three queries.
  EXPECT_LE(RequestsTo("/api/persons/query").size(), 3u);

  sim.SetFault("POST", "/api/persons/query", {500, "busy"});
  auto failed = adapter.ClearAllPersons();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error->message(), "failed to query persons during clear: shenxing api returned status 500: busy");
  sim.ClearFaults();
  sim.SetFault("DELETE", "/api/persons/item", {403, "denied"});
  failed = adapter.ClearAllPersons();
  ASSERT_FALSE(failed);
  // The bulk-delete error is wrapped with the clear step's own prefix.
  EXPECT_EQ(failed.error->message(), "bulk delete error during clear: bulk delete failed with status 403: denied");
}

TEST_F(ShenXingTest, CallbackDeviceInfoClockAndFeatureCheck) {
  // With these variables unset, the defaults apply: port 4444, pool.ntp.org and the +07:00 zone.
  // The empty temp dir has no config, so the push host is 127.0.0.1.
  ScopedEnv port("API_SERVICE_PORT", nullptr), ntp("DEFAULT_NTP_SERVER", nullptr), zone("LOCATION_TIME_ZONE", nullptr);
  ASSERT_TRUE(adapter.Login());

  ASSERT_TRUE(adapter.SetCallback(SetCallbackData{}));
  EXPECT_EQ(sim.PushRegistration(),
            json::parse(R"({"server_uri":"http://127.0.0.1:4444/third-party/megvii/shenxing/face-recognition/dev-sx-1",)"
                        R"("verify_enable":false,"verify_fail_pass":false,"qrcode_trans":false})"));

  auto info = adapter.GetDeviceInfo();
  ASSERT_TRUE(info);
  ASSERT_TRUE(info.value.has_value());
  EXPECT_EQ(info.value->ID, "dev-sx-1");
  EXPECT_EQ(info.value->FirmwareVersion, "SX-1.8.2");
  EXPECT_EQ(info.value->Model, "MEGEYE_W5K");
  EXPECT_FALSE(info.value->SerialNumber.empty());
  EXPECT_FALSE(info.value->MACAddress.empty());
  // The device's IP address is left empty in the info.
  EXPECT_EQ(info.value->IPAddress, "");

  ASSERT_TRUE(adapter.SyncNTP(""));
  json t = sim.TimeSetting();
  EXPECT_EQ(t["ntp"], json::parse(R"({"mode":true,"time_zone":"GMT+07:00","server_port":123,"sync_interval":1,)"
                                  R"("server_address":"pool.ntp.org"})"));
  EXPECT_TRUE(std::regex_match(t["local_time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  // local_time is the date and time fields joined with "T".
  EXPECT_EQ(t["local_time"], t["date"].get<std::string>() + "T" + t["time"].get<std::string>());
  EXPECT_EQ(t["save_button_enable"], false);
  EXPECT_EQ(t["net_enable"], false);
  {
    ScopedEnv custom("DEFAULT_NTP_SERVER", "ntp.site.local");
    ASSERT_TRUE(adapter.SyncNTP(""));
    EXPECT_EQ(sim.TimeSetting()["ntp"]["server_address"], "ntp.site.local");
  }
  // An explicit server takes the place of DEFAULT_NTP_SERVER and the built-in default.
  ASSERT_TRUE(adapter.SyncNTP("10.0.0.1"));
  EXPECT_EQ(sim.TimeSetting()["ntp"]["server_address"], "10.0.0.1");

  auto good = adapter.CheckFaceImageQualify(Base64Encode(kJpeg));
  ASSERT_TRUE(good);
  EXPECT_NE(good.raw.find("\"qualified\":true"), std::string::npos);
  // Invalid base64 still succeeds; only the raw answer says the image failed.
  auto bad = adapter.CheckFaceImageQualify("!!");
  ASSERT_TRUE(bad);  // the terminal's verdict is in the raw answer
  EXPECT_NE(bad.raw.find("\"qualified\":false"), std::string::npos);
}

TEST_F(ShenXingTest, ClockZoneFollowsTheConfiguredZone) {
  ScopedEnv zone("LOCATION_TIME_ZONE", "America/Sao_Paulo");
  // 12:30:05Z is 09:30:05 at -03:00, on the same date.
  json body = ShenXingDeviceTimeBody(*Time::ParseRFC3339("2026-12-16T12:30:05Z"), "");
  EXPECT_EQ(body["date"], "2026-12-16");
  EXPECT_EQ(body["time"], "09:30:05");
  EXPECT_EQ(body["ntp"]["time_zone"], "GMT-03:00");
}

TEST_F(ShenXingTest, ExpiredSessionFailsWithItsStatus) {
  ASSERT_TRUE(adapter.Login());
  // Every later call gets 401. Each error keeps the wording of its own operation.
  sim.ExpireSessions();
  auto created = adapter.CreatePerson(MakePerson("p1", "A", "B"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error->message(), "shenxing api returned status: 401");
  EXPECT_NE(created.raw.find("session"), std::string::npos);
  auto page = adapter.GetPersonList(10, 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error->message().starts_with("shenxing api returned status 401: {")) << page.error->message();
  auto info = adapter.GetDeviceInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error->message().starts_with("shenxing api returned status: 401, response: ")) << info.error->message();
  auto clock = adapter.SyncNTP("");
  ASSERT_FALSE(clock);
  EXPECT_TRUE(clock.error->message().starts_with("shenxing sync ntp returned status: 401, response: "));

  sim.SetSessionTtl(std::chrono::milliseconds(1));
  ASSERT_TRUE(adapter.Login());
  // With a 1 ms session lifetime the list eventually fails, so the adapter does not renew a
  // session that timed out on the terminal.
  ASSERT_TRUE(testing::WaitUntil([&] { return !adapter.GetPersonList(1, 0); }, std::chrono::seconds(2)));
}

TEST_F(ShenXingTest, BadAnswersGiveClearErrors) {
  ASSERT_TRUE(adapter.Login());
  const std::string page = R"({"data":[{"id":"a","person_name":"A B"}],"paging":{"limit":1,"offset":0,"total":1}})";

  // Cut-off JSON fails parsing, and raw keeps the body as received.
  sim.SetFault("POST", "/api/persons/query", {200, "{\"data\": [ {\"id\": "});
  auto list = adapter.GetPersonList(1, 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error->message().starts_with("failed to parse person query response: ")) << list.error->message();
  EXPECT_EQ(list.raw, "{\"data\": [ {\"id\": ");

  // Valid JSON with data of the wrong type is also reported as a parse failure.
  sim.SetFault("POST", "/api/persons/query", {200, R"({"data":"nope","paging":{}})"});
  list = adapter.GetPersonList(1, 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error->message().starts_with("failed to parse person query response: "));

  // The third field makes the simulator cut the body short, which fails while reading rather than
  // parsing.
  sim.SetFault("POST", "/api/persons/query", {200, page, /*truncate=*/true});
  list = adapter.GetPersonList(1, 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error->message().starts_with("failed to read get person list response body: ")) << list.error->message();

  sim.SetFault("GET", "/api/devices/status", {200, "<html>"});
  auto info = adapter.GetDeviceInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error->message().starts_with("failed to parse shenxing device status response: "));
  EXPECT_EQ(info.raw, "<html>");

  sim.SetFault("GET", "/api/devices/status", {200, R"({"firmware_version":"1"})", true});
  info = adapter.GetDeviceInfo();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error->message().starts_with("failed to read device status response body: ")) << info.error->message();
}

TEST_F(ShenXingTest, UnreachableTerminal) {
  device->IPAddress = "127.0.0.1";
  // The port comes from the Port field because IPAddress has none; nothing listens there.
  device->Port = testing::FreePort();
  auto health = adapter.HealthCheck(500ms);
  EXPECT_EQ(health.status, "OFFLINE");
  EXPECT_TRUE(health.message.ends_with("connect: connection refused")) << health.message;

  struct Case {
    std::string got, want_prefix;
  };
  // Each operation's send failure has its own prefix naming the HTTP method and the request.
  const Case cases[] = {
      {adapter.GetPersonList(1, 0).error->message(), "failed to send get person list query: Post \""},
      {adapter.DeletePerson("x").error->message(), "failed to send request: Delete \""},
      {adapter.GetPersonByID("x").error->message(), "failed to send get person by id request: Get \""},
      {adapter.BulkDeletePerson({"x"}).error->message(), "failed to send bulk delete request: Delete \""},
      {adapter.GetDeviceInfo().error->message(), "failed to send get device status request: Get \""},
      {adapter.SyncNTP("").error->message(), "failed to send sync ntp request: Put \""},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.got.starts_with(c.want_prefix)) << c.got;

  device->IPAddress = sim.Address();
  // Port 0 is paired with an address that already includes the simulator's port.
  device->Port = 0;
  EXPECT_EQ(adapter.HealthCheck().status, "ONLINE");
}

}  // namespace
}  // namespace norvane
