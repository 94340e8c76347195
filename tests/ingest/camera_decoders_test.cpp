// Camera payload decoders fed with bodies shaped like what real devices send.

#include <gtest/gtest.h>

#include "core/log.h"
#include "ingest/dahua_events.h"
#include "ingest/hikvision_events.h"
#include "ingest/multipart.h"

namespace norvane {
namespace {

// Inserts a '\r' before every '\n', so "a\nb" becomes "a\r\nb". This lets one fixture cover both
// LF and CRLF line endings. An existing "\r\n" is not detected and would become "\r\r\n", so
// inputs should use bare '\n'.
std::string Crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// One table row for ReadMultipartRequest. The want list is compared in order. For a file part its
// first element is checked against the filename; otherwise it is checked against the part name.
struct MultipartCase {
  const char* name;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> want;  // part name (or file name) -> body
};

// Each row is a body shape a camera may send, and every row must still read to exactly the listed
// parts.
TEST(MultipartReader, RealDeviceShapes) {
  const std::string two_parts =
      "--XyZ\n"
      "Content-Disposition: form-data; name=\"event_log\"\n"
      "\n"
      "{\"a\":1}\n"
      "--XyZ\n"
      "Content-Disposition: form-data; name=\"faceImage\"; filename=\"face.jpg\"\n"
      "Content-Type: image/jpeg\n"
      "\n"
      "JPEGDATA\n"
      "--XyZ--\n";
  // Worked cases. With Content-Length:13 the part is "AB"(2) + "\n"(1) + "--myboundC"(10) = 13
  // bytes, so a delimiter-like line inside the declared length stays in the body. A declared
  // length of 3 against "Heartbeat"(9) does not line up with a delimiter, so the reader cuts at
  // the delimiter instead. A boundary declared as "--dahua" matches the line "--dahua" without
  // adding another pair of dashes. A last part promising 500 bytes but holding 5 is dropped.
  const std::vector<MultipartCase> cases = {
      {"lf only", "multipart/form-data; boundary=XyZ", two_parts, {{"event_log", "{\"a\":1}"}, {"face.jpg", "JPEGDATA"}}},
      {"crlf", "multipart/form-data; boundary=XyZ", Crlf(two_parts), {{"event_log", "{\"a\":1}"}, {"face.jpg", "JPEGDATA"}}},
      {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", two_parts,
       {{"event_log", "{\"a\":1}"}, {"face.jpg", "JPEGDATA"}}},
      {"no closing delimiter", "multipart/form-data; boundary=XyZ",
       "--XyZ\nContent-Disposition: form-data; name=a\n\nfirst\n--XyZ\nContent-Disposition: form-data; name=b\n\nsecond\n\n",
       {{"a", "first"}, {"b", "second"}}},
      {"content-length without space, binary with delimiter-like bytes", "multipart/x-mixed-replace; boundary=myboundary",
       "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length:13\r\n\r\nAB\n--myboundC\r\n\r\n\r\n--myboundary--\r\n",
       {{"", "AB\n--myboundC"}}},
      {"wrong content-length falls back to the delimiter", "multipart/x-mixed-replace; boundary=b1",
       "--b1\nContent-Type: text/plain\nContent-Length: 3\n\nHeartbeat\n--b1--\n", {{"", "Heartbeat"}}},
      {"boundary declared with its dashes", "multipart/x-mixed-replace; boundary=--dahua",
       "--dahua\r\nContent-Type: text/plain\r\n\r\nHeartbeat\r\n--dahua\r\nContent-Type: image/jpeg\r\n\r\nIMG\r\n--dahua--\r\n",
       {{"", "Heartbeat"}, {"", "IMG"}}},
      {"header names in any case, unquoted name", "multipart/form-data; boundary=q",
       "--q\r\ncontent-disposition: FORM-DATA; NAME=picture; FileName=p.jpg\r\nCONTENT-TYPE: image/jpeg\r\n\r\nP\r\n--q--",
       {{"p.jpg", "P"}}},
      {"last part cut short by its own length is dropped", "multipart/x-mixed-replace; boundary=b",
       "--b\nContent-Type: text/plain\n\nkept\n--b\nContent-Type: image/jpeg\nContent-Length: 500\n\nshort", {{"", "kept"}}},
      {"preamble before the first delimiter", "multipart/form-data; boundary=z",
       "garbage line\n--z\nContent-Disposition: form-data; name=x\n\n1\n--z--", {{"x", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = ReadMultipartRequest(c.content_type, c.body);
    // ASSERT ends the whole test on a failed read, because the indexing below would be meaningless
    // without parts.
    ASSERT_TRUE(parts) << parts.error().message();
    // The size must match before the loop, so every (*parts)[i] stays in range.
    ASSERT_EQ(parts->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& p = (*parts)[i];
      // IsFile decides which field is compared, so file parts are identified by filename even when
      // they also carry a name.
      EXPECT_EQ(p.IsFile() ? *p.filename : p.name, c.want[i].first);
      EXPECT_EQ(p.body, c.want[i].second);
    }
  }
}

// Refused inputs: a non-multipart type, a multipart type with no boundary parameter, and a
// boundary that never appears in the body. ParseMediaType itself refuses an empty string and a
// quoted value with no closing quote.
TEST(MultipartReader, RefusesWhatIsNotMultipart) {
  EXPECT_FALSE(ReadMultipartRequest("application/json", "{}"));
  EXPECT_FALSE(ReadMultipartRequest("multipart/form-data", "--x\n\n"));
  EXPECT_FALSE(ReadMultipartRequest("multipart/form-data; boundary=abc", "no delimiter here"));
  EXPECT_FALSE(ParseMediaType(""));
  EXPECT_FALSE(ParseMediaType("multipart/x-mixed-replace; boundary=\"unterminated"));
  // Mixed-case type and parameter names come back lowercased: the type compares as lowercase and
  // the parameter is found under "boundary".
  auto mt = ParseMediaType("Multipart/X-Mixed-Replace; Boundary=abc");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/x-mixed-replace");
  EXPECT_EQ(mt->params.at("boundary"), "abc");
}

// ---- Hikvision face events ----

std::string FaceJson(const std::string& name, const std::string& similarity = "87.9") {
  // Builds one face alarm with the name placed at
  // alarmResult[0].faces[0].identify[0].candidate[0].reserve_field.name. Similarity is spliced in
  // unquoted, so "-3.7" arrives as a JSON number.
  return R"({"ipAddress":"10.0.0.7","channelName":"Lobby","dateTime":"2024-05-01T08:30:00+07:00",
    "alarmResult":[{"faces":[{"identify":[{"candidate":[{"reserve_field":{"name":")" + name +
         R"("},"similarity":)" + similarity + R"(}]}]}]}]})";
}

TEST(HikvisionFace, MappingTable) {
  // confidence is the mapped integer similarity, and has_id records whether PersonInformation.ID
  // ended up non-empty.
  struct Case {
    const char* name;
    std::string json;
    std::string result, first, last;
    int64_t confidence;
    bool has_id;
  };
  // 87.9 maps to 87 and -3.7 to -3, so the fraction is truncated toward zero rather than floored.
  // A one-word name fails the mapping yet keeps id and confidence. Without alarmResult there is no
  // candidate at all: fail, 0, no id.
  const std::vector<Case> cases = {
      {"two words", FaceJson("Ann Lee"), "success", "Ann", "Lee", 87, true},
      {"three words drop the third", FaceJson("Ann Marie Lee"), "success", "Ann", "Marie", 87, true},
      {"one word fails but keeps id and confidence", FaceJson("Ann"), "fail", "", "", 87, true},
      {"no alarm result", R"({"channelName":"Lobby"})", "fail", "", "", 0, false},
      {"negative similarity truncates toward zero", FaceJson("A B", "-3.7"), "success", "A", "B", -3, true},
      {"an unused field of another type is no obstacle",
       R"({"portNo":"eighty","activePostCount":"x","alarmResult":[{"faces":[{"identify":[{"candidate":[{"reserve_field":{"name":"A B"},"similarity":50}]}]}]}]})",
       "success", "A", "B", 50, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hikvision::FaceEvent event;
    // Decoding succeeds for every row, including the one without alarmResult, so a missing
    // candidate is reported by MapFaceEvent's Result, not by the decode.
    ASSERT_TRUE(hikvision::DecodeFaceEvent(c.json, event));
    auto r = hikvision::MapFaceEvent(event, "dev-1");
    EXPECT_EQ(r.Result, c.result);
    EXPECT_EQ(r.PersonInformation.FirstName, c.first);
    EXPECT_EQ(r.PersonInformation.LastName, c.last);
    EXPECT_EQ(r.Confidence, c.confidence);
    EXPECT_EQ(!r.PersonInformation.ID.empty(), c.has_id);
    // Every row maps to access method "face" and carries the device id given to MapFaceEvent
    // unchanged.
    EXPECT_EQ(r.AccessMethod, "face");
    EXPECT_EQ(r.DeviceInformation.ID, "dev-1");
  }
}

TEST(HikvisionFace, FormFieldsAndFaceCapture) {
  LogCapture log;
  std::vector<MultipartPart> parts(3);
  parts[0].name = "event_log";
  // The event JSON sits inside log text with leading and trailing spaces, so the form reader has
  // to locate the object within the field rather than parse the whole body.
  parts[0].body = "  2024-05-01 INFO push: " + FaceJson("Ann Lee") + " (end)  ";
  parts[1].name = "faceCapture";
  // faceCapture is decoded after event_log and over the same event. Its channelName replaces
  // "Lobby", while the candidate and dateTime from event_log survive.
  parts[1].body = R"({"channelName":"Gate 2"})";
  parts[2].name = "faceImage";
  // Setting filename makes this a file part, which is only logged as received.
  parts[2].filename = "f.jpg";
  auto event = hikvision::FaceEventFromForm(parts);
  EXPECT_EQ(event.channel_name, "Gate 2");  // faceCapture decodes over the first field
  EXPECT_EQ(event.candidate_name, "Ann Lee");
  // The +07:00 offset from dateTime survives the RFC3339 round trip; it is not converted to UTC.
  EXPECT_EQ(event.date_time.ToRFC3339(), "2024-05-01T08:30:00+07:00");
  EXPECT_TRUE(log.Has("Successfully parsed JSON from Key: event_log"));
  EXPECT_TRUE(log.Has("Received file: f.jpg"));

  // A camera that sends the event only as faceCapture, wrapped in log text: the search
  // finds it like any other field (its own untrimmed decode then fails and keeps it).
  LogCapture log_only;
  // The form holds only faceCapture with text before the JSON, so the same search that handles
  // event_log must find the object here.
  std::vector<MultipartPart> only(1);
  only[0].name = "faceCapture";
  only[0].body = "capture: " + FaceJson("Bo Chan");
  auto captured = hikvision::FaceEventFromForm(only);
  EXPECT_EQ(captured.candidate_name, "Bo Chan");
  EXPECT_EQ(hikvision::MapFaceEvent(captured, "d").Result, "success");
  EXPECT_TRUE(log_only.Has("Successfully parsed JSON from Key: faceCapture"));

  // A form with no JSON anywhere yields an event without a candidate. It logs both the failed
  // search and the separate missing faceCapture lookup.
  LogCapture log2;
  std::vector<MultipartPart> none(1);
  none[0].name = "heartbeat";
  none[0].body = "Heartbeat";
  auto empty = hikvision::FaceEventFromForm(none);
  EXPECT_FALSE(empty.has_candidate);
  EXPECT_TRUE(log2.Has("Could not find any valid JSON field in multipart form"));
  EXPECT_TRUE(log2.Has("Key 'faceCapture' not found in form fields"));
}

// ---- Hikvision licence plates ----

TEST(HikvisionPlate, XmlShapes) {
  // Shared alert body: picNum is padded with spaces, confidenceLevel is empty, and two pictureInfo
  // entries appear with the detection picture second. None of these may make the decode fail.
  const std::string inner =
      "<ipAddress>10.0.0.9</ipAddress><picNum> 2 </picNum>"
      "<ANPR><licensePlate>ab123cd</licensePlate><confidenceLevel></confidenceLevel>"
      "<pictureInfoList><pictureInfo><fileName>plate.jpg</fileName><type>licensePlatePicture</type></pictureInfo>"
      "<pictureInfo><fileName>car.jpg</fileName><type>detectionPicture</type></pictureInfo></pictureInfoList></ANPR>";
  struct Case {
    const char* name;
    std::string xml;
  };
  // The same alert under a default namespace, under an "hk:" prefix, and after a UTF-8 BOM. The
  // last case also has a literal two-character "\n" between the declaration and the root, plus an
  // unknown nested element.
  const std::vector<Case> cases = {
      {"default namespace",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<EventNotificationAlert version=\"2.0\" "
       "xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">" + inner + "</EventNotificationAlert>"},
      {"prefixed", "<hk:EventNotificationAlert xmlns:hk=\"urn:x\">" + inner + "</hk:EventNotificationAlert>"},
      {"bom and literal backslash-n junk", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\\n<EventNotificationAlert>" + inner +
                                               "<unknownThing><x/></unknownThing></EventNotificationAlert>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alert = hikvision::DecodeLicensePlateXml(c.xml);
    ASSERT_TRUE(alert) << alert.error().message();
    EXPECT_EQ(alert->license_plate, "ab123cd");
    // Pictures keep document order, so index 1 is the second pictureInfo, car.jpg.
    ASSERT_EQ(alert->pictures.size(), 2u);
    EXPECT_EQ(alert->pictures[1].file_name, "car.jpg");
  }
  // Refused: text that is not XML, a root other than EventNotificationAlert, and an alert that is
  // never closed.
  EXPECT_FALSE(hikvision::DecodeLicensePlateXml("not xml at all"));
  EXPECT_FALSE(hikvision::DecodeLicensePlateXml("<Other/>"));
  EXPECT_FALSE(hikvision::DecodeLicensePlateXml("<EventNotificationAlert><ANPR>"));
}

TEST(HikvisionPlate, PictureChoice) {
  // With no picture list, choice goes by file name. The scene is detectionPicture.jpg, not the
  // pedestrian picture, and the plate is licensePlatePicture_1.jpg.
  std::map<std::string, std::string> files = {{"pedestrianDetectionPicture.jpg", "PED"},
                                              {"detectionPicture.jpg", "DET"},
                                              {"licensePlatePicture_1.jpg", "PLATE"}};
  auto exact = hikvision::PickLicensePlateImages(files, {});
  EXPECT_EQ(exact.scene, "DET");
  EXPECT_EQ(exact.plate, "PLATE");

  LogCapture log;
  // Here the file names carry no hint, so the listed types decide. b.jpg is the
  // licensePlatePicture. missing.jpg is listed as detectionPicture but absent from the files, so
  // the scene falls to a.jpg, the vehiclePicture.
  std::map<std::string, std::string> odd = {{"a.jpg", "A"}, {"b.jpg", "B"}};
  auto listed = hikvision::PickLicensePlateImages(
      odd, {{"b.jpg", "licensePlatePicture"}, {"a.jpg", "vehiclePicture"}, {"missing.jpg", "detectionPicture"}});
  EXPECT_EQ(listed.plate, "B");
  EXPECT_EQ(listed.scene, "A");
  EXPECT_TRUE(log.Has("Plate image taken from listed picture b.jpg"));
}

// ---- Dahua ----

std::string DahuaReport(const std::string& name) {
  // PicID is a string where a list might be expected, and the report must still decode. The
  // detected Face (30, Man) and the candidate Person (41, Woman) differ, so the mapping shows
  // which one each field comes from.
  return R"({"Channel":0,"PicID":"not-a-list","Events":[{"Action":"Pulse","Code":"FaceRecognition","Data":{
    "RealUTC":1700000000,"Face":{"Age":30,"Sex":"Man"},
    "Candidates":[{"Similarity":91,"Person":{"Age":41,"Sex":"Woman","ID":"P7","Name":")" +
         name + R"("}}]}}]})";
}

TEST(DahuaReport, MappingTable) {
  struct Case {
    const char* name;
    std::string person_name;
    dahua::Endpoint endpoint;
    std::string first, middle, last;
  };
  // Name splitting. Two words give first and last, three give first, middle and last, and four
  // keep only the first. A single word is dropped on the JSON endpoint but kept as the first name
  // on the stream endpoint.
  const std::vector<Case> cases = {
      {"two words", "Ann Lee", dahua::Endpoint::kJson, "Ann", "", "Lee"},
      {"three words", "Ann Marie Lee", dahua::Endpoint::kJson, "Ann", "Marie", "Lee"},
      {"four words keep the first", "A B C D", dahua::Endpoint::kJson, "A", "", ""},
      {"one word, json endpoint", "Ann", dahua::Endpoint::kJson, "", "", ""},
      {"one word, stream endpoint", "Ann", dahua::Endpoint::kStream, "Ann", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = DahuaReport(c.person_name);
    auto report = dahua::DecodeFaceReport(json);
    ASSERT_TRUE(report) << report.error().message();
    auto r = dahua::MapFaceReport(*report, "cam-1", c.endpoint, "PIC");
    EXPECT_EQ(r.PersonInformation.FirstName, c.first);
    EXPECT_EQ(r.PersonInformation.MiddleName, c.middle);
    EXPECT_EQ(r.PersonInformation.LastName, c.last);
    EXPECT_EQ(r.Confidence, 91);
    EXPECT_EQ(r.PersonInformation.ID, "P7");
    EXPECT_EQ(r.PersonInformation.Gender, "Woman");
    // Age comes from the candidate Person (41) on the JSON endpoint and from the detected Face
    // (30) on the stream endpoint. Gender is "Woman" on both, so it always comes from Person.
    EXPECT_EQ(r.PersonInformation.Age, c.endpoint == dahua::Endpoint::kJson ? 41 : 30);
    EXPECT_EQ(r.RecordTime.Unix(), 1700000000);
    // The fourth argument of MapFaceReport becomes the capture image bytes unchanged.
    EXPECT_EQ(r.CaptureImageBytes.data, "PIC");
    EXPECT_EQ(r.Result, "success");
  }
}

TEST(DahuaReport, DecodeEdges) {
  // An empty Events array still decodes, with event_count 0. Events as an object, RealUTC as a
  // string and a top-level array are refused.
  auto empty = dahua::DecodeFaceReport(R"({"Events":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->event_count, 0u);
  EXPECT_FALSE(dahua::DecodeFaceReport(R"({"Events":{}})"));
  EXPECT_FALSE(dahua::DecodeFaceReport(R"({"Events":[{"Data":{"RealUTC":"soon"}}]})"));
  EXPECT_FALSE(dahua::DecodeFaceReport("[1,2]"));
  // RealUTC 0 is kept as the epoch, not treated as missing. This call leaves out the picture
  // argument.
  auto epoch = dahua::DecodeFaceReport(R"({"Events":[{"Data":{"RealUTC":0}}]})");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(dahua::MapFaceReport(*epoch, "c", dahua::Endpoint::kJson).RecordTime.Unix(), 0);
}

TEST(DahuaStream, LatestPartsWinAndJunkIsSkipped) {
  LogCapture log;
  // Six parts: heartbeat, JSON report, FIRST, a Code= text line, SECOND, and video. The three
  // text/json parts count as report parts, and the heartbeat and Code= line are the two bad ones.
  // The later picture SECOND replaces FIRST. The video part is warned about by its 1-based number,
  // 6. The missing closing delimiter ends at EOF.
  auto parts = ReadMultipartRequest(
      "multipart/x-mixed-replace; boundary=myboundary",
      "--myboundary\r\nContent-Type: text/plain\r\nContent-Length:9\r\n\r\nHeartbeat\r\n"
      "--myboundary\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" +
          DahuaReport("Ann Lee") +
          "\r\n--myboundary\r\nContent-Type: image/jpeg\r\n\r\nFIRST\r\n"
          "--myboundary\r\nContent-Type: text/plain\r\n\r\nCode=FaceRecognition;action=Pulse;data={x}\r\n"
          "--myboundary\r\nContent-Type: image/jpeg\r\n\r\nSECOND\r\n"
          "--myboundary\r\nContent-Type: video/h264\r\n\r\n...\r\n");
  ASSERT_TRUE(parts);
  auto content = dahua::ReadStream(*parts);
  ASSERT_TRUE(content.report);
  EXPECT_EQ(content.report->person_name, "Ann Lee");
  EXPECT_EQ(content.picture, "SECOND");
  EXPECT_EQ(content.report_parts, 3u);
  EXPECT_EQ(content.bad_reports, 2u);
  EXPECT_TRUE(log.Has("WARNING: Part 6 - Unknown Content-Type: video/h264"));
  EXPECT_TRUE(log.Has("INFO: End of multipart stream (EOF)."));
}

}  // namespace
}  // namespace norvane
