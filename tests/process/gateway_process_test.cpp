// The gateway executable as a child process: its files, start banner, settings file,
// broker connection and shutdown. The executable is copied into a fresh directory that is
// not a temporary build location (it only moves into its own directory then), wherever the
// checkout lives.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/records.h"
#include "services/gateway_lifecycle.h"
#include "services/self_update.h"
#include "support/mosquitto.h"
#include "support/installer_session.h"
#include "support/test_support.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::BuiltProgram;
using testing::ChildProcess;
using testing::FreePort;

constexpr auto kStartTimeout = std::chrono::seconds(20);  // sanitizer builds on a busy machine
// The 57-dash line that opens and closes the start banner; Banner looks for it.
const std::string kSeparator(57, '-');

// Where gateway copies go: below the build directory, or below the user's cache directory
// when the build directory is itself in a temporary location (a clone under /tmp).
std::string GatewayParentDir() {
  // Falls back to HOME/.cache when the build directory is temporary. If HOME is temporary too, a
  // failure is recorded but the build directory is still returned so the test can go on.
  if (!IsTemporaryBuildLocation(NORVANE_BUILD_DIR)) return std::string(NORVANE_BUILD_DIR) + "/process-tests";
  const char* home = std::getenv("HOME");
  if (home && *home && !IsTemporaryBuildLocation(home)) return std::string(home) + "/.cache/norvane-process-tests";
  ADD_FAILURE() << "no directory outside a temporary location for the gateway copies";
  return std::string(NORVANE_BUILD_DIR) + "/process-tests";
}

// A fresh directory holding a copy of the gateway.
class GatewayDir {
 public:
  // mkdtemp replaces XXXXXX with a unique name. With with_exe false the directory stays empty, for
  // use as another working directory.
  explicit GatewayDir(bool with_exe = true, std::string parent = GatewayParentDir()) {
    fs::create_directories(parent);
    std::string tmpl = parent + "/gw-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (with_exe) fs::copy_file(BuiltProgram("norvane-gateway"), Exe());
  }
  ~GatewayDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string Exe() const { return path_ + "/norvane-gateway"; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  bool Exists(const std::string& name) const { return fs::exists(File(name)); }
  // A missing file reads as an empty string, which is what the .bak comparisons rely on.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(File(name), std::ios::binary) << content;
  }

 private:
  std::string path_;
};

// Every setting the start reads is unset unless a test gives it; the HTTP port is a free one.
std::map<std::string, std::string> CleanEnv(std::map<std::string, std::string> extra = {}) {
  // Each listed setting gets "\x01unset", API_SERVICE_PORT gets a free port, then `extra`
  // overrides any of them, the port included.
  std::map<std::string, std::string> env;
  for (const char* name : {"GATEWAY_COMMUNICATION_MODE", "MQTT_ENABLED", "MQTT_BROKER_ADDRESS", "MQTT_BROKER_PORT",
                           "MQTT_CLIENT_ID", "GATEWAY_ID", "GATEWAY_NAME", "TENANT_ID", "CORE_API_BASE_URL",
                           "GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "SYNC_INTERVAL_MINUTES"})
    env[name] = "\x01unset";
  env["API_SERVICE_PORT"] = std::to_string(FreePort());
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// Log lines without their "2024/01/31 23:59:59 " prefix, which every line must carry.
std::vector<std::string> LogLines(const std::string& text) {
  // Anchored at line start. A line without the prefix fails the test but is kept whole. For a
  // matching line, m.length() is the 20-character prefix that gets cut off.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << "unprefixed log line: " << line;
    lines.push_back(m.empty() ? line : line.substr(m.length()));
  }
  return lines;
}

// The six banner lines, from the first separator on.
std::vector<std::string> Banner(const std::vector<std::string>& lines) {
  // Up to six lines from the first separator; fewer if the log ends sooner, which is why Start
  // waits for exactly six.
  auto it = std::find(lines.begin(), lines.end(), kSeparator);
  if (it == lines.end()) return {};
  return std::vector<std::string>(it, std::min(it + 6, lines.end()));
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Starts the gateway from another working directory and waits for the finished banner.
std::unique_ptr<ChildProcess> Start(const GatewayDir& dir, std::map<std::string, std::string> env,
                                    const std::string& cwd = NORVANE_BUILD_DIR) {
  // The working directory defaults to the build directory, not the gateway's own, so tests can see
  // where files land. Both waits are EXPECTs, so the child is returned even after a timeout.
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{dir.Exe()}, std::move(env), cwd);
  EXPECT_TRUE(child->WaitForStderr("API Port:", kStartTimeout)) << child->Stderr();
  EXPECT_TRUE(testing::WaitUntil([&] { return Banner(LogLines(child->Stderr())).size() == 6; }, kStartTimeout));
  return child;
}

// Stops with SIGTERM and expects the orderly exit.
std::vector<std::string> Stop(ChildProcess& child) {
  // An orderly stop exits with status 0 within one second.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(std::chrono::seconds(1)), 0);
  return LogLines(child.Stderr());
}

TEST(GatewayProcess, CreatesItsConfigurationBesideTheExecutable) {
  // `elsewhere` holds no executable and serves as the working directory. config.json must appear
  // beside the executable and not there.
  GatewayDir dir, elsewhere(false);
  auto child = Start(dir, CleanEnv(), elsewhere.path());
  auto lines = Stop(*child);

  const std::string config = dir.Read("config.json");
  // The exact layout of a fresh config. The group captures a version-4 UUID: a 4 opens the third
  // group and 8, 9, a or b opens the fourth.
  static const std::regex form(
      "\\{\n"
      "  \"IP_ADDRESS\": \"\",\n"
      "  \"GATEWAY_NAME\": \"Norvane Gateway\",\n"
      "  \"GATEWAY_ID\": \"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\",\n"
      "  \"TENANT_ID\": \"\",\n"
      "  \"DEVICES\": \\[\\]\n"
      "\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(config, m, form)) << config;
  // The backup matches byte for byte, and the file mode is 0600.
  EXPECT_EQ(dir.Read("config.json.bak"), config);
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(elsewhere.Exists("config.json"));

  EXPECT_TRUE(Has(lines, "Note: Error loading .env file. Proceeding with system environment variables."));
  EXPECT_TRUE(Has(lines, "[INIT] Generated new GATEWAY_ID: " + m[1].str()));
  EXPECT_TRUE(Has(lines, "[CONFIG-RECOVERY] Initializing fresh default config.json from environment/defaults"));
}

TEST(GatewayProcess, KeepsAnExistingGatewayId) {
  GatewayDir dir;
  // An existing config must survive unchanged: no rewrite, no backup and no [INIT] line.
  const std::string config =
      "{\n  \"IP_ADDRESS\": \"10.0.0.5\",\n  \"GATEWAY_NAME\": \"Lobby\",\n"
      "  \"GATEWAY_ID\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\n  \"TENANT_ID\": \"\",\n  \"DEVICES\": []\n}";
  dir.Write("config.json", config);
  auto child = Start(dir, CleanEnv());
  auto lines = Stop(*child);

  EXPECT_EQ(dir.Read("config.json"), config);
  EXPECT_FALSE(dir.Exists("config.json.bak"));  // nothing was saved
  for (const auto& l : lines) EXPECT_EQ(l.find("[INIT]"), std::string::npos) << l;
}

TEST(GatewayProcess, StartsEvenWhenItsDirectoryCannotBeWritten) {
  GatewayDir dir;
  // A directory named config.json.tmp makes creating the temp file fail, so every save fails while
  // reading still works.
  fs::create_directory(dir.File("config.json.tmp"));
  auto child = Start(dir, CleanEnv());
  auto lines = Stop(*child);

  const std::string cause = "error creating temp file for config.json: open config.json.tmp: is a directory";
  EXPECT_TRUE(Has(lines, "[CONFIG-RECOVERY] Warning: Failed to persist default config.json: " + cause));
  EXPECT_TRUE(Has(lines, "Failed to update config.json: " + cause));
  // The identifier check recovers once, not once per read. Later reads (the keep-alive loop)
  // recover again, as every read of a file that cannot be written does.
  auto first_save = std::find(lines.begin(), lines.end(), "Failed to update config.json: " + cause);
  // Counts [CONFIG-RECOVERY] lines up to the first failed save only; later ones come from repeated
  // reads.
  EXPECT_EQ(std::count_if(lines.begin(), first_save,
                          [](const std::string& l) { return l.find("[CONFIG-RECOVERY]") != std::string::npos; }),
            3);
}

TEST(GatewayProcess, ModeSelectionAndBanner) {
  const int port = FreePort();
  const std::string api = "       API Port: " + std::to_string(port);
  // CleanEnv leaves the broker address unset, so the banner shows an empty host before :1883.
  const std::string enabled = "       MQTT Status: Enabled (Broker: :1883)";
  const std::string disabled = "       MQTT Status: Disabled (HTTP Mode)";
  const std::string standalone =
      "[MQTT] MQTT is explicitly disabled or broker address is empty. Operating in HTTP/Standalone mode.";
  // One port and one directory serve every case, run one after another. Uppercase FALSE does not
  // disable MQTT; an unknown mode word is uppercased in the banner with MQTT disabled; 70000 is
  // passed on without a warning.
  const struct {
    const char* what;
    std::map<std::string, std::string> env;
    std::string mode, status;
    std::string warning = "";
  } cases[] = {
      {"nothing set", {}, "MQTT", enabled},
      {"MQTT_ENABLED=FALSE is not false", {{"MQTT_ENABLED", "FALSE"}}, "MQTT", enabled},
      {"MQTT_ENABLED=false", {{"MQTT_ENABLED", "false"}}, "HTTP", disabled},
      {"MQTT_ENABLED=0", {{"MQTT_ENABLED", "0"}}, "HTTP", disabled},
      {"mode mqtt wins over MQTT_ENABLED", {{"GATEWAY_COMMUNICATION_MODE", "mqtt"}, {"MQTT_ENABLED", "false"}}, "MQTT",
       enabled},
      {"mode http", {{"GATEWAY_COMMUNICATION_MODE", "http"}}, "HTTP", disabled},
      {"any other mode word", {{"GATEWAY_COMMUNICATION_MODE", "Serial"}}, "SERIAL", disabled},
      {"port letters", {{"MQTT_BROKER_PORT", "abc"}}, "MQTT", enabled,
       "[WARN] Invalid MQTT_BROKER_PORT ('abc'), falling back to default 1883"},
      {"port out of range passed on", {{"MQTT_BROKER_PORT", "70000"}}, "MQTT",
       "       MQTT Status: Enabled (Broker: :70000)"},
  };
  GatewayDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = c.env;
    env["API_SERVICE_PORT"] = std::to_string(port);
    auto child = Start(dir, CleanEnv(env));
    auto lines = Stop(*child);

    EXPECT_EQ(Banner(lines), (std::vector<std::string>{kSeparator, "[INFO] Gateway Service is running.",
                                                       "       Communication Mode: " + c.mode, c.status, api,
                                                       kSeparator}));
    // Expected in every case, even with mode MQTT, since no broker address is set.
    EXPECT_TRUE(Has(lines, standalone));
    // A warning line must appear exactly when the case names one.
    bool warned = std::any_of(lines.begin(), lines.end(),
                              [](const std::string& l) { return l.find("[WARN] Invalid MQTT_BROKER_PORT") == 0; });
    EXPECT_EQ(warned, !c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(Has(lines, c.warning));
    }
  }
}

TEST(GatewayProcess, SignalsGiveTheTwoShutdownLinesAndStatusZero) {
  GatewayDir dir;
  // Both signals must give status 0 in under a second.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto child = Start(dir, CleanEnv());
    const auto started = std::chrono::steady_clock::now();
    child->Signal(sig);
    EXPECT_EQ(child->Wait(std::chrono::seconds(1)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // Without an MQTT client the shutdown is exactly these two lines.
    auto lines = LogLines(child->Stderr());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "[INFO] Received shutdown signal. Initiating graceful shutdown...");
    EXPECT_EQ(lines.back(), "[SHUTDOWN] Application closed successfully.");
    // Exactly one [SHUTDOWN] line, since there is no MQTT client to disconnect.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("[SHUTDOWN]") != std::string::npos; }),
              1);  // no "[SHUTDOWN] MQTT Client disconnected."
  }
}

// An event accepted just before SIGTERM still reaches the core: intake stops, the queue
// drains, then the process exits.
TEST(GatewayProcess, AnEventAcceptedBeforeTheStopReachesTheCore) {
  GatewayDir dir;
  std::mutex mu;
  std::vector<std::string> records;
  httplib::Server core;
  // The 600 ms delay keeps this event in flight when SIGTERM arrives. The ".*" route registered
  // after it answers every other POST with {}.
  core.Post("/api/public/access-scan", [&](const httplib::Request& req, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // a slow core
    std::lock_guard lock(mu);
    records.push_back(req.body);
    res.set_content("{}", "application/json");
  });
  core.Post(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Binds a free loopback port first, so the port is known before the serving thread starts
  // listening.
  int core_port = core.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { core.listen_after_bind(); });
  // Declared after `serving`, so it is destroyed first: the server stops and the thread is joined
  // before the std::thread object is destroyed.
  struct StopCore {  // also when an assertion ends the test early
    httplib::Server& core;
    std::thread& serving;
    ~StopCore() {
      core.stop();
      serving.join();
    }
  } stop_core{core, serving};
  ASSERT_TRUE(testing::WaitUntil([&] { return core.is_running(); }, std::chrono::seconds(5)));

  // The 5 s drain fits inside the 5 s wait below, after the 600 ms core delay.
  auto env = CleanEnv({{"GATEWAY_COMMUNICATION_MODE", "HTTP"},
                       {"CORE_API_BASE_URL", "http://127.0.0.1:" + std::to_string(core_port)},
                       {"TENANT_ID", "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f"},
                       {"SHUTDOWN_DRAIN_SECONDS", "5"}});
  auto child = Start(dir, env);
  HttpClient http(std::chrono::seconds(5));
  // A face-recognition push for cam-1. Status 200 means the gateway accepted it before the stop.
  auto pushed = http.Post("http://127.0.0.1:" + env["API_SERVICE_PORT"] + "/third-party/dahua/camera/face-recognition/cam-1",
                          R"({"Events":[{"Code":"FaceRecognition","Data":{"RealUTC":1700000000}}]})",
                          {{"Content-Type", "application/json"}});
  ASSERT_TRUE(pushed) << pushed.error().message();
  ASSERT_EQ(pushed->status, 200) << pushed->body;
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(std::chrono::seconds(5)), 0);

  {
    std::lock_guard lock(mu);
    // Exactly one record reached the core, carrying the device id taken from the push path.
    ASSERT_EQ(records.size(), 1u) << child->Stderr();
    EXPECT_NE(records[0].find(R"("accessControlDeviceId":"cam-1")"), std::string::npos) << records[0];
  }
  auto lines = LogLines(child->Stderr());
  // The event waits in the durable outbox; the drain says nothing is left on disk.
  auto drained = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("[SHUTDOWN] Outbox drained: ");
  });
  ASSERT_NE(drained, lines.end()) << child->Stderr();
  EXPECT_TRUE(drained->ends_with(", 0 left on disk for the next start")) << *drained;
  EXPECT_EQ(lines.back(), "[SHUTDOWN] Application closed successfully.");
}

TEST(GatewayProcess, DotEnvFillsGapsButNeverOverrides) {
  GatewayDir dir;
  const int env_port = FreePort();
  // CleanEnv leaves the name and the mode unset, so the .env values fill them. API_SERVICE_PORT=1
  // loses to the port the environment gives.
  dir.Write(".env",
            "GATEWAY_NAME=From Dot Env\n"
            "GATEWAY_COMMUNICATION_MODE=http\n"
            "API_SERVICE_PORT=1\n");
  auto child = Start(dir, CleanEnv({{"API_SERVICE_PORT", std::to_string(env_port)}}));
  auto lines = Stop(*child);

  EXPECT_FALSE(Has(lines, "Note: Error loading .env file. Proceeding with system environment variables."));
  auto banner = Banner(lines);
  ASSERT_EQ(banner.size(), 6u);
  EXPECT_EQ(banner[2], "       Communication Mode: HTTP");
  EXPECT_EQ(banner[4], "       API Port: " + std::to_string(env_port));
  auto cfg = Unmarshal<AppConfig>(dir.Read("config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->GatewayName, "From Dot Env");
}

// Temporary in these cases: a whole component that is tmp or Temp, the T under /var/folders, or
// one beginning with go-build. Components that merely contain tmp or Temp, and the empty path, are
// not.
TEST(WorkingDirectoryRule, TemporaryLocationsAreWholePathComponents) {
  const struct {
    const char* dir;
    bool temporary;
  } cases[] = {
      {"/tmp", true},
      {"/tmp/x/build", true},
      {"/var/folders/ab/T/go-build123/b001/exe", true},
      {"/var/folders/ab/T", true},
      {"/home/x/go-build42", true},
      {"C:\\Users\\x\\AppData\\Local\\Temp\\gw", true},
      {"/home/x/tmpfiles", false},
      {"/home/x/mytmp/build", false},
      {"/opt/Tools/gateway", false},
      {"/srv/Temporary", false},
      {"/home/x/src/norvane/build", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryBuildLocation(c.dir), c.temporary) << c.dir;
}

// A restart asked for on another thread reaches the main thread's wait as SIGTERM does.
TEST(ShutdownSignal, RequestFromAnotherThreadEndsTheWait) {
  // The signal mask and the wait happen in a forked child so the test process is untouched. The
  // child reports the result through its exit status: 0 only if the wait returned SIGTERM.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(5);  // bounded even if the wait never ends
    BlockShutdownSignals();
    std::thread other([] { RequestShutdown(); });
    int sig = WaitForShutdownSignal();
    other.join();
    _exit(sig == SIGTERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // If the alarm fires, the child ends by a signal, not an exit, and this fails.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GatewayProcess, StaysInTheWorkingDirectoryWhenRunFromTmp) {
  // Placed under /tmp directly instead of GatewayParentDir. Exit status 127 within a second means
  // exec failed, and the test is skipped.
  GatewayDir tmp(true, "/tmp");  // a temporary build location
  GatewayDir cwd(false);
  ChildProcess child({tmp.Exe()}, CleanEnv(), cwd.path());
  if (!child.WaitForStderr("API Port:", kStartTimeout) && child.Wait(std::chrono::seconds(1)) == 127)  // exec failed
    GTEST_SKIP() << "/tmp does not allow running programs here";
  Stop(child);

  // Run from a temporary location, the gateway keeps its config in the working directory.
  EXPECT_TRUE(cwd.Exists("config.json"));
  EXPECT_FALSE(tmp.Exists("config.json"));
}

// A signed release on an HTTPS server of its own CA: the gateway answers at once, refuses a
// second request while the first runs, swaps the file, restarts once as the new build and
// answers again on its port.
TEST(GatewayProcess, SelfUpdateSwapsTheFileAndRestartsOnceAsTheNewBuild) {
  GatewayDir dir;
  testing::TempDir keys;
  const std::string k = keys.path();
  // Runs a command with all its output discarded; the result is std::system's status, 0 on
  // success.
  auto shell = [](const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(shell("cd " + k +
                  " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key"
                  " -out ca.pem -days 2 -subj /CN=release-ca"
                  " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr"
                  " -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1' > ext.cnf"
                  " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2"
                  " -extfile ext.cnf && openssl genpkey -algorithm ed25519 -out release.key"
                  " && openssl pkey -in release.key -pubout -out release.pub && chmod 600 release.pub"
                  " && mkdir -p releases/gateway"),
            0);
  // The new build: the same program with a marker after its end (the loader ignores it).
  const std::string release = dir.Read("norvane-gateway") + "\nnew-build-marker\n";
  // The release is the running executable with a trailing marker, so the swapped file can be told
  // apart from the original.
  keys.Write("releases/gateway/build", release);
  // Signs the build as version 2.0.0 with release.key, under ReleaseFileName().
  ASSERT_EQ(shell(std::string(NORVANE_SOURCE_DIR) + "/tools/sign-release.sh " + keys.File("releases/gateway/build") +
                  " 2.0.0 " + keys.File("release.key") + " " + ReleaseFileName()),
            0);
  // Serves the releases directory over HTTPS with the certificate from the test CA, which the
  // gateway trusts through TLS_CA_FILE.
  httplib::SSLServer releases(keys.File("srv.pem").c_str(), keys.File("srv.key").c_str());
  releases.set_mount_point("/releases/gateway", keys.File("releases/gateway"));
  int release_port = releases.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { releases.listen_after_bind(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return releases.is_running(); }, std::chrono::seconds(5)));

  auto env = CleanEnv({{"GATEWAY_COMMUNICATION_MODE", "HTTP"},
                       {"CORE_API_BASE_URL", "http://127.0.0.1:1"},
                       {"UPDATE_RELEASE_BASE_URL", "https://127.0.0.1:" + std::to_string(release_port) + "/releases/gateway"},
                       {"UPDATE_PUBLIC_KEY_FILE", keys.File("release.pub")},
                       {"TLS_CA_FILE", keys.File("ca.pem")},
                       {"ADMIN_PASSWORD_FILE", testing::WriteInstallerPasswordFile(keys.path())},
                       {"INVOCATION_ID", "\x01unset"}});
  const std::string api = "http://127.0.0.1:" + env["API_SERVICE_PORT"];
  auto child = Start(dir, env);
  // Read after the start and before the update, to compare with norvane-gateway.old.
  const std::string original = dir.Read("norvane-gateway");
  HttpClient http(std::chrono::seconds(5));
  auto session = testing::LoginInstaller(std::stoi(env["API_SERVICE_PORT"]));
  ASSERT_TRUE(session.ok()) << child->Stderr();
  auto first = http.Post(api + "/api/system/update", "", session.Headers());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find("Gateway update initiated"), std::string::npos) << first->body;
  auto second = http.Post(api + "/api/system/update", "", session.Headers());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);

  // Restarted once: the start banner shows twice, then the new build answers.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Two "is running" lines mean exactly one restart, as the new build.
        auto lines = LogLines(child->Stderr());
        return std::count(lines.begin(), lines.end(), "[INFO] Gateway Service is running.") == 2;
      },
      std::chrono::seconds(20)))
      << child->Stderr();
  // The file is swapped, and the old build is kept as norvane-gateway.old.
  EXPECT_EQ(dir.Read("norvane-gateway"), release);
  EXPECT_EQ(dir.Read("norvane-gateway.old"), original);
  // The restarted build must answer on the same API port.
  ASSERT_TRUE(testing::WaitUntil([&] { auto r = http.Get(api + "/health"); return r && r->status == 200; },
                                 std::chrono::seconds(15)));
  auto lines = Stop(*child);
  EXPECT_TRUE(Has(lines, "[INFO] Received shutdown signal. Initiating graceful shutdown..."));
  releases.stop();
  serving.join();
  // The new build announces it will be kept only after a minute of running.
  EXPECT_TRUE(Has(lines, "[UPDATE] First start of version 2.0.0 after an update; it is kept once it has run for 1m0s"));

  // The new build ended before it had run for a minute: the next start goes back to the old.
  auto again = Start(dir, env);
  // The new build stopped before a minute had passed, so this start restores the original and
  // leaves no pending-update file.
  EXPECT_TRUE(again->WaitForStderr("rolled back to the previous build (version 1.0.0)", kStartTimeout))
      << again->Stderr();
  EXPECT_EQ(dir.Read("norvane-gateway"), original);
  EXPECT_FALSE(dir.Exists("norvane-gateway.update-pending"));
  Stop(*again);
}

}  // namespace
}  // namespace norvane
