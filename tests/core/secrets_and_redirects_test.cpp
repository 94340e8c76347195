// URLs in texts people read keep no secrets; requests that carry a signature follow
// redirects only within their own origin.

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http_client.h"
#include "core/log.h"
#include "core/redact.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

TEST(Redact, UrlKeepsSchemeHostPortAndPath) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"http://10.0.0.7:8090/person/create?pass=s3cret&x=1", "http://10.0.0.7:8090/person/create"},
      {"https://user:p@ss@core.example:8443/api/x#frag", "https://core.example:8443/api/x"},
      {"http://[::1]:80/?token=abc", "http://[::1]:80/"},
      {"http://host?pass=1", "http://host"},
      {"/relative/path?pass=1", "/relative/path"},
      {"https://core.example", "https://core.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.in), c.out) << c.in;
  // Each URL inside free text is redacted in place, and the text around it is left unchanged.
  EXPECT_EQ(RedactUrlsIn("Post \"http://a:b@h:1/p?pass=x\": dial tcp h:1: refused; see https://d/q?k=v"),
            "Post \"http://h:1/p\": dial tcp h:1: refused; see https://d/q");
}

// UfaceX puts the device password in the query; a failed call must not show it.
TEST(Redact, TransportErrorsShowNoQuery) {
  HttpClient http(std::chrono::seconds(2));
  const std::string secret = "NvTestSecret-ufacex";
  // FreePort gives a port with nothing listening, so the call fails at the transport level and its
  // error text holds the URL.
  auto r = http.Post("http://127.0.0.1:" + std::to_string(FreePort()) + "/person/create?pass=" + secret, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
  // The path stays in the error, so the failing call can still be identified.
  EXPECT_NE(r.error().message().find("/person/create"), std::string::npos) << r.error().message();
}

class Peer {
 public:
  Peer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waiting until the server is running keeps the first request from racing its startup.
    WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~Peer() {
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httplib::Server& server() { return server_; }
  // The handlers run on server threads, so the counters are atomic.
  std::atomic<int> hits{0};
  std::atomic<bool> saw_signature{false};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(SignedRedirects, FollowedOnlyWithinTheOrigin) {
  Peer elsewhere, core;
  elsewhere.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    ++elsewhere.hits;
    if (req.has_header("X-Signature")) elsewhere.saw_signature = true;
    res.set_content("{}", "application/json");
  });
  core.server().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.Url("/api/public/people"), 302);
  });
  core.server().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/api/public/people?page=1", 301);
  });
  core.server().Get("/api/public/people", [&](const httplib::Request& req, httplib::Response& res) {
    ++core.hits;
    if (req.has_header("X-Signature")) core.saw_signature = true;
    res.set_content("{\"ok\":true}", "application/json");
  });

  HttpClient http(std::chrono::seconds(5));
  // same_origin_redirects is the rule under test: a redirect is followed only when it stays on the
  // request's own origin.
  HttpRequest req{.url = core.Url("/away"), .headers = {{"X-Signature", "abc"}}};
  req.same_origin_redirects = true;
  LogCapture log;
  // The cross-origin 302 is returned as the response rather than followed, and a log line records
  // that it was not followed.
  auto away = http.Do(req);
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(elsewhere.hits.load(), 0);
  EXPECT_TRUE(log.Has("Not following a redirect")) << log.Text();

  // A relative redirect stays on the same origin, so it is followed and the signature header goes
  // with it.
  req.url = core.Url("/moved");
  auto moved = http.Do(req);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->status, 200);
  // One hit: the earlier /away request never reached this path.
  EXPECT_EQ(core.hits.load(), 1);
  EXPECT_TRUE(core.saw_signature.load());
  EXPECT_FALSE(elsewhere.saw_signature.load());
}

}  // namespace
}  // namespace norvane::testing
