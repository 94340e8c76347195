// Camera pushes end to end: real HTTP server -> decoder -> forwarding -> image in the S3
// server and the record on the broker.

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "ingest/camera_endpoints.h"
#include "storage/storage.h"
#include "support/mosquitto.h"
#include "ingest/s3_events_fixture.h"
#include "ingest/event_server.h"
#include "web/http_server.h"

namespace norvane {
namespace {

using testing::ConfigDir;

// The explicit length 10 keeps the embedded \x00 byte and what follows it in the string. kJpeg
// totals 2010 bytes and kPlateJpeg 510. Their different fill lets a check tell which picture was
// stored at which path.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(2000, 'j');
const std::string kPlateJpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(500, 'p');

// Builds the full forwarding chain: broker link, then AccessRecordAdapterImpl, then one
// PushDataServiceImpl shared by the Hikvision and Dahua handlers. Each route is bound to a handler
// method, and the event server is started on port, which Post then addresses on 127.0.0.1.
struct CameraGateway {
  explicit CameraGateway(MqttLinkPtr link)
      : push(std::make_shared<PushDataServiceImpl>(std::make_shared<AccessRecordAdapterImpl>(std::move(link)))) {
    auto hik = std::make_shared<HikVisionHandler>(push);
    auto dahua = std::make_shared<DahuaCameraFaceRecognitionHandler>(push);
    web::RouteHandlers h;
    // Each route lambda holds its own shared_ptr copy of the handler, so handlers stay alive as
    // long as the server's routes.
    h.hikvision_face_recognition = [hik](const web::WebRequest& r) { return hik->AccessEvent(r); };
    h.hikvision_license_plate_recognition = [hik](const web::WebRequest& r) { return hik->LicensePlateRecognition(r); };
    h.dahua_face_recognition = [dahua](const web::WebRequest& r) { return dahua->FaceRecognitionEvent(r); };
    h.dahua_face_recognition_picture = [dahua](const web::WebRequest& r) { return dahua->FaceRecognitionImageEvent(r); };
    server = testing::StartEventServer(h, port);
  }
  // A transport failure is recorded as a test failure and yields an empty HttpResponse. The
  // caller's status and body checks then fail instead of dereferencing a missing value.
  HttpResponse Post(const std::string& path, const std::string& content_type, const std::string& body) {
    auto r = client.Post("http://127.0.0.1:" + std::to_string(port) + path, body, {{"Content-Type", content_type}});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  std::shared_ptr<PushDataServiceImpl> push;
  std::unique_ptr<web::HttpServer> server;
  int port = 0;
  HttpClient client{Duration(5s)};
};

// Same conversion as in the decoder tests: each '\n' gains a preceding '\r'.
std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The event_log field is log text around a tab-indented, multi-line JSON with portNo as a string.
// The form uses bare LF lines and ends after the image bytes with no closing delimiter.
const std::string kHikFace =
    "--hik\n"
    "Content-Disposition: form-data; name=event_log\n"
    "\n"
    "2024-05-01 12:00:01 push {\n\t\"ipAddress\": \"10.0.0.7\",\n\t\"channelName\": \"Lobby\",\n"
    "\t\"dateTime\": \"2024-05-01T08:30:00+07:00\",\n\t\"portNo\": \"80\",\n"
    "\t\"alarmResult\": [{\"faces\": [{\"identify\": [{\"candidate\": [{\"reserve_field\": {\"name\": \"Ann Lee\"},"
    " \"similarity\": 87.9}]}]}]}]\n} done\n"
    "--hik\n"
    "Content-Disposition: form-data; name=\"faceImage\"; filename=\"face.jpg\"\n"
    "Content-Type: image/jpeg\n"
    "\n" + kJpeg + "\n";  // no closing delimiter

// Only header text goes through Crlf. The image bytes are appended outside it so they reach the
// server unchanged and compare equal after storage. The detection picture's "Content-Length:" has
// no space, and its value is kJpeg.size() (2010). The XML uses an ns0 prefix and a literal
// backslash-n after its declaration.
std::string LicensePlateForm(const std::string& plate) {
  return Crlf(
             "--lpr\n"
             "Content-Disposition: form-data; name=\"anpr.xml\"; filename=\"anpr.xml\"\n"
             "Content-Type: text/xml\n"
             "\n"
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\\n<ns0:EventNotificationAlert version=\"2.0\" "
             "xmlns:ns0=\"http://www.hikvision.com/ver20/XMLSchema\"><ns0:picNum> 2 </ns0:picNum><ns0:ANPR>"
             "<ns0:licensePlate>" + plate + "</ns0:licensePlate><ns0:confidenceLevel></ns0:confidenceLevel></ns0:ANPR>"
             "</ns0:EventNotificationAlert>\n"
             "--lpr\n"
             "Content-Disposition: form-data; name=\"detectionPicture\"; filename=\"detectionPicture.jpg\"\n"
             "Content-Type: image/jpeg\n"
             "Content-Length:") + std::to_string(kJpeg.size()) + "\r\n\r\n" + kJpeg +
         Crlf("\n--lpr\n"
              "Content-Disposition: form-data; name=\"licensePlatePicture\"; filename=\"licensePlatePicture_1.jpg\"\n"
              "Content-Type: image/jpeg\n"
              "\n") + kPlateJpeg + "\r\n--lpr--\r\n";
}

// The candidate's name has three words, but the checks expect personName "Ann Lee", so the middle
// word does not appear there.
const std::string kDahuaReport =
    "{\n\t\"Channel\": 0,\n\t\"Events\": [{\n\t\t\"Code\": \"FaceRecognition\",\n\t\t\"Data\": {\n"
    "\t\t\t\"RealUTC\": 1700000000,\n\t\t\t\"Face\": {\"Age\": 30, \"Sex\": \"Man\"},\n"
    "\t\t\t\"Candidates\": [{\"Similarity\": 91, \"Person\": {\"ID\": \"P7\", \"Name\": \"Ann Marie Lee\", \"Age\": 41}}]\n"
    "\t\t}\n\t}]\n}";

class CameraPush : public testing::S3EventsSuite {};

// Returns "" when the key is empty, the stored bytes when the fetch answers 200, and otherwise a
// "<missing path>" marker so a failed comparison shows which path was absent.
std::string Stored(const OrderedJson& data, const char* key) {
  std::string path = data.value(key, "");
  if (path.empty()) return "";
  auto got = DefaultHttpClient().Get(GetFullURL(path));
  return got && got->status == 200 ? got->body : "<missing " + path + ">";
}

TEST_F(CameraPush, RealWorldBodiesReachTheBrokerAndTheStore) {
  ConfigDir cfg;
  testing::MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  Settings storage(*s3_);
  // The wildcard subscription receives both the access-scan and the license-plate topics in one
  // ordered list.
  testing::TestSubscriber sub(broker.port(), "core/event/#");
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-cameras", nullptr, "", "");
  ASSERT_TRUE(client);
  CameraGateway gw(LinkTo(client));

  // An empty topic marks a refusal that must publish nothing. check receives the "data" object of
  // the published message.
  struct Case {
    const char* name;
    std::string path, content_type, body;
    int status;
    std::string answer, topic;
    std::function<void(const OrderedJson&)> check;
  };
  // Accepted cases publish one record each. The plate text arrives uppercased (ab123cd to
  // AB123CD), and neither face JSON path stores a picture. On the stream, the last picture (kJpeg)
  // wins over OLDPICTURE. Refusals answer 400 or 500 with the shown body and publish nothing.
  const std::vector<Case> cases = {
      {"hikvision face, LF lines, JSON in log text, no closing delimiter",
       "/third-party/hikvision/camera/face-recognition/cam-h", "multipart/form-data; boundary=hik", kHikFace, 200,
       R"({"message":"Successfully receive face recognition event"})", "core/event/access-scan",
       [](const OrderedJson& d) {
         EXPECT_EQ(d["accessControlDeviceId"], "cam-h");
         EXPECT_EQ(d["personName"], "Ann Lee");
         EXPECT_EQ(d["accessMethod"], "FACE");
         EXPECT_EQ(d["result"], "success");
         EXPECT_EQ(d["captureImagePath"], "");  // Hikvision faces travel without the picture
       }},
      {"hikvision plate, CRLF, prefixed XML with junk, no-space Content-Length",
       "/third-party/hikvision/camera/license-plate-recognition/cam-p", "multipart/form-data; boundary=\"lpr\"",
       LicensePlateForm("ab123cd"), 200, R"({"message":"Successfully receive license plate recognition event"})",
       "core/event/license-plate",
       [](const OrderedJson& d) {
         EXPECT_EQ(d["licensePlateText"], "AB123CD");
         EXPECT_EQ(d["accessControlDeviceId"], "cam-p");
         EXPECT_EQ(Stored(d, "captureImagePath"), kJpeg);
         EXPECT_EQ(Stored(d, "licensePlateImagePath"), kPlateJpeg);
       }},
      {"dahua JSON post, tab-indented", "/third-party/dahua/camera/face-recognition/cam-d", "application/json",
       kDahuaReport, 200, R"({"message":"Successfully receive face recognition event"})", "core/event/access-scan",
       [](const OrderedJson& d) {
         EXPECT_EQ(d["personId"], "P7");
         EXPECT_EQ(d["personName"], "Ann Lee");
         EXPECT_EQ(d["captureImagePath"], "");
       }},
      {"dahua stream with heartbeat, Code= line and two pictures",
       "/third-party/dahua/camera/face-recognition/picture/cam-s", "multipart/x-mixed-replace; boundary=myboundary",
       "--myboundary\r\nContent-Type: text/plain\r\nContent-Length:9\r\n\r\nHeartbeat\r\n"
       "--myboundary\r\nContent-Type: text/plain\r\n\r\n" + kDahuaReport +
           "\r\n--myboundary\r\nContent-Type: image/jpeg\r\n\r\nOLDPICTURE\r\n"
           "--myboundary\r\nContent-Type: text/plain\r\n\r\nCode=FaceRecognition;action=Pulse;data={}\r\n"
           "--myboundary\r\nContent-Type: image/jpeg\r\nContent-Length:" + std::to_string(kJpeg.size()) +
           "\r\n\r\n" + kJpeg + "\r\n\r\n",
       200, R"({"message":"Face recognition stream processing initiated"})", "core/event/access-scan",
       [](const OrderedJson& d) {
         EXPECT_EQ(d["accessControlDeviceId"], "cam-s");
         EXPECT_EQ(d["personName"], "Ann Lee");
         EXPECT_EQ(Stored(d, "captureImagePath"), kJpeg);
       }},
      // Refusals: nothing reaches the broker.
      {"hikvision face as plain JSON", "/third-party/hikvision/camera/face-recognition/cam-h", "application/json",
       "{}", 400, R"({"message":"Not a multipart form"})", "", nullptr},
      {"unknown plate", "/third-party/hikvision/camera/license-plate-recognition/cam-p",
       "multipart/form-data; boundary=lpr", LicensePlateForm("unknown"), 400, R"({"message":"unknown license plate"})",
       "", nullptr},
      {"dahua report without events", "/third-party/dahua/camera/face-recognition/cam-d", "application/json",
       R"({"Events":[]})", 500, R"({"message":"report holds no event"})", "", nullptr},
      {"dahua stream whose reports all fail", "/third-party/dahua/camera/face-recognition/picture/cam-s",
       "multipart/x-mixed-replace; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nHeartbeat\r\n--b--\r\n", 400,
       R"({"message":"no report part of the stream could be decoded"})", "", nullptr},
      {"dahua stream of pictures only", "/third-party/dahua/camera/face-recognition/picture/cam-s",
       "multipart/x-mixed-replace; boundary=b", "--b\r\nContent-Type: image/jpeg\r\n\r\nJPG\r\n--b--\r\n", 500,
       R"({"message":"stream holds no report"})", "", nullptr},
      {"form data on the stream endpoint", "/third-party/dahua/camera/face-recognition/picture/cam-s",
       "multipart/form-data; boundary=b", "--b--", 400,
       R"({"error":"Unsupported content type. Expected multipart/x-mixed-replace"})", "", nullptr},
      {"stream without a boundary", "/third-party/dahua/camera/face-recognition/picture/cam-s",
       "multipart/x-mixed-replace", "--b--", 400, R"({"error":"Missing boundary in Content-Type"})", "", nullptr},
  };
  // Running count of messages the broker should have delivered so far. Refusal rows check that it
  // has not grown.
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = gw.Post(c.path, c.content_type, c.body);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.answer);
    // Waiting until the push service is idle before counting means a publish still in flight from
    // this case cannot be missed or credited to the next case.
    ASSERT_TRUE(gw.push->WaitIdle(15s));
    if (c.topic.empty()) {
      EXPECT_EQ(sub.Messages().size(), expected);
      continue;
    }
    // The count is raised before waiting, so index expected - 1 is the message this case produced.
    ASSERT_TRUE(sub.WaitFor(++expected, std::chrono::seconds(15)));
    auto msg = sub.Messages()[expected - 1];
    EXPECT_EQ(msg.topic, c.topic);
    c.check(OrderedJson::parse(msg.payload)["data"]);
  }
  // Disconnect with no wait.
  client->Disconnect(0ms);
}

}  // namespace
}  // namespace norvane
