// The Dahua picture stream through the real HTTP server: cut at its byte and time bounds,
// keeping the parts that arrived whole, while other routes keep the ordinary body limit.
// Also the server's intake stop at shutdown.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <any>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "ingest/camera_endpoints.h"
#include "ingest/event_server.h"
#include "support/test_support.h"
#include "web/http_server.h"

namespace norvane {
namespace {

class RecordingPush : public PushDataService {
 public:
  std::string PushDataToDestination(std::any data, std::string_view) override {
    std::lock_guard lock(mu_);
    if (auto* e = std::any_cast<AccessEventSchema>(&data)) events_.push_back(*e);
    return std::string(kProcessingComplete);
  }
  std::vector<AccessEventSchema> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<AccessEventSchema> events_;
};

const std::string kReport =
    R"({"Events":[{"Code":"FaceRecognition","Data":{"RealUTC":1700000000,)"
    R"("Candidates":[{"Similarity":90,"Person":{"ID":"P1","Name":"Ann Lee"}}]}}]})";

std::string Part(const std::string& type, const std::string& body, bool with_length) {
  std::string p = "--bnd\r\nContent-Type: " + type + "\r\n";
  if (with_length) p += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return p + "\r\n" + body + "\r\n";
}

// A plain socket, so a test decides when each byte of the stream is sent.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Reads until `text` has arrived (or 5 s of silence); the connection stays open.
  std::string ReadUntil(const std::string& text) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while (out.find(text) == std::string::npos && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Everything until the server closes (or 5 s of silence).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StreamHeaders(const std::string& path, size_t declared_length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/x-mixed-replace; boundary=bnd\r\n"
         "Content-Length: " + std::to_string(declared_length) + "\r\n\r\n";
}

struct StreamGateway {
  explicit StreamGateway(size_t max_bytes, Duration max_duration) {
    auto dahua = std::make_shared<DahuaCameraFaceRecognitionHandler>(push);
    web::RouteHandlers h;
    h.dahua_face_recognition = [dahua](const web::WebRequest& r) { return dahua->FaceRecognitionEvent(r); };
    h.dahua_face_recognition_picture = [dahua](const web::WebRequest& r) { return dahua->FaceRecognitionImageEvent(r); };
    server = testing::StartEventServer(h, port, [&](web::HttpServerOptions& o) {
      o.max_body_bytes = 2048;  // below the stream's own bound
      for (auto& s : o.stream_routes) {
        s.max_bytes = max_bytes;
        s.max_duration = max_duration;
      }
    });
  }
  std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
  std::unique_ptr<web::HttpServer> server;
  int port = 0;
};

constexpr const char* kStreamPath = "/third-party/dahua/camera/face-recognition/picture/cam-s";
constexpr const char* kOkAnswer = R"({"message":"Face recognition stream processing initiated"})";

TEST(DahuaStreamBounds, ByteBoundCutsTheStreamAndDropsThePartInProgress) {
  StreamGateway gw(4096, 60s);
  LogCapture log;
  const std::string first(1500, 'A'), second(6000, 'B');
  // Parts without Content-Length: the picture being sent when the bound hits is incomplete.
  std::string stream = Part("text/plain", kReport, false) + Part("image/jpeg", first, false) +
                       Part("image/jpeg", second, false) + "--bnd--\r\n";
  ASSERT_GT(stream.size(), 4096u + 100);
  RawClient c(gw.port);
  ASSERT_TRUE(c.connected());
  // The declared length is over both bounds; only a little past the bound is sent, so the
  // server has read everything when it closes.
  c.Send(StreamHeaders(kStreamPath, stream.size()) + stream.substr(0, 4096 + 100));
  std::string answer = c.ReadAll();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find(kOkAnswer), std::string::npos) << answer;
  EXPECT_NE(answer.find("onnection: close"), std::string::npos) << answer;

  auto events = gw.push->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].PersonInformation.ID, "P1");
  EXPECT_EQ(events[0].CaptureImageBytes.data, first);
  EXPECT_EQ(log.Count("[HTTP] Stream POST " + std::string(kStreamPath) + " cut after 4096 bytes: longer than 4096 bytes"),
            1u)
      << log.Text();
}

TEST(DahuaStreamBounds, TimeBoundCutsAnOpenStreamKeepingWholeParts) {
  StreamGateway gw(1 << 20, 300ms);
  LogCapture log;
  const std::string first(500, 'A'), second(700, 'B');
  // The last picture is whole by its Content-Length though no delimiter followed it yet.
  std::string sent = Part("text/plain", kReport, true) + Part("image/jpeg", first, true) +
                     Part("image/jpeg", second, true);
  RawClient c(gw.port);
  ASSERT_TRUE(c.connected());
  c.Send(StreamHeaders(kStreamPath, 100000) + sent);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(gw.push->Events().empty());  // still open, within the server's read limit
  c.Send("\r\n");                          // the camera's next bytes come after the bound
  std::string answer = c.ReadAll();
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find(kOkAnswer), std::string::npos) << answer;

  auto events = gw.push->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].CaptureImageBytes.data, second);
  EXPECT_TRUE(log.Has("cut after " + std::to_string(sent.size() + 2) + " bytes: open longer than its time limit"))
      << log.Text();
}

TEST(DahuaStreamBounds, OtherRoutesKeepTheBodyLimitAndAClientCannotForgeACut) {
  StreamGateway gw(1 << 20, 60s);
  {
    // The JSON endpoint of the same camera is no stream: over the body limit it is 413.
    std::string body = "{\"Events\":[],\"pad\":\"" + std::string(3000, 'x') + "\"}";
    RawClient c(gw.port);
    c.Send("POST /third-party/dahua/camera/face-recognition/cam-d HTTP/1.1\r\nHost: x\r\n"
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(c.ReadAll().find("HTTP/1.1 413"), std::string::npos);
  }
  {
    // A whole stream within its bounds, over the ordinary limit, with a forged cut header: all
    // parts are read, the last one (no delimiter after it) included.
    const std::string picture(3000, 'P');
    std::string stream = Part("text/plain", kReport, false) + Part("image/jpeg", picture, false);
    RawClient c(gw.port);
    c.Send("POST " + std::string(kStreamPath) + " HTTP/1.1\r\nHost: x\r\nX-Norvane-Stream-Cut: bytes\r\n"
           "Content-Type: multipart/x-mixed-replace; boundary=bnd\r\nContent-Length: " +
           std::to_string(stream.size()) + "\r\nConnection: close\r\n\r\n" + stream);
    std::string answer = c.ReadAll();
    EXPECT_NE(answer.find(kOkAnswer), std::string::npos) << answer;
    auto events = gw.push->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].CaptureImageBytes.data, picture);
  }
}

TEST(IntakeStop, OpenConnectionsAreAnswered503AndNewOnesRefused) {
  StreamGateway gw(1 << 20, 60s);
  const std::string report = R"({"Events":[{"Data":{"RealUTC":1}}]})";
  const std::string post = "POST /third-party/dahua/camera/face-recognition/cam-d HTTP/1.1\r\nHost: x\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(report.size()) + "\r\n\r\n" + report;
  RawClient c(gw.port);  // a camera's keep-alive connection
  c.Send(post);
  EXPECT_NE(c.ReadUntil("event\"}").find("HTTP/1.1 200"), std::string::npos);

  gw.server->StopIntake();
  c.Send(post);
  std::string answer = c.ReadAll();
  EXPECT_NE(answer.find("HTTP/1.1 503"), std::string::npos) << answer;
  EXPECT_NE(answer.find("onnection: close"), std::string::npos) << answer;
  EXPECT_FALSE(RawClient(gw.port).connected());
  EXPECT_EQ(gw.push->Events().size(), 1u);  // only the event from before the stop
}

TEST(DahuaStreamBounds, BoundsComeFromTheSettings) {
  struct Case {
    const char *bytes, *seconds;
    size_t want_bytes;
    Duration want_time;
  } cases[] = {{nullptr, nullptr, 32u << 20, 60s}, {"1000", "2", 1000, 2s}, {"0", "x", 32u << 20, 60s}};
  for (const auto& c : cases) {
    testing::ScopedEnv bytes("DAHUA_STREAM_MAX_BYTES", c.bytes), seconds("DAHUA_STREAM_MAX_SECONDS", c.seconds);
    auto o = web::ServerOptionsFromSettings();
    ASSERT_EQ(o.stream_routes.size(), 1u);
    EXPECT_EQ(o.stream_routes[0].path_prefix, "/third-party/dahua/camera/face-recognition/picture/");
    EXPECT_EQ(o.stream_routes[0].max_bytes, c.want_bytes);
    EXPECT_EQ(o.stream_routes[0].max_duration, c.want_time);
  }
}

}  // namespace
}  // namespace norvane
