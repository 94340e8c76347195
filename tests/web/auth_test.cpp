// The installer's login and the rules in front of every route, through a real server: the
// whole route table with and without a session, Host, CSRF and cross-site refusals, session
// ends, failed-login back-off per address, first-time setup and the push-source check.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "support/installer_session.h"
#include "support/test_support.h"
#include "web/auth.h"
#include "web/http_server.h"
#include "web/web_fixture.h"

namespace norvane::web {
namespace {

using testing::RawExchange;
using testing::RawRequest;
using testing::RawResponse;

// "/api/device/info/:id" -> "/api/device/info/x1", "*path" -> "/p/q".
std::string Concrete(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ':' || pattern[i] == '*') {
      bool rest = pattern[i] == '*';
      while (i < pattern.size() && pattern[i] != '/') ++i;
      if (rest) out.pop_back();
      out += rest ? "/p/q" : "x1";
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

class AuthServer : public ::testing::Test {
 protected:
  AuthOptions Options() {
    AuthOptions o;
    o.account_file = dir_.File("installer_account.json");
    o.password_file = testing::WriteInstallerPasswordFile(dir_.path());
    o.scrypt_n = 1u << 10;  // the stored parameters are what verification uses
    o.backoff_first = 20ms;
    o.backoff_max = 160ms;
    o.allowed_hosts = {"gw.site.lan"};
    o.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::nanoseconds(skew_ns_.load()); };
    return o;
  }
  void Start(AuthOptions o) {
    server_.reset();
    auth_ = InstallerAuth::Create(std::move(o));
    RouteHandlers h;
    // Every route of the table, each answering 200 with its own path.
    for (auto slot : RouteSlots())
      h.*slot = [](const WebRequest& r) {
        OrderedJson j = OrderedJson::object();
        j["path"] = r.path;
        j["anonymous"] = r.anonymous;
        return WebResponse::Json(200, j);
      };
    AddAuthRoutes(h, auth_);
    table_ = NewRouter(h);
    HttpServerOptions so;
    so.address = "127.0.0.1";
    so.port = std::to_string(port_);
    so.access_log = false;
    so.auth = auth_;
    auto server = HttpServer::Start(table_, so);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }
  void Skip(Duration d) { skew_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  RawResponse Send(const std::string& method, const std::string& path, const std::string& headers = {},
                   const std::string& body = {}, const char* source = nullptr) {
    return RawExchange(port_, RawRequest(method, path, body, headers), 10000, source);
  }
  RawResponse Login(const std::string& password, const char* source = nullptr, const std::string& headers = {}) {
    return Send("POST", "/api/auth/login", headers, Json{{"password", password}}.dump(), source);
  }

  testing::TempDir dir_;
  testing::ScopedChdir cd_{dir_.path()};
  int port_ = testing::FreePort();
  std::atomic<int64_t> skew_ns_{0};
  std::shared_ptr<InstallerAuth> auth_;
  std::shared_ptr<const RouteTable> table_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(AuthServer, EveryRouteNeedsTheSessionUnlessItsRowOpensIt) {
  Start(Options());
  // The only routes open without the installer's session; any other route is guarded.
  const std::set<std::string> open = {
      "GET /api/health", "GET /health", "GET /static/*path",
      "POST /api/auth/login", "POST /api/auth/setup", "GET /api/auth/session",
      "ANY /api/debug/inspect", "ANY /api/debug/inspect/*path", "ANY /api/debug/print", "ANY /api/debug/print/*path",
      "POST /third-party/dahua/camera/face-recognition/:id",
      "POST /third-party/dahua/camera/face-recognition/picture/:id",
      "POST /third-party/hikvision/camera/face-recognition/:id",
      "POST /third-party/hikvision/camera/license-plate-recognition/:id",
      "POST /third-party/megvii/shenxing/face-recognition/:id",
      "POST /third-party/uniubi/ufacex/face-recognition/:id",
      "POST /third-party/hikvision/minmoe/face-recognition/:id",
      "POST /third-party/megvii/b3r",
  };
  auto session = testing::LoginInstaller(port_);
  ASSERT_TRUE(session.ok());
  size_t guarded = 0;
  for (const Route& route : table_->routes()) {
    const std::string key = route.method + " " + route.pattern;
    SCOPED_TRACE(key);
    EXPECT_EQ(route.access != Access::kSession, open.contains(key));
    if (route.pattern == "/api/auth/logout") continue;  // ends the session: below
    const std::string method = route.method == "ANY" ? "PUT" : route.method;
    const std::string path = Concrete(route.pattern);
    const std::string body = method == "GET" ? "" : "{}";
    RawResponse without = Send(method, path, "", body);
    RawResponse with = Send(method, path, session.HeaderLines(), body);
    if (route.access == Access::kSession) {
      ++guarded;
      EXPECT_EQ(without.status, 401) << without.body;
      EXPECT_EQ(with.status, 200) << with.body;
    } else {
      EXPECT_NE(without.status, 401);
      EXPECT_NE(without.status, 403);
    }
  }
  EXPECT_GT(guarded, 25u);

  // Health without the session is told so (the handler shows only status fields then).
  EXPECT_EQ(ParseJson(Send("GET", "/api/health").body).value()["anonymous"], true);
  EXPECT_EQ(ParseJson(Send("GET", "/api/health", session.HeaderLines()).body).value()["anonymous"], false);

  // A browser that opens a guarded page gets the sign-in screen with the 401.
  RawResponse page = Send("GET", "/config", "Accept: text/html\r\n");
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("id=\"login-form\""), std::string::npos);
  EXPECT_EQ(page.Header("content-security-policy"), "default-src 'self'; frame-ancestors 'none'");

  RawResponse out = Send("POST", "/api/auth/logout", session.HeaderLines(), "{}");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.Header("set-cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(Send("GET", "/api/debug/logs", session.HeaderLines()).status, 401);
}

TEST_F(AuthServer, HostMustNameThisMachineAndNothingMayBeFramed) {
  Start(Options());
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string host;
    std::string path;
    int status;
  } cases[] = {
      {"evil.example", "/api/health", 421},
      {"evil.example:8080", "/api/auth/session", 421},
      {"127.0.0.1.nip.io", "/api/health", 421},
      {"localhost:" + std::to_string(port_), "/api/health", 200},
      {"127.0.0.1", "/api/health", 200},
      {"[::1]:4444", "/api/health", 200},
      {"GW.site.lan", "/api/health", 200},  // HTTP_ALLOWED_HOSTS
      {name, "/api/health", 200},
      // Devices push to whatever name they were given; the console target takes anything.
      {"evil.example", "/third-party/megvii/shenxing/face-recognition/d", 200},
      {"evil.example", "/api/debug/inspect/x", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.path);
    bool post = c.path.starts_with("/third-party") || c.path.starts_with("/api/debug");
    std::string req = std::string(post ? "POST " : "GET ") + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n" +
                      (post ? "Content-Length: 2\r\n\r\n{}" : "\r\n");
    RawResponse r = RawExchange(port_, req);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_NE(r.Header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  }
}

TEST_F(AuthServer, StateChangesNeedTheSessionsCsrfTokenAndNoCrossSiteOrigin) {
  Start(Options());
  auto session = testing::LoginInstaller(port_);
  ASSERT_TRUE(session.ok());
  const std::string cookie = "Cookie: " + session.cookie + "\r\n";
  struct Case {
    const char* name;
    std::string method, headers;
    int status;
  } cases[] = {
      {"no token", "POST", cookie, 403},
      {"another token", "POST", cookie + "X-CSRF-Token: " + std::string(session.csrf.size(), 'A') + "\r\n", 403},
      {"token of the session", "POST", session.HeaderLines(), 200},
      {"cross-site browser request", "POST", session.HeaderLines() + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"same-origin browser request", "DELETE", session.HeaderLines() + "Sec-Fetch-Site: same-origin\r\n", 200},
      {"reading needs no token", "GET", cookie, 200},
      {"token without the cookie", "POST", "X-CSRF-Token: " + session.csrf + "\r\n", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.method == "GET" || c.method == "DELETE" ? "/api/debug/logs" : "/api/sync/people";
    EXPECT_EQ(Send(c.method, path, c.headers, c.method == "POST" ? "{}" : "").status, c.status);
  }
  // A cross-site login form is refused too.
  EXPECT_EQ(Login(testing::kInstallerPassword, nullptr, "Sec-Fetch-Site: cross-site\r\n").status, 403);
}

TEST_F(AuthServer, SessionCookieAndItsIdleAndAbsoluteEnds) {
  Start(Options());
  RawResponse login = Login(testing::kInstallerPassword);
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Header("set-cookie");
  for (const char* attr : {"HttpOnly", "SameSite=Strict", "Path=/"}) EXPECT_NE(cookie.find(attr), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_NE(Login(testing::kInstallerPassword, nullptr, "X-Forwarded-Proto: https\r\n").Header("set-cookie").find("; Secure"),
            std::string::npos);

  auto session = testing::LoginInstaller(port_);
  auto alive = [&] { return Send("GET", "/api/debug/logs", session.HeaderLines()).status == 200; };
  // Idle: each use restarts the 30 minutes.
  Skip(29min);
  EXPECT_TRUE(alive());
  Skip(29min);
  EXPECT_TRUE(alive());
  Skip(30min);
  EXPECT_FALSE(alive());
  // Absolute: 12 hours however busy.
  session = testing::LoginInstaller(port_);
  for (int i = 0; i < 35; ++i) {
    Skip(20min);
    ASSERT_TRUE(alive()) << i;
  }
  Skip(20min);
  EXPECT_FALSE(alive());
}

TEST_F(AuthServer, FailedLoginsBackOffPerSourceAddressOnly) {
  AuthOptions o = Options();
  Start(o);
  auto started = std::chrono::steady_clock::now();
  int failures = 0, refusals = 0;
  while (failures < 10) {
    RawResponse r = Login("wrong password!");
    if (r.status == 401) {
      ++failures;
    } else {
      ASSERT_EQ(r.status, 429) << r.body;
      EXPECT_FALSE(r.Header("retry-after").empty());
      ++refusals;
      std::this_thread::sleep_for(5ms);
    }
  }
  Duration sum{};
  for (int n = 1; n < 10; ++n) sum += std::min<Duration>(o.backoff_first * (1 << (n - 1)), o.backoff_max);
  EXPECT_GE(std::chrono::steady_clock::now() - started, sum);
  EXPECT_GT(refusals, 0);
  // Even the right password waits at that address; another address is not slowed.
  EXPECT_EQ(Login(testing::kInstallerPassword).status, 429);
  auto other = std::chrono::steady_clock::now();
  RawResponse r = Login(testing::kInstallerPassword, "127.0.0.2");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - other, 2s);
}

TEST_F(AuthServer, FirstStartSetsThePasswordWithTheOneTimeCode) {
  AuthOptions o = Options();
  o.password_file.clear();
  Start(o);
  const std::string code = auth_->SetupCodeForTests();
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(ParseJson(Send("GET", "/api/auth/session").body).value()["setupRequired"], true);
  EXPECT_NE(Send("GET", "/config", "Accept: text/html\r\n").body.find("id=\"setup-form\""), std::string::npos);
  EXPECT_EQ(Login("any password at all").status, 409);

  const std::string password = "a new installer password";
  auto setup = [&](const std::string& c, const std::string& pw, const char* source) {
    return Send("POST", "/api/auth/setup", "", Json{{"setupCode", c}, {"password", pw}}.dump(), source);
  };
  EXPECT_EQ(setup("AAAA-BBBB-CCCC", password, "127.0.0.3").status, 401);
  EXPECT_EQ(setup(code, "too short", "127.0.0.4").status, 400);
  // The code as typed by hand: lower case, without its dashes.
  std::string typed;
  for (char ch : code)
    if (ch != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  RawResponse done = setup(typed, password, "127.0.0.4");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.Header("set-cookie").find("norvane_session="), std::string::npos);
  EXPECT_EQ(setup(code, password, "127.0.0.4").status, 409);  // once only
  EXPECT_TRUE(auth_->SetupCodeForTests().empty());

  struct stat st {};
  ASSERT_EQ(::stat(o.account_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string stored = dir_.Read("installer_account.json");
  EXPECT_EQ(stored.find(password), std::string::npos);
  for (const char* key : {"\"kdf\": \"scrypt\"", "\"salt\"", "\"hash\"", "\"n\": 1024"})
    EXPECT_NE(stored.find(key), std::string::npos) << stored;

  // The next start keeps the account and offers no code.
  Start(o);
  EXPECT_TRUE(auth_->HasAccount());
  EXPECT_TRUE(auth_->SetupCodeForTests().empty());
  EXPECT_EQ(Login(password, "127.0.0.5").status, 200);
  EXPECT_EQ(Login("a new installer passworD", "127.0.0.6").status, 401);
}

TEST_F(AuthServer, PushesOnlyFromConfiguredDeviceAndServerAddresses) {
  const std::string push = "/third-party/megvii/shenxing/face-recognition/dev-1";
  auto from = [&](const char* source) { return Send("POST", push, "", "{}", source).status; };

  // Nothing configured: nothing to check against.
  Start(Options());
  EXPECT_EQ(from("127.0.0.1"), 200);

  AppConfig c = configstore::DefaultAppConfig();
  AccessControlDevice d;
  d.ID = "dev-1";
  d.IPAddress = "127.0.0.5";
  c.Devices = {d};
  AccessControlServer s;
  s.ID = "srv-1";
  s.IPAddress = "127.0.0.6:8080";
  c.Servers = {s};
  ASSERT_TRUE(SaveAppConfig(c));
  EXPECT_EQ(from("127.0.0.1"), 403);
  EXPECT_EQ(from("127.0.0.7"), 403);
  EXPECT_EQ(from("127.0.0.5"), 200);
  EXPECT_EQ(from("127.0.0.6"), 200);
  auto refused = auth_->Refusals();
  EXPECT_EQ(refused.count, 2u);
  EXPECT_EQ(refused.last_address, "127.0.0.7");
  auto session = testing::LoginInstaller(port_);
  auto shown = ParseJson(Send("GET", "/api/event-sources", session.HeaderLines()).body).value();
  EXPECT_EQ(shown["data"]["refusedCount"], 2);
  EXPECT_EQ(shown["data"]["lastRefusedAddress"], "127.0.0.7");
  EXPECT_EQ(shown["data"]["check"], "on");

  // Sites behind address translation turn the check off.
  AuthOptions off = Options();
  off.source_check = false;
  Start(off);
  EXPECT_EQ(from("127.0.0.1"), 200);
  EXPECT_EQ(from("127.0.0.5"), 200);
}

TEST(AuthSettings, ReadFromTheEnvironment) {
  testing::ScopedEnv hosts("HTTP_ALLOWED_HOSTS", " gw.site.lan, Door-Gateway:4444 ,,"), check("EVENT_SOURCE_CHECK", "off"),
      file("ADMIN_PASSWORD_FILE", "/etc/norvane/pw");
  AuthOptions o = AuthOptionsFromSettings();
  EXPECT_EQ(o.allowed_hosts, (std::vector<std::string>{"gw.site.lan", "door-gateway"}));
  EXPECT_FALSE(o.source_check);
  EXPECT_EQ(o.password_file, "/etc/norvane/pw");
  testing::ScopedEnv on("EVENT_SOURCE_CHECK", nullptr);
  EXPECT_TRUE(AuthOptionsFromSettings().source_check);
}

}  // namespace
}  // namespace norvane::web
