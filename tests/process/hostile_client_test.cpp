// The gateway executable against hostile clients on loopback: deep and huge JSON bodies on
// every JSON route, a connection flood from one address under a 1,024-descriptor limit,
// slow headers, and parallel large bodies. Every wait is bounded; connections held, times
// and memory are printed as figures, not asserted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "services/gateway_lifecycle.h"
#include "support/installer_session.h"
#include "support/mosquitto.h"
#include "support/test_support.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A copy of the gateway in a directory of its own (outside temporary locations, so it
// keeps its files beside itself), in HTTP mode with an unreachable core.
class HostileGateway {
 public:
  explicit HostileGateway(std::map<std::string, std::string> extra = {}, unsigned nofile = 0,
                          const std::string& config_json = {}) {
    std::string parent = IsTemporaryBuildLocation(NORVANE_BUILD_DIR)
                             ? std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.cache/norvane-process-tests"
                             : std::string(NORVANE_BUILD_DIR) + "/process-tests";
    fs::create_directories(parent);
    std::string tmpl = parent + "/hostile-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::copy_file(testing::BuiltProgram("norvane-gateway"), dir_ + "/norvane-gateway");
    if (!config_json.empty()) std::ofstream(dir_ + "/config.json") << config_json;
    port_ = testing::FreePort();
    std::map<std::string, std::string> env{{"API_SERVICE_PORT", std::to_string(port_)},
                                           {"GATEWAY_COMMUNICATION_MODE", "HTTP"},
                                           {"CORE_API_BASE_URL", "http://127.0.0.1:9"},
                                           {"MQTT_BROKER_ADDRESS", "\x01unset"},
                                           {"NOTIFY_SOCKET", "\x01unset"},
                                           {"ADMIN_PASSWORD_FILE", testing::WriteInstallerPasswordFile(dir_)}};
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv{dir_ + "/norvane-gateway"};
    // The limit applies to the gateway alone, never to the test runner.
    if (nofile) argv.insert(argv.begin(), {"prlimit", "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile), "--"});
    child_ = std::make_unique<ChildProcess>(argv, env, dir_);
    ready_ = child_->WaitForStderr("API Port:", 20s) && testing::WaitForPort(port_, 20000ms);
    // Management routes need the installer's session; a flood under a tiny descriptor limit may refuse the login.
    if (ready_ && !nofile) session_ = testing::LoginInstaller(port_);
  }
  ~HostileGateway() {
    child_->Signal(SIGTERM);
    child_->Wait(5s);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  // The installer's cookie and CSRF token as raw header lines.
  std::string session() const { return session_.ok() ? session_.HeaderLines() : ""; }
  ChildProcess& child() { return *child_; }
  // VmRSS or VmHWM of the gateway, in MiB.
  double MemoryMiB(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(field)) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
    return -1;
  }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
  testing::InstallerSession session_;
  bool ready_ = false;
};

// A TCP connection to the gateway from `source` (any 127.0.0.0/8 address); -1 on failure.
int Dial(int port, const char* source = "127.0.0.1", std::chrono::seconds timeout = 30s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string head, body;
  double seconds = 0;
};

// One request with "Connection: close"; reads until the server closes.
Answer Exchange(int port, const std::string& method, const std::string& path, const std::string& body = {},
                const char* source = "127.0.0.1", const std::string& headers = {}) {
  auto start = Clock::now();
  Answer a;
  int fd = Dial(port, source);
  if (fd < 0) return a;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
  if (method != "GET") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  for (size_t sent = 0; sent < req.size();) {
    ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer (413, 503) and close before reading it all
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  a.seconds = Seconds(Clock::now() - start);
  if (in.starts_with("HTTP/1.1 ")) a.status = std::atoi(in.c_str() + 9);
  auto split = in.find("\r\n\r\n");
  a.head = in.substr(0, split);
  if (split != std::string::npos) a.body = in.substr(split + 4);
  return a;
}

// True while the server keeps `fd` open (nothing to read yet, no end of stream).
bool StillOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(HostileClient, DeepAndHugeJsonBodiesOnEveryJsonRoute) {
  HostileGateway gw;
  ASSERT_TRUE(gw.ready()) << gw.child().Stderr();
  const std::vector<std::string> routes = {
      "/api/config/", "/api/gateway/activate", "/api/device/test", "/api/device/execute-function",
      "/api/device/clear-persons", "/api/device/sync-ntp", "/api/device/sync-all-ntp", "/api/device/info",
      "/api/server/test", "/api/server/execute-function", "/api/server/set-callback", "/api/server/info",
      "/api/sync/people", "/api/sync/people/stop", "/third-party/megvii/shenxing/face-recognition/d1",
      "/third-party/uniubi/ufacex/face-recognition/d1", "/third-party/dahua/camera/face-recognition/d1",
      "/api/debug/inspect"};
  const std::string deep_params =
      R"({"targetId":"d1","function":"getInfo","params":{"a":)" + Nested(200000) + "}}";
  const std::string over_limit(17u << 20, ' ');  // past API_MAX_BODY_BYTES (16 MiB)
  struct Body {
    const char* name;
    std::string text;
  };
  const std::vector<Body> bodies = {{"200,000-deep params", deep_params},
                                    {"1,001 levels", Nested(1001)},
                                    {"unclosed 100,000 levels", std::string(100000, '{')},
                                    {"17 MiB", over_limit}};
  for (const auto& route : routes)
    for (const auto& b : bodies) {
      Answer a = Exchange(gw.port(), "POST", route, b.text, "127.0.0.1", gw.session());
      EXPECT_TRUE(a.status >= 200 && a.status < 500) << route << " with " << b.name << ": " << a.status << " " << a.body;
      if (b.text.size() > (16u << 20)) EXPECT_EQ(a.status, 413) << route;
    }
  // The case that ended the process: 400, and the gateway serves on.
  Answer deep = Exchange(gw.port(), "POST", "/api/device/execute-function", deep_params, "127.0.0.1", gw.session());
  EXPECT_EQ(deep.status, 400);
  EXPECT_NE(deep.body.find("nesting deeper than 1000 levels"), std::string::npos) << deep.body;
  Answer wide = Exchange(gw.port(), "POST", "/api/device/execute-function",
                         R"({"targetId":"d1","function":"f","params":{"a":)" + Nested(40) + "}}", "127.0.0.1",
                         gw.session());
  EXPECT_EQ(wide.status, 400);
  EXPECT_NE(wide.body.find("params nested deeper than"), std::string::npos) << wide.body;
  EXPECT_EQ(Exchange(gw.port(), "GET", "/health").status, 200);
  EXPECT_TRUE(gw.child().Running());
}

// The acceptance case: the default soft limit of a service, 1,100 idle connections from one
// address, a push from another one meanwhile, and everything served again once they close.
TEST(HostileClient, IdleConnectionFloodFromOneAddressUnderTheDescriptorLimit) {
  HostileGateway gw({}, 1024);
  ASSERT_TRUE(gw.ready()) << gw.child().Stderr();
  std::vector<int> fds;
  for (int i = 0; i < 1100; ++i) {
    int fd = Dial(gw.port(), "127.0.0.2", 2s);
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);  // the refused ones are closed at once
  size_t held = std::count_if(fds.begin(), fds.end(), StillOpen);

  Answer push = Exchange(gw.port(), "POST", "/third-party/megvii/shenxing/face-recognition/d1", R"({"personId":"p"})");
  Answer page = Exchange(gw.port(), "GET", "/health");
  std::printf("[ FIGURES  ] 1,100 idle connections from 127.0.0.2 under a 1,024 descriptor limit: %zu held, %zu "
              "refused; push from 127.0.0.1 answered %d in %.3f s, /health %d in %.3f s\n",
              held, fds.size() - held, push.status, push.seconds, page.status, page.seconds);
  EXPECT_LT(held, fds.size());
  EXPECT_GT(push.status, 0);
  EXPECT_LT(push.status, 500);
  EXPECT_EQ(page.status, 200);

  for (int fd : fds) ::close(fd);
  Answer after;
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return (after = Exchange(gw.port(), "GET", "/health", {}, "127.0.0.2")).status == 200; }, 10000ms));
  EXPECT_TRUE(gw.child().Running());
}

TEST(HostileClient, SlowHeadersAreCutAtTheHeaderTimeOut) {
  HostileGateway gw(std::map<std::string, std::string>{{"HTTP_HEADER_TIMEOUT_SECONDS", "1"}});
  ASSERT_TRUE(gw.ready()) << gw.child().Stderr();
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = Dial(gw.port(), "127.0.0.3", 10s);
    ASSERT_GE(fd, 0);
    std::string part = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";  // never finished
    ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  int idle = Dial(gw.port(), "127.0.0.3", 10s);  // sends nothing at all
  fds.push_back(idle);
  EXPECT_EQ(Exchange(gw.port(), "GET", "/health").status, 200);
  auto start = Clock::now();
  double slowest = 0;
  for (int fd : fds) {
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);  // blocks until the server closes (SO_RCVTIMEO 10 s)
    EXPECT_EQ(n, 0) << "connection not closed by the server";
    slowest = Seconds(Clock::now() - start);
    ::close(fd);
  }
  std::printf("[ FIGURES  ] 21 slow-header connections closed by the server within %.1f s (header time-out 1 s)\n",
              slowest);
}

// Eight 15 MiB bodies at once: each answered, or refused with 503 and Retry-After once the
// in-flight bytes are at their cap; memory is given back once they are done.
TEST(HostileClient, ParallelLargeBodiesStayWithinTheInFlightCap) {
  HostileGateway gw;
  ASSERT_TRUE(gw.ready()) << gw.child().Stderr();
  double before = gw.MemoryMiB("VmRSS:");
  const std::string body(15u << 20, 'x');
  std::vector<Answer> answers(8);
  std::vector<std::thread> threads;
  for (auto& a : answers)
    threads.emplace_back([&] { a = Exchange(gw.port(), "POST", "/api/debug/inspect", body); });
  for (auto& t : threads) t.join();
  double peak = gw.MemoryMiB("VmHWM:");
  std::this_thread::sleep_for(2s);
  double after = gw.MemoryMiB("VmRSS:");
  int ok = 0, busy = 0;
  for (const auto& a : answers) {
    if (a.status == 200) ++ok;
    if (a.status == 503) {
      ++busy;
      EXPECT_NE(a.head.find("Retry-After:"), std::string::npos) << a.head;
    }
    EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status << " " << a.body;
  }
  std::printf("[ FIGURES  ] 8 x 15 MiB bodies in parallel: %d answered 200, %d refused 503; RSS %.1f MiB before, "
              "peak %.1f MiB, %.1f MiB 2 s after\n",
              ok, busy, before, peak, after);
  EXPECT_GT(ok, 0);
  EXPECT_EQ(Exchange(gw.port(), "GET", "/health").status, 200);
}

// A trigger route whose client goes away stops its work: the device sync against a core that
// never answers ends soon after the client closes, not at the client's 15 s time-out.
TEST(HostileClient, DeviceSyncEndsWhenItsClientGoesAway) {
  testing::SilentListener core;
  // MQTT mode without a broker: no heartbeat of its own waits on the silent core.
  HostileGateway gw(std::map<std::string, std::string>{{"CORE_API_BASE_URL", "http://127.0.0.1:" + std::to_string(core.port())},
                                                       {"GATEWAY_COMMUNICATION_MODE", "MQTT"}},
                    0, R"({"GATEWAY_ID":"5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6","TENANT_ID":"t1"})");
  ASSERT_TRUE(gw.ready()) << gw.child().Stderr();
  int fd = Dial(gw.port());
  ASSERT_GE(fd, 0);
  std::string req = "POST /api/sync/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" + gw.session() + "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(testing::WaitUntil([&] { return core.connections() > 0; }, 10000ms));
  ::close(fd);
  auto closed = Clock::now();
  bool ended = testing::WaitUntil(
      [&] { return gw.child().Stdout().find("\"/api/sync/devices\"") != std::string::npos; }, 10000ms);
  std::printf("[ FIGURES  ] device sync ended %.1f s after its client went away\n", Seconds(Clock::now() - closed));
  EXPECT_TRUE(ended) << gw.child().Stdout();
}

}  // namespace
}  // namespace norvane
