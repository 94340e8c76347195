// Terminal pushes end to end: endpoint -> forwarding pool -> image storage -> the core, by
// MQTT (real mosquitto, s3rver) or by signed POST (the fake core).

#include <condition_variable>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "core/crypto.h"
#include "core/log.h"
#include "devsim/core_sim.h"
#include "ingest/terminal_events.h"
#include "storage/storage.h"
#include "support/mosquitto.h"
#include "ingest/s3_events_fixture.h"
#include "ingest/event_server.h"
#include "web/http_server.h"

namespace norvane {
namespace {

using testing::ConfigDir;
using testing::ScopedEnv;

// Drives terminal pushes through the real event endpoints and checks what reaches the core.
// EventGateway builds an access-record adapter over an optional MQTT link, wraps it in a
// PushDataServiceImpl, attaches the Shenxing and UfaceX handlers to that one service and serves
// them on a loopback port. Forwarding runs after the endpoint has answered, so tests wait on the
// core simulator, on WaitIdle or on an MQTT subscriber before they check results. HeldAdapter
// blocks workers so the queue bounds can be filled one step at a time. kPhoto is a fixed 10-byte
// header plus 3000 filler bytes, so uploads can be compared byte for byte.
const std::string kPhoto = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(3000, 'p');

// Builds a push with pass_type 1 and a millisecond timestamp ending in 123. The photo is base64
// encoded into the body, so passing an empty string gives an empty photo field; the failure and
// queue tests use this to keep events small and free of uploads.
std::string ShenxingBody(const std::string& photo = kPhoto) {
  return R"({"person_name":"Anna Souza","person_id":"p-1","person_code":"E-1","pass_type":1,"recognition_score":97.5,
    "timestamp":1700000000123,"device_name":"Lobby","device_ip":"10.0.0.5","photo":")" +
         Base64Encode(photo) + R"("})";
}

// Lists top-level keys in the order the JSON object stores them, so comparing against a vector
// checks the field order the core receives and not only which fields are present.
std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

// Exact key order of a forwarded face access record. It is used for the signed POST body, for the
// MQTT envelope's data and for the logged undelivered record.
const std::vector<std::string> kAccessRecordKeys = {"accessControlDeviceId", "personId", "personCode", "personName",
                                                    "cardNumber", "licensePlateText", "accessMethod", "result",
                                                    "recordTime", "captureImagePath"};

// The gateway's event side: both terminal endpoints on a real server over one push service.
struct EventGateway {
  // The link is moved into the adapter. The HTTP-mode tests pass nullptr and rely on the fixture's
  // environment to send records to the core simulator instead of a broker.
  explicit EventGateway(MqttLinkPtr link, PushDataOptions options = {})
      : push(std::make_shared<PushDataServiceImpl>(std::make_shared<AccessRecordAdapterImpl>(std::move(link)), options)) {
    // Both handlers share the same push service, so both endpoints feed one queue and one set of
    // stats.
    auto sx = std::make_shared<ShenxingHandler>(push);
    auto ux = std::make_shared<UfaceXHandler>(push);
    web::RouteHandlers h;
    h.shenxing_access_event = [sx](const web::WebRequest& r) { return sx->AccessEvent(r); };
    h.ufacex_access_event = [ux](const web::WebRequest& r) { return ux->AccessEvent(r); };
    // StartEventServer picks a free port and writes it into port through the reference before it
    // starts the server, so Post can build its URL afterwards.
    server = testing::StartEventServer(h, port);
  }
  // The last segment of vendor_path is the device id; it becomes accessControlDeviceId in the
  // record, for example dev-sx for the Shenxing path.
  Result<HttpResponse> Post(const std::string& vendor_path, const std::string& body) {
    return client.Post("http://127.0.0.1:" + std::to_string(port) + vendor_path, body,
                       {{"Content-Type", "application/json"}});
  }
  std::shared_ptr<PushDataServiceImpl> push;
  std::unique_ptr<web::HttpServer> server;
  int port = 0;
  HttpClient client{Duration(5s)};
};

constexpr const char* kShenxingPath = "/third-party/megvii/shenxing/face-recognition/dev-sx";
constexpr const char* kUfacexPath = "/third-party/uniubi/ufacex/face-recognition/dev-ux";

class HttpModeForwarding : public ::testing::Test {
 protected:
  ConfigDir cfg_;
  devsim::CoreSim core_;
  // base_ must stay declared after core_, because its initialiser reads core_.BaseUrl().
  // UPLOAD_CAPTURE_IMAGE is unset so that image uploads are on by default.
  ScopedEnv base_{"CORE_API_BASE_URL", core_.BaseUrl().c_str()};
  ScopedEnv driver_{"UPLOAD_STORAGE_DRIVER", "core"}, upload_{"UPLOAD_CAPTURE_IMAGE", nullptr};
};

TEST_F(HttpModeForwarding, ShenxingPushWithPhotoIsStoredAndPostedSigned) {
  EventGateway gw(nullptr);
  auto resp = gw.Post(kShenxingPath, ShenxingBody());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"message":"Successfully receive face recognition event"})");

  // The 200 answer comes before forwarding, so wait up to ten seconds for the core to see the
  // access-scan POST before reading uploads.
  ASSERT_TRUE(core_.WaitForRequests("/api/public/access-scan", 1, std::chrono::seconds(10)));
  auto uploads = core_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The stored upload holds the decoded photo bytes, not the base64 text from the body.
  EXPECT_EQ(uploads[0].content, kPhoto);
  auto req = core_.Requests("/api/public/access-scan")[0];
  EXPECT_TRUE(req.signature_valid);
  EXPECT_EQ(req.Header("X-Tenant-Id"), testing::kTenant);
  auto record = OrderedJson::parse(req.body);
  EXPECT_EQ(Keys(record), kAccessRecordKeys);
  EXPECT_EQ(record["accessControlDeviceId"], "dev-sx");
  EXPECT_EQ(record["personId"], "p-1");
  EXPECT_EQ(record["personCode"], "");  // the Shenxing mapping leaves it empty
  EXPECT_EQ(record["personName"], "Anna Souza");
  EXPECT_EQ(record["accessMethod"], "FACE");
  EXPECT_EQ(record["result"], "success");
  EXPECT_EQ(record["captureImagePath"], uploads[0].file_path);
  EXPECT_FALSE(uploads[0].file_path.empty());
  // A timestamp of 1700000000123 ms must keep both its whole seconds and its .123 fraction in the
  // RFC3339 recordTime.
  auto t = Time::ParseRFC3339(record["recordTime"].get<std::string>());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Unix(), 1700000000);
  EXPECT_NE(record["recordTime"].get<std::string>().find(".123"), std::string::npos);
}

TEST_F(HttpModeForwarding, UfaceXPushWithIntegerResultIsForwardedAndAcknowledged) {
  EventGateway gw(nullptr);
  // With a card number present, the method is CARD. The integer result 1 counts as success, and
  // the UfaceX acknowledgement adds result and success fields to the message.
  auto resp = gw.Post(kUfacexPath, R"({"deviceKey":"84E0F4","ip":"10.0.0.9","time":"1700000000000",
      "event":{"eventType":1,"idcardNum":"CARD-9","personId":"p-9","result":1}})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"message":"Successfully receive face recognition event","result":1,"success":true})");
  ASSERT_TRUE(core_.WaitForRequests("/api/public/access-scan", 1, std::chrono::seconds(10)));
  auto record = OrderedJson::parse(core_.Requests("/api/public/access-scan")[0].body);
  EXPECT_EQ(record["accessMethod"], "CARD");
  EXPECT_EQ(record["result"], "success");
  EXPECT_EQ(record["cardNumber"], "CARD-9");
  // The push carries no name parts, and the record name joins first and last with a space, so the
  // name is a lone space.
  EXPECT_EQ(record["personName"], " ");
  EXPECT_EQ(record["captureImagePath"], "");
  EXPECT_TRUE(core_.Uploads().empty());

  // A truncated body is refused at the endpoint with 400, and the JSON parser's message is passed
  // through.
  auto bad = gw.Post(kUfacexPath, "{\"event\":");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"message":"Failed to read request body: unexpected end of JSON input"})");
}

TEST_F(HttpModeForwarding, CoreFailureIsNotRetriedAndTheRecordIsLogged) {
  LogCapture log;
  core_.SetResponse("POST", "/api/public/access-scan", 500, "boom");
  EventGateway gw(nullptr);
  // There is no photo, so nothing is uploaded. The endpoint still answers 200 because the core
  // failure happens later, on the worker.
  ASSERT_EQ(gw.Post(kShenxingPath, ShenxingBody("")).value().status, 200);
  ASSERT_TRUE(gw.push->WaitIdle(10s));
  // Exactly one POST reaches the core, which shows that the 500 is not retried.
  EXPECT_EQ(core_.Count("/api/public/access-scan"), 1u);
  EXPECT_TRUE(log.Has("[HTTP-PUSH] Core returned non-2xx status: 500"));
  // One line an operator can replay: the whole record as JSON.
  bool replayable = false;
  // Looks for an Undelivered log line whose text from the first brace parses as the full record.
  // Parsing with exceptions off returns a discarded value instead of throwing. If several lines
  // match, the last one decides.
  for (const auto& line : log.Lines()) {
    auto brace = line.find('{');
    if (brace == std::string::npos || line.find("Undelivered") == std::string::npos) continue;
    auto j = OrderedJson::parse(line.substr(brace), nullptr, false);
    replayable = !j.is_discarded() && Keys(j) == kAccessRecordKeys && j["personId"] == "p-1";
  }
  EXPECT_TRUE(replayable) << log.Text();

  // 204 is success.
  core_.SetResponse("POST", "/api/public/access-scan", 204, "");
  ASSERT_EQ(gw.Post(kShenxingPath, ShenxingBody("")).value().status, 200);
  ASSERT_TRUE(gw.push->WaitIdle(10s));
  EXPECT_TRUE(log.Has("[HTTP-PUSH] Successfully pushed access scan record to Core API"));
}

TEST_F(HttpModeForwarding, KindsTenantsAndTheImageSwitch) {
  // Built directly, without an endpoint, to call PushDataToDestination with typed records; the
  // null link sends records to the core simulator.
  PushDataServiceImpl push(std::make_shared<AccessRecordAdapterImpl>(nullptr));
  AccessEventSchema access;
  access.CaptureImageBytes.data = "img";
  access.PersonInformation.ID = "p";
  LicensePlateRecognitionEventSchema plate;
  plate.LicensePlateText = "AB-123";
  plate.AccessControlDeviceID = "cam-1";
  plate.Result = "success";
  plate.CaptureImageBytes.data = "scene";
  plate.LicensePlateImageBytes.data = "plate";

  // Record of the wrong type for its kind, or an unknown kind: nothing happens.
  EXPECT_EQ(push.PushDataToDestination(plate, "face-recognition"), kProcessingComplete);
  EXPECT_EQ(push.PushDataToDestination(access, "license-plate-recognition"), kProcessingComplete);
  EXPECT_EQ(push.PushDataToDestination(access, "face"), kProcessingComplete);
  EXPECT_EQ(push.Stats().accepted, 0u);

  // Licence plates go to the same endpoint with their own record; both images stored.
  ASSERT_EQ(push.PushDataToDestination(plate, "license-plate-recognition"), kProcessingComplete);
  ASSERT_TRUE(push.WaitIdle(10s));
  ASSERT_EQ(core_.Count("/api/public/access-scan"), 1u);
  auto record = OrderedJson::parse(core_.Requests("/api/public/access-scan")[0].body);
  EXPECT_EQ(Keys(record), (std::vector<std::string>{"licensePlateText", "accessControlDeviceId", "result", "recordTime",
                                                    "captureImagePath", "licensePlateImagePath"}));
  // Two uploads in order: the scene capture first, then the plate image, matching captureImagePath
  // and licensePlateImagePath.
  ASSERT_EQ(core_.Uploads().size(), 2u);
  EXPECT_EQ(record["captureImagePath"], core_.Uploads()[0].file_path);
  EXPECT_EQ(record["licensePlateImagePath"], core_.Uploads()[1].file_path);

  // Only exactly "false" and "0" switch uploads off.
  struct Case {
    const char* value;
    bool uploads;
  } cases[] = {{"false", false}, {"0", false}, {"False", true}, {"no", true}, {nullptr, true}};
  for (const auto& c : cases) {
    ScopedEnv v("UPLOAD_CAPTURE_IMAGE", c.value);
    size_t before = core_.Uploads().size(), posted = core_.Count("/api/public/access-scan");
    push.PushDataToDestination(access, "face-recognition");
    ASSERT_TRUE(push.WaitIdle(10s));
    EXPECT_EQ(core_.Uploads().size() - before, c.uploads ? 1u : 0u) << (c.value ? c.value : "unset");
    EXPECT_EQ(core_.Count("/api/public/access-scan"), posted + 1);
  }

  // An unpaired gateway (or a tenant that is no UUID) forwards nothing.
  for (const char* tenant : {"", "tenant-1"}) {
    // The config is rewritten with each tenant and the fixed gateway. Neither an empty tenant nor
    // a non-UUID tenant produces an upload or a POST, for either kind.
    cfg_.Write(tenant, testing::kGateway);
    size_t uploads = core_.Uploads().size(), posted = core_.Count("/api/public/access-scan");
    push.PushDataToDestination(access, "face-recognition");
    push.PushDataToDestination(plate, "license-plate-recognition");
    ASSERT_TRUE(push.WaitIdle(10s));
    EXPECT_EQ(core_.Uploads().size(), uploads);
    EXPECT_EQ(core_.Count("/api/public/access-scan"), posted);
  }
}

TEST(AccessRecord, NamesAndAccessMethods) {
  struct Case {
    const char *first, *middle, *last, *method, *name, *sent;
  } cases[] = {{"Anna", "", "", "face", "Anna ", "FACE"},
               {"", "", "", "", " ", "UNKNOWN"},
               {"Anna", "Maria", "Souza", "qrcode", "Anna Souza", "QRCODE"},
               {"", "", "Souza", "Card", " Souza", "CARD"}};
  for (const auto& c : cases) {
    AccessEventSchema e;
    e.PersonInformation.FirstName = c.first;
    e.PersonInformation.MiddleName = c.middle;
    e.PersonInformation.LastName = c.last;
    e.AccessMethod = c.method;
    // The cases show that the name is first, a space, then last, with the middle name dropped, so
    // a missing first name leaves a leading space. The method is upper-cased, and an empty method
    // becomes UNKNOWN.
    auto r = BuildAccessRecord(e, "");
    EXPECT_EQ(r.PersonName, c.name);
    EXPECT_EQ(r.AccessMethod, c.sent);
  }
}

// An adapter that holds every event until released, standing in for a store that hangs.
class HeldAdapter : public AccessRecordAdapter {
 public:
  // Counts itself as running and wakes WaitRunning, then blocks until Release. A worker stuck here
  // keeps its event counted against the queue bounds.
  Result<void> PushAccessEventData(const AccessEventSchema&) override {
    std::unique_lock lock(mu_);
    ++running_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    ++done_;
    return {};
  }
  Result<void> PushLicensePlateRecognitionEvent(const LicensePlateRecognitionEventSchema&) override { return {}; }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns false if n pushes have not started within five seconds.
  bool WaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return running_ >= n; });
  }
  int done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int running_ = 0, done_ = 0;
};

TEST(EventQueue, PastItsBoundsEventsAreRefusedCountedAndLogged) {
  LogCapture log;
  auto held = std::make_shared<HeldAdapter>();
  PushDataOptions o;
  o.workers = 1;
  // One worker, at most three events waiting or running, and a 64 KiB byte budget.
  o.max_queued_events = 3;
  o.max_queued_bytes = 64 * 1024;
  auto push = std::make_shared<PushDataServiceImpl>(held, o);
  ShenxingHandler handler(push);
  web::WebRequest req;
  req.params["id"] = "d";

  req.body = ShenxingBody("");
  EXPECT_EQ(handler.AccessEvent(req).status, 200);
  // Waiting until the only worker is blocked makes the next pushes queue instead of running, so
  // the counts that follow are fixed.
  ASSERT_TRUE(held->WaitRunning(1));
  EXPECT_EQ(handler.AccessEvent(req).status, 200);
  // Bytes: a photo that does not fit beside what is queued.
  req.body = ShenxingBody(std::string(80 * 1024, 'x'));
  auto refused = handler.AccessEvent(req);
  EXPECT_EQ(refused.status, 503);
  req.body = ShenxingBody("");
  // The third event fits: one running and two waiting.
  EXPECT_EQ(handler.AccessEvent(req).status, 200);
  // Count: three waiting or running.
  EXPECT_EQ(handler.AccessEvent(req).status, 503);

  auto stats = push->Stats();
  // Three accepted and two overflows, one for bytes and one for count. Each refusal logs once, and
  // the running overflow total is shown.
  EXPECT_EQ(stats.accepted, 3u);
  EXPECT_EQ(stats.overflow, 2u);
  EXPECT_EQ(log.Count("Event forwarding queue is full"), 2u);
  EXPECT_TRUE(log.Has("(overflow count: 2)"));

  held->Release();
  ASSERT_TRUE(push->WaitIdle(5s));
  EXPECT_EQ(held->done(), 3);
  // queued_bytes returns to 0 once all three finish, so bytes are released as events complete and
  // not only counted up.
  EXPECT_EQ(push->Stats().queued_bytes, 0u);
  EXPECT_EQ(handler.AccessEvent(req).status, 200);  // room again
}

class MqttModeForwarding : public testing::S3EventsSuite {};

TEST_F(MqttModeForwarding, ShenxingPushWithPhotoLandsInTheStoreAndOnTheBroker) {
  ConfigDir cfg;
  testing::MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  // Points storage at the suite's S3 server for the lifetime of this object.
  Settings storage(*s3_);
  testing::TestSubscriber sub(broker.port(), "core/event/#");
  // A separate client id for the gateway. LinkTo wraps the connection for the adapter, which then
  // publishes records instead of posting them.
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-events", nullptr, "", "");
  ASSERT_TRUE(client);
  EventGateway gw(LinkTo(client));

  ASSERT_EQ(gw.Post(kShenxingPath, ShenxingBody()).value().status, 200);
  ASSERT_TRUE(sub.WaitFor(1, std::chrono::seconds(15)));
  auto msg = sub.Messages()[0];
  EXPECT_EQ(msg.topic, "core/event/access-scan");
  auto env = OrderedJson::parse(msg.payload);
  // The envelope puts tenant and gateway ahead of the record, in this order.
  EXPECT_EQ(Keys(env), (std::vector<std::string>{"tenantId", "gatewayId", "data"}));
  EXPECT_EQ(env["tenantId"], testing::kTenant);
  EXPECT_EQ(env["gatewayId"], testing::kGateway);
  EXPECT_EQ(Keys(env["data"]), kAccessRecordKeys);
  std::string path = env["data"]["captureImagePath"];
  // The image key is placed under the tenant's face capture folder, with a 36-character
  // hex-and-dash name and a .jpg suffix.
  EXPECT_TRUE(std::regex_match(path, std::regex(std::string("tenants/") + testing::kTenant +
                                                R"(/images/faces/captures/[0-9a-f-]{36}\.jpg)")))
      << path;
  // Fetching the key's public URL returns exactly the original photo bytes.
  auto stored = DefaultHttpClient().Get(GetFullURL(path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, kPhoto);

  // A gateway identifier that is no UUID leaves gatewayId out of the envelope.
  cfg.Write(testing::kTenant, "gateway-one");
  // A minimal UfaceX body with a string result is enough to produce a second envelope.
  ASSERT_EQ(gw.Post(kUfacexPath, R"({"event":{"result":"1"}})").value().status, 200);
  ASSERT_TRUE(sub.WaitFor(2, std::chrono::seconds(15)));
  env = OrderedJson::parse(sub.Messages()[1].payload);
  EXPECT_EQ(Keys(env), (std::vector<std::string>{"tenantId", "data"}));
  client->Disconnect(0ms);
}

}  // namespace
}  // namespace norvane
