// The route table and the router rules as clients meet them, through a real server.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "web/http_server.h"
#include "web/route_table.h"
#include "web/web_fixture.h"

namespace norvane::web {
namespace {

using testing::FreePort;
using testing::RawExchange;
using testing::RawRequest;

// Every slot filled with a handler that names its route, except the ones in `leave_out`.
RouteHandlers NamedHandlers() {
  // The table tests and the server tests share this handler set. Any slot not assigned here stays
  // empty, and a route backed by an empty slot is not found: the ufacex push path below expects
  // kNotFound.
  RouteHandlers h;
  // Each handler echoes its route name, path parameters, method and body as JSON. A response body
  // therefore shows which slot served the request and what the router extracted from the path.
  auto named = [](std::string name) {
    return [name](const WebRequest& r) {
      OrderedJson j = OrderedJson::object();
      j["route"] = name;
      j["params"] = r.params;
      j["method"] = r.method;
      j["body"] = r.body;
      return WebResponse::Json(200, j);
    };
  };
  h.shenxing_access_event = named("shenxing");
  h.console_print = named("console");
  h.update_config = named("update_config");
  h.get_device_info = named("device_info");
  h.check_health = named("health");
  h.get_debug_logs = named("logs");
  return h;
}

// Checks RouteTable::Find with no server running. Each case gives the expected kind. A redirect
// case also gives its location and status, and a found case with a non-empty last string gives the
// single captured parameter value.
TEST(RouteTable, FindsRedirectsAndRefuses) {
  auto table = NewRouter(NamedHandlers());
  struct Case {
    const char* method;
    const char* path;
    RouteMatch::Kind kind;
    const char* location_or_param;  // redirect target, or the :id / *path value
    // The redirect status defaults to 0 and is read only for kRedirect cases.
    int redirect = 0;
  } cases[] = {
      {"POST", "/api/config", RouteMatch::kRedirect, "/api/config/", 307},
      {"POST", "/api/config/", RouteMatch::kFound, ""},
      {"GET", "/api/health/", RouteMatch::kRedirect, "/api/health", 301},
      {"POST", "/api/health/", RouteMatch::kNotFound, ""},  // the other form has no POST route
      {"GET", "/api/device/info", RouteMatch::kNotFound, ""},  // POST only
      {"POST", "/api/device/info", RouteMatch::kFound, ""},
      {"GET", "/api/device/info/abc", RouteMatch::kFound, "abc"},
      {"GET", "/api/device/info/", RouteMatch::kNotFound, ""},  // ":id" needs a segment; no GET on the bare path
      {"PUT", "/api/debug/inspect/any/depth", RouteMatch::kFound, "/any/depth"},
      {"PATCH", "/api/debug/print", RouteMatch::kFound, ""},
      {"POST", "/third-party/megvii/shenxing/face-recognition/d-1", RouteMatch::kFound, "d-1"},
      {"GET", "/third-party/megvii/shenxing/face-recognition/d-1", RouteMatch::kNotFound, ""},
      {"POST", "/third-party/uniubi/ufacex/face-recognition/d-1", RouteMatch::kNotFound, ""},  // slot empty
      {"GET", "/", RouteMatch::kNotFound, ""},
  };
  // In these cases a trailing-slash redirect happens only when the other form has a route for the
  // same method. POST gets 307, which keeps the method and body, while GET gets 301.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = table->Find(c.method, c.path);
    ASSERT_EQ(m.kind, c.kind);
    if (c.kind == RouteMatch::kRedirect) {
      EXPECT_EQ(m.location, c.location_or_param);
      EXPECT_EQ(m.redirect_status, c.redirect);
    } else if (c.kind == RouteMatch::kFound && *c.location_or_param) {
      // Exactly one parameter is expected, so begin() is that parameter whether it is named id or
      // path.
      ASSERT_EQ(m.params.size(), 1u);
      EXPECT_EQ(m.params.begin()->second, c.location_or_param);
    }
  }
}

// Runs a real HttpServer on a fresh loopback port. server_ owns it for the life of the fixture.
class ServerTest : public ::testing::Test {
 protected:
  // The helper overwrites address, port and access_log, so callers set only the options the test
  // varies.
  void StartServer(std::shared_ptr<const RouteTable> routes, HttpServerOptions o = {}) {
    port_ = FreePort();
    o.address = "127.0.0.1";
    o.port = std::to_string(port_);
    o.access_log = false;
    auto s = HttpServer::Start(std::move(routes), o);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ServerTest, RouterRulesOnTheWire) {
  RouteHandlers h = NamedHandlers();
  // vector::at on an empty vector throws std::out_of_range for any index, so this slot always
  // throws. The DELETE near the end relies on that throw to expect a 500.
  h.clear_debug_logs = [](const WebRequest& r) -> WebResponse {
    std::vector<int> none;
    (void)none.at(static_cast<size_t>(r.body.size()));  // fails unexpectedly
    return WebResponse::Text(200, "unreachable");
  };
  HttpServerOptions o;
  // The 1024-byte limit is checked below at both edges: exactly 1024 bytes is served, and 1025
  // bytes gets 413.
  o.max_body_bytes = 1024;
  StartServer(NewRouter(h), o);

  // 307 keeps the query; the redirected POST is then handled.
  auto r = RawExchange(port_, RawRequest("POST", "/api/config?x=1", "{}"));
  // The 307 carries the query string onto the location. The test follows the redirect by hand,
  // because RawExchange makes one exchange only.
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("location"), "/api/config/?x=1");
  r = RawExchange(port_, RawRequest("POST", "/api/config/?x=1", "{}"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("update_config"), std::string::npos);

  // GET on /health/ redirects with 301 to /health, the form that has a GET route.
  r = RawExchange(port_, RawRequest("GET", "/health/"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/health");

  // An unknown path and a known path with the wrong method get the same plain-text 404 body. A
  // method mismatch is not reported differently here.
  for (const char* target : {"/nowhere", "/api/device/info"}) {
    r = RawExchange(port_, RawRequest("GET", target));
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found") << target;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  }

  // Pre-flight: the allowance for the page's own origin only, never reaching a handler; a
  // foreign origin gets no CORS answer at all.
  const std::string preflight = "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: Content-Type\r\n";
  // Here Origin matches the Host header, so the origin counts as the page's own and the preflight
  // gets 204 with the allowance headers.
  r = RawExchange(port_, "OPTIONS /api/debug/inspect HTTP/1.1\r\nHost: installer.example:8080\r\n"
                         "Origin: http://installer.example:8080\r\n" + preflight + "\r\n");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "http://installer.example:8080");
  EXPECT_EQ(r.Header("vary"), "Origin");
  EXPECT_NE(r.Header("access-control-allow-methods").find("POST"), std::string::npos);
  EXPECT_NE(r.Header("access-control-allow-headers").find("Content-Type"), std::string::npos);
  EXPECT_EQ(r.Header("access-control-allow-credentials"), "true");
  EXPECT_TRUE(r.body.empty());
  // The same Origin sent without that Host line gets 403 and no allow-origin header.
  r = RawExchange(port_, RawRequest("OPTIONS", "/api/debug/inspect", "", "Origin: http://installer.example:8080\r\n" + preflight));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");

  // A web page on another origin may not drive the API; the gateway's own page and
  // terminals (no Origin) may, and GETs stay readable.
  const std::string foreign = "Origin: http://evil.example\r\nContent-Type: text/plain\r\n";
  r = RawExchange(port_, RawRequest("POST", "/api/debug/print", "x", foreign));
  EXPECT_EQ(r.status, 403);
  r = RawExchange(port_, RawRequest("POST", "/api/debug/print", "x", "Origin: http://127.0.0.1\r\n"));
  EXPECT_EQ(r.status, 200);
  // The GET is still served, but without an allow-origin header, so a browser gives the response
  // to nothing on that origin.
  r = RawExchange(port_, RawRequest("GET", "/api/debug/logs", "", foreign));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");  // the foreign page cannot read it
  EXPECT_EQ(r.Header("x-frame-options"), "DENY");
  // The terminal push path answers 200 even with the foreign Origin. The origin refusal does not
  // cover this route.
  r = RawExchange(port_, RawRequest("POST", "/third-party/megvii/shenxing/face-recognition/d", "{}", foreign));
  EXPECT_EQ(r.status, 200);

  // Over the body limit: 413 before the body is read.
  r = RawExchange(port_, RawRequest("POST", "/third-party/megvii/shenxing/face-recognition/d", std::string(1025, 'a')));
  // The body is 1025 bytes, one over the limit.
  EXPECT_EQ(r.status, 413);
  // The request declares a 20 MiB Content-Length (20 × 1,048,576) and sends no body. The 413 must
  // therefore come from the header alone, without waiting for the bytes.
  r = RawExchange(port_, "POST /api/debug/print HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  r = RawExchange(port_, RawRequest("POST", "/api/debug/print", std::string(1024, 'a')));
  EXPECT_EQ(r.status, 200);

  // A failing handler is a 500 with an empty body, and the server goes on.
  r = RawExchange(port_, RawRequest("DELETE", "/api/debug/logs"));
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.empty());
  // A later request still succeeds, which shows the exception did not stop the server.
  r = RawExchange(port_, RawRequest("GET", "/health"));
  EXPECT_EQ(r.status, 200);
}

// With one I/O thread and two management threads, two blocked health checks occupy every
// management thread. The 20 pushes must still finish within 2 s, so event-lane requests cannot be
// waiting on those threads.
TEST_F(ServerTest, SlowManagementWorkDoesNotHoldUpEventPushes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  RouteHandlers h = NamedHandlers();
  // blocked counts the handlers that have been entered. Each handler then waits on the shared
  // future until release.set_value().
  h.check_health = [released, &blocked](const WebRequest&) {
    ++blocked;
    released.wait();
    return WebResponse::Text(200, "late");
  };
  HttpServerOptions o;
  o.io_threads = 1;
  o.management_threads = 2;
  StartServer(NewRouter(h), o);

  std::vector<std::future<testing::RawResponse>> slow;
  for (int i = 0; i < 2; ++i)
    slow.push_back(std::async(std::launch::async, [this] { return RawExchange(port_, RawRequest("GET", "/health")); }));
  // Waits until both management threads are inside the handler, so the pushes start while neither
  // is free.
  ASSERT_TRUE(testing::WaitUntil([&] { return blocked.load() == 2; }, std::chrono::seconds(5)));

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    // Each push has its own 2000 ms exchange timeout.
    auto r = RawExchange(port_, RawRequest("POST", "/third-party/megvii/shenxing/face-recognition/d", "{}"), 2000);
    ASSERT_EQ(r.status, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The handlers must be released before the futures are collected, or f.get() would wait forever.
  release.set_value();
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
}

TEST(HttpServerStart, TakenPortIsRetriedThenGivenUp) {
  // Hold a port with a listening socket.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = FreePort();
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Binding and listening on the port makes the server's own bind fail.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = std::to_string(port);
  o.bind_retry_for = 300ms;
  o.bind_retry_every = 50ms;
  auto failed = HttpServer::Start(NewRouter(NamedHandlers()), o);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("listen tcp 127.0.0.1:" + o.port + ": ")) << failed.error().message();

  // Freed while the server is still retrying: it binds.
  o.bind_retry_for = 5s;
  std::thread freer([fd] {
    std::this_thread::sleep_for(300ms);
    close(fd);
  });
  auto started = HttpServer::Start(NewRouter(NamedHandlers()), o);
  freer.join();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(RawExchange(port, RawRequest("GET", "/health")).status, 200);

  // A non-numeric port fails with an error containing "invalid port".
  o.port = "44x4";
  auto bad = HttpServer::Start(NewRouter(NamedHandlers()), o);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid port"), std::string::npos);
}

}  // namespace
}  // namespace norvane::web

namespace norvane::web {
namespace {

// An unset port gives "4444". An unset, unparsable or zero body limit gives 16u << 20 = 16,777,216
// bytes, and "1048576" is taken as 1u << 20.
TEST(ServerSettings, PortAndBodyLimit) {
  struct Case {
    const char *port, *max_body, *want_port;
    size_t want_max;
  } cases[] = {{nullptr, nullptr, "4444", 16u << 20},
               {"8081", "1048576", "8081", 1u << 20},
               {nullptr, "lots", "4444", 16u << 20},
               {nullptr, "0", "4444", 16u << 20}};
  for (const auto& c : cases) {
    // Both variables are set for one loop iteration and restored when the ScopedEnv objects go out
    // of scope.
    testing::ScopedEnv port("API_SERVICE_PORT", c.port), body("API_MAX_BODY_BYTES", c.max_body);
    auto o = ServerOptionsFromSettings();
    EXPECT_EQ(o.port, c.want_port);
    EXPECT_EQ(o.max_body_bytes, c.want_max);
  }
}

}  // namespace
}  // namespace norvane::web
