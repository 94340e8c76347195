// MinMoe terminal pushes: the decoder over the shapes firmware sends, the event codes, and the
// endpoint's answers (empty 200, 400 for a body that does not decode, one record per access).

#include <gtest/gtest.h>

#include <any>
#include <mutex>

#include "core/text.h"
#include "ingest/minmoe_events.h"
#include "ingest/minmoe_handler.h"

namespace norvane::testing {
namespace {

// Checks the MinMoe path from raw push to forwarded record. DecodePush turns JSON, multipart or
// XML bodies into one decoded event. Classify maps the major and sub codes to a kind, method and
// result, and MapEvent builds the AccessEventSchema. MinMoeHandler chains these, forwards each
// access once per terminal and serial number, and hands other pushes to a console callback. Alert
// wraps an AccessControllerEvent object in an envelope with fixed address, MAC and offset date.
// RecordingPush collects face-recognition records under a mutex.
std::string Alert(const std::string& access, const std::string& date = "2024-05-01T08:30:00+07:00") {
  return R"({"ipAddress":"10.0.0.7","portNo":80,"protocol":"HTTP","macAddress":"a4:d5:c2:00:11:22",)"
         R"("channelID":1,"dateTime":")" + date + R"(","activePostCount":1,"eventType":"AccessControllerEvent",)"
         R"("eventState":"active","eventDescription":"Access Controller Event","AccessControllerEvent":)" + access + "}";
}

// employeeNoString and the numeric employeeNo differ, so the decoded value shows which one wins.
// currentVerifyMode lists several methods, so the mapped method can be seen to come from the codes
// instead.
const std::string kFacePass =
    R"({"deviceName":"Lobby","majorEventType":5,"subEventType":75,"name":"Ann Lee","cardNo":"",)"
    R"("employeeNoString":"3f2a9c1e7b5d4e8f9a0b1c2d3e4f5a6b","employeeNo":7,"serialNo":101,)"
    R"("currentVerifyMode":"cardOrFaceOrFp","currentEvent":true,"picturesNumber":1})";
// A short picture with fixed leading and trailing bytes, compared byte for byte after multipart
// extraction.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg" + std::string("\xFF\xD9", 2);

TEST(MinMoeDecode, ShapesTerminalsSend) {
  const std::string json_part = Alert(kFacePass);
  // The third case makes the decoder find the event part by its name when it has no type. It also
  // accepts LF line endings and spaces before the JSON, and no closing boundary is needed.
  struct Case {
    const char* name;
    std::string content_type, body;
    bool picture;
  } cases[] = {
      {"bare JSON", "application/json", json_part, false},
      {"multipart, event part by type, closing boundary", "multipart/form-data; boundary=MIME_boundary",
       "--MIME_boundary\r\nContent-Disposition: form-data; name=\"event_log\"\r\nContent-Type: application/json\r\n"
       "Content-Length: " + std::to_string(json_part.size()) + "\r\n\r\n" + json_part +
           "\r\n--MIME_boundary\r\nContent-Disposition: form-data; name=\"Picture\"; filename=\"p.jpg\"\r\n"
           "Content-Type: image/jpeg\r\n\r\n" + kJpeg + "\r\n--MIME_boundary--\r\n",
       true},
      {"picture first, event part without type, no closing boundary, LF lines", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"Picture\"\nContent-Type: image/jpeg\n\n" + kJpeg +
           "\n--b\nContent-Disposition: form-data; name=\"AccessControllerEvent\"\n\n  " + json_part + "\n",
       true},
      {"XML", "application/xml",
       "<?xml version=\"1.0\"?><EventNotificationAlert xmlns=\"http://www.isapi.org/ver20/XMLSchema\">"
       "<ipAddress>10.0.0.7</ipAddress><dateTime>2024-05-01T08:30:00+07:00</dateTime>"
       "<macAddress>a4:d5:c2:00:11:22</macAddress><AccessControllerEvent><deviceName>Lobby</deviceName>"
       "<majorEventType>5</majorEventType><subEventType>75</subEventType><name>Ann Lee</name>"
       "<employeeNoString>3f2a9c1e7b5d4e8f9a0b1c2d3e4f5a6b</employeeNoString><serialNo>101</serialNo>"
       "</AccessControllerEvent></EventNotificationAlert>",
       false},
  };
  // Every shape must decode to the same event; only the multipart bodies carry the picture.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = minmoe::DecodePush(c.content_type, c.body, "");
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_TRUE(e->has_access_event);
    EXPECT_EQ(e->major, 5);
    EXPECT_EQ(e->sub, 75);
    EXPECT_EQ(e->employee_no, "3f2a9c1e7b5d4e8f9a0b1c2d3e4f5a6b");  // the string form wins over employeeNo
    EXPECT_EQ(e->name, "Ann Lee");
    EXPECT_EQ(e->serial_no, 101);
    // With an empty zone argument, the explicit +07:00 offset in the text is kept.
    EXPECT_EQ(e->date_time.ToRFC3339(), "2024-05-01T08:30:00+07:00");
    EXPECT_EQ(e->picture, c.picture ? kJpeg : "");
  }
}

TEST(MinMoeDecode, EmptyNumbersAndBrokenBodies) {
  // Older firmware: protocolType, numbers as empty or decimal text, no dateTime.
  auto odd = minmoe::DecodePush(
      "application/json",
      R"({"protocolType":"HTTP","AccessControllerEvent":{"majorEventType":"5","subEventType":"","serialNo":"",)"
      R"("currentEvent":"false","cardNo":"99"}})",
      "");
  // Numbers sent as text are read. An empty sub becomes -1 and then classifies as unknown, an
  // empty serial gives no serial, the text "false" is false, and a missing dateTime leaves the
  // zero time.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->major, 5);
  EXPECT_EQ(odd->sub, -1);
  EXPECT_FALSE(odd->serial_no);
  EXPECT_FALSE(odd->current_event);
  EXPECT_TRUE(odd->date_time.IsZero());
  EXPECT_EQ(minmoe::Classify(odd->major, odd->sub).kind, minmoe::Kind::kUnknown);

  // No AccessControllerEvent (another alert type): decodes, not an access.
  auto other = minmoe::DecodePush("application/json", R"({"eventType":"heartBeat"})", "");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_access_event);

  // Each body is refused: truncated JSON, a top-level array, blanks, mismatched XML tags,
  // multipart with only a picture part, and a multipart type with no boundary.
  for (auto [type, body] : std::initializer_list<std::pair<const char*, std::string>>{
           {"application/json", R"({"AccessControllerEvent":{"majorEv)"},
           {"application/json", "[1,2]"},
           {"application/json", "   "},
           {"application/xml", "<EventNotificationAlert><a></b>"},
           {"multipart/form-data; boundary=b", "--b\r\nContent-Type: image/jpeg\r\n\r\n" + kJpeg + "\r\n--b--\r\n"},
           {"multipart/form-data", "no boundary"},
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(minmoe::DecodePush(type, body, ""));
  }
}

TEST(MinMoeDecode, DateTimes) {
  struct Case {
    const char* text;
    const char* zone;
    const char* want;  // empty: does not parse
  } cases[] = {
      {"2024-05-01T08:30:00+07:00", "", "2024-05-01T08:30:00+07:00"},
      {"2024-05-01T01:30:00Z", "Asia/Bangkok", "2024-05-01T01:30:00Z"},
      {"2024-05-01T08:30:00+0700", "", "2024-05-01T08:30:00+07:00"},
      {"2024-05-01T08:30:00.250-03:30", "", "2024-05-01T08:30:00.25-03:30"},
      {"2024-05-01T08:30:00", "Asia/Bangkok", "2024-05-01T08:30:00+07:00"},  // terminal's local time
      {"2024-01-15 08:30:00", "Europe/Berlin", "2024-01-15T08:30:00+01:00"},
      {"2024-07-15T08:30:00", "Europe/Berlin", "2024-07-15T08:30:00+02:00"},
      {"2024-05-01T08:30:00", "", "2024-05-01T08:30:00Z"},
      {"2024-13-01T08:30:00", "", ""},
      {"2024-05-01T08:30", "", ""},
      {"2024-05-01T08:30:00+7", "", ""},
      {"yesterday", "", ""},
  };
  // The zone applies only when the text has no offset. A naive time takes that zone's offset for
  // its date, such as +01:00 in January and +02:00 in July, and is read as UTC with no zone.
  // Offsets need hours and minutes, seconds are required, a space may replace T, and fractions
  // print trimmed, so .250 becomes .25.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = minmoe::ParseDateTime(c.text, c.zone);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(t);
    } else {
      ASSERT_TRUE(t);
      EXPECT_EQ(t->ToRFC3339(), c.want);
    }
  }
}

TEST(MinMoeDecode, EventCodes) {
  using minmoe::Kind;
  struct Case {
    int major, sub;
    Kind kind;
    const char* method;
    const char* result;
  } cases[] = {
      {5, 75, Kind::kAccess, "face", "success"},     {5, 76, Kind::kAccess, "face", "fail"},
      {5, 80, Kind::kAccess, "face", "fail"},        {5, 77, Kind::kAccess, "combined", "success"},
      {5, 79, Kind::kAccess, "combined", "fail"},    {5, 60, Kind::kAccess, "combined", "success"},
      {5, 68, Kind::kAccess, "combined", "fail"},    {5, 1, Kind::kAccess, "card", "success"},
      {5, 2, Kind::kAccess, "combined", "success"},  {5, 6, Kind::kAccess, "card", "fail"},
      {5, 9, Kind::kAccess, "card", "fail"},         {5, 38, Kind::kAccess, "fingerprint", "success"},
      {5, 49, Kind::kAccess, "fingerprint", "fail"}, {5, 101, Kind::kAccess, "pin", "success"},
      {5, 152, Kind::kAccess, "pin", "fail"},        {5, 153, Kind::kAccess, "combined", "success"},
      {5, 181, Kind::kAccess, "pin", "success"},     {5, 113, Kind::kAccess, "", "fail"},
      {5, 21, Kind::kDoor, "", ""},                  {5, 28, Kind::kDoor, "", ""},
      {2, 1024, Kind::kException, "", ""},           {3, 112, Kind::kOperation, "", ""},
      {5, 999, Kind::kUnknown, "", ""},              {1, 75, Kind::kUnknown, "", ""},
  };
  // Under major 5 the sub code picks method and result. Sub 113 is an access with fail but no
  // method, and 21 and 28 are door events. Majors 2 and 3 give exception and operation, while 999
  // under 5 and anything under major 1 are unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.sub));
    auto got = minmoe::Classify(c.major, c.sub);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.result, c.result);
  }
}

TEST(MinMoeDecode, MapsToTheAccessEvent) {
  auto e = minmoe::DecodePush("application/json", Alert(kFacePass), "");
  ASSERT_TRUE(e);
  // A bare JSON push has no picture, so one is set by hand to check that it reaches
  // CaptureImageBytes.
  e->picture = kJpeg;
  auto r = minmoe::MapEvent(*e, minmoe::Classify(5, 75), "mm-1");
  // The 32-hex employee number is split 8-4-4-4-12 into a UUID-shaped ID, while Code keeps the raw
  // text.
  EXPECT_EQ(r.PersonInformation.ID, "3f2a9c1e-7b5d-4e8f-9a0b-1c2d3e4f5a6b");
  EXPECT_EQ(r.PersonInformation.Code, "3f2a9c1e7b5d4e8f9a0b1c2d3e4f5a6b");
  // The name is split at the space into first and last.
  EXPECT_EQ(r.PersonInformation.FirstName, "Ann");
  EXPECT_EQ(r.PersonInformation.LastName, "Lee");
  EXPECT_EQ(r.AccessMethod, "face");  // not currentVerifyMode
  EXPECT_EQ(r.Result, "success");
  EXPECT_EQ(r.DeviceInformation.ID, "mm-1");
  EXPECT_EQ(r.DeviceInformation.MACAddress, "a4:d5:c2:00:11:22");
  EXPECT_EQ(r.RecordTime.ToRFC3339(), "2024-05-01T08:30:00+07:00");
  EXPECT_EQ(r.CaptureImageBytes.data, kJpeg);
  EXPECT_EQ(minmoe::PersonIdFromEmployeeNo("E-1007"), "E-1007");  // not enrolled by us: as it is
}

class RecordingPush : public PushDataService {
 public:
  std::string PushDataToDestination(std::any data, std::string_view kind) override {
    std::lock_guard lock(mu);
    // any_cast throws if a face-recognition payload is not an AccessEventSchema, failing the test.
    // Other kinds are ignored, and every call reports completion.
    if (kind == "face-recognition") records.push_back(std::any_cast<AccessEventSchema>(data));
    return std::string(kProcessingComplete);
  }
  std::mutex mu;
  std::vector<AccessEventSchema> records;
};

web::WebRequest Post(const std::string& body, const std::string& type = "application/json") {
  web::WebRequest r;
  r.method = "POST";
  r.path = "/third-party/hikvision/minmoe/face-recognition/mm-1";
  // The id parameter is the terminal id. It becomes the record's device id and is part of the
  // duplicate key.
  r.params["id"] = "mm-1";
  r.headers = {{"Content-Type", type}};
  r.body = body;
  return r;
}

std::string Access(int major, int sub, int serial, bool current = true) {
  // Doubled braces are literal JSON braces for fmt. Employee and name are fixed, so only the
  // codes, serial and currentEvent vary.
  return Alert(fmt::format(R"({{"majorEventType":{},"subEventType":{},"serialNo":{},"currentEvent":{},)"
                           R"("employeeNoString":"E1","name":"Bo"}})",
                           major, sub, serial, current ? "true" : "false"));
}

TEST(MinMoeEndpoint, ForwardsAccessesOnceAndAnswersEmpty) {
  auto push = std::make_shared<RecordingPush>();
  int kept = 0;
  // The callback counts pushes handed to the console instead of being forwarded.
  MinMoeHandler handler(push, [&](const web::WebRequest&) { ++kept; });

  // A face pass arrives as three pushes: the pass, the door unlocking and locking.
  for (auto [sub, serial] : {std::pair{75, 1}, {21, 2}, {22, 3}}) {
    auto resp = handler.AccessEvent(Post(Access(5, sub, serial)));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(resp.body.empty());
  }
  EXPECT_EQ(handler.AccessEvent(Post(Access(2, 1024, 4))).status, 200);  // power-on
  EXPECT_EQ(handler.AccessEvent(Post(Access(5, 75, 1))).status, 200);    // re-sent: forwarded once
  EXPECT_EQ(handler.AccessEvent(Post(Access(5, 76, 5, false))).status, 200);  // buffered
  auto bad = handler.AccessEvent(Post(R"({"AccessControllerEvent":)"));
  EXPECT_EQ(bad.status, 400);

  // Forwarded in arrival order: sub 75 with serial 1 succeeds, and sub 76 with serial 5, sent with
  // currentEvent false, fails.
  ASSERT_EQ(push->records.size(), 2u);
  EXPECT_EQ(push->records[0].Result, "success");
  EXPECT_EQ(push->records[1].Result, "fail");
  // The buffered event keeps the terminal's own time from the Alert default, not the time of
  // receipt.
  EXPECT_EQ(push->records[1].RecordTime.ToRFC3339(), "2024-05-01T08:30:00+07:00");
  auto counts = handler.GetCounts();
  EXPECT_EQ(counts.forwarded, 2u);
  EXPECT_EQ(counts.not_access, 3u);
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.undecodable, 1u);
  EXPECT_EQ(kept, 4);  // the three not forwarded and the undecodable one reach the console

  // The same serial number from another terminal is its own event.
  auto other = Post(Access(5, 75, 1));
  other.params["id"] = "mm-2";
  // Same serial 1 but terminal mm-2, so it is not a duplicate and becomes a third record.
  handler.AccessEvent(other);
  EXPECT_EQ(push->records.size(), 3u);
}

}  // namespace
}  // namespace norvane::testing
