// GET /api/status and GET /metrics: rows follow the configuration, the exposition passes
// promtool with 2,000 devices and hostile ids, and the executable reports a pushed event.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"
#include "devsim/core_sim.h"
#include "support/installer_session.h"
#include "support/test_support.h"
#include "web/status_handler.h"

namespace norvane {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Both passwords set in these builders contain "secret", which the status test uses to show no
// credential reaches the JSON.
AccessControlDevice Device(std::string id, std::string name = {}) {
  AccessControlDevice d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Model = "SHENXING";
  d.IPAddress = "10.0.0.5";
  d.Password = "device-secret";
  return d;
}

// Devices are listed d-2 first, then d-1 twice, to check row order and deduplication.
AppConfig SiteConfig() {
  AppConfig c;
  c.GatewayName = "Lobby";
  c.Devices = {Device("d-2", "Staff door"), Device("d-1", "Main entrance"), Device("d-1", "duplicate")};
  AccessControlServer s;
  s.ID = "s-1";
  s.Model = "B3R";
  s.Password = "server-secret";
  c.Servers = {s};
  return c;
}

// Runs `promtool check metrics` on `text`; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  // The metrics text goes to promtool on stdin, and 2>&1 puts its diagnostics in the returned
  // output. The run is limited to 60 s.
  TempDir dir;
  dir.Write("metrics.txt", text);
  ChildProcess p({"/bin/sh", "-c", "promtool check metrics < metrics.txt 2>&1"}, {}, dir.path());
  int rc = p.Wait(std::chrono::seconds(60));
  return {rc, p.Stdout() + p.Stderr()};
}
// Only this fixed path is checked. A promtool elsewhere counts as missing, and the promtool steps
// are skipped.
bool HavePromtool() { return std::filesystem::exists("/usr/bin/promtool"); }

TEST(StatusJsonTest, RowsFollowTheConfigurationWithWhatTheModelKnows) {
  StatusModel model;
  // As the expectations show, the second field marks a server and the third marks reachability:
  // s-1 comes out unreachable and d-1 reachable. "gone" is not in the configuration, so it
  // produces no row.
  model.RecordLiveness({{"d-1", false, true}, {"s-1", true, false}, {"gone", false, true}});
  model.RecordEventReceived("d-1", "SUCCESS");
  model.RecordPushCheck("d-1", false, "callback registration failed: 401");
  model.RecordPersonSync("d-1", 5, 2);
  // The oldest entry is 4000 ms old, so the age is at least 4 s. The check allows 3.9 as slack.
  model.RecordOutbox(OutboxSnapshot{.depth = 2, .bytes = 10, .oldest_ms = UnixMillisNow() - 4000});

  Json j = Json::parse(DumpJson(web::StatusJson(model.Snapshot(), SiteConfig())));
  ASSERT_EQ(j["devices"].size(), 2u);  // configuration order, the duplicate id once, "gone" not at all
  EXPECT_EQ(j["devices"][0]["id"], "d-2");
  // d-2 had no probe and no event, so its state is "unknown" and its times are null.
  EXPECT_EQ(j["devices"][0]["state"], "unknown");
  EXPECT_TRUE(j["devices"][0]["since"].is_null());
  EXPECT_TRUE(j["devices"][0]["lastEvent"].is_null());
  const Json& d1 = j["devices"][1];
  EXPECT_EQ(d1["name"], "Main entrance");
  EXPECT_EQ(d1["state"], "reachable");
  EXPECT_TRUE(Time::ParseRFC3339(d1["since"].get<std::string>()).has_value());
  EXPECT_EQ(d1["lastEvent"]["result"], "SUCCESS");
  EXPECT_EQ(d1["eventsLastHour"], 1);
  EXPECT_EQ(d1["pushCheck"]["ok"], false);
  EXPECT_EQ(d1["personSync"]["success"], 5);
  EXPECT_EQ(d1["personSync"]["failure"], 2);
  ASSERT_EQ(j["servers"].size(), 1u);
  EXPECT_EQ(j["servers"][0]["state"], "unreachable");

  // The received chart has 60 buckets, and the single event lands in the last one, index 59.
  EXPECT_EQ(j["events"]["received"].size(), 60u);
  EXPECT_EQ(j["events"]["received"][59], 1);
  EXPECT_EQ(j["events"]["totals"]["received"], 1);
  EXPECT_EQ(j["outbox"]["depth"], 2);
  EXPECT_GE(j["outbox"]["oldestAgeSeconds"].get<double>(), 3.9);
  // The failed push check is the first error, in area "push".
  EXPECT_EQ(j["errors"][0]["area"], "push");
  const std::string text = j.dump();
  // Scans the whole dump, which covers both the device and server passwords.
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(MetricsTest, ExpositionPassesPromtoolWithTwoThousandDevicesAndHostileIds) {
  AppConfig config;
  StatusModel model;
  std::vector<ProbeOutcome> probes;
  for (int i = 0; i < 2000; ++i) {
    config.Devices.push_back(Device("dev-" + std::to_string(i)));
    // Devices where i % 3 == 0 are down, so dev-0 reports 0.
    probes.push_back({config.Devices.back().ID, false, i % 3 != 0});
  }
  const std::string hostile = "a\"b\\c\nd";
  config.Devices.push_back(Device(hostile));
  probes.push_back({hostile, false, true});
  AccessControlServer s;
  s.ID = "srv-1";
  config.Servers = {s};
  probes.push_back({"srv-1", true, true});
  model.RecordLiveness(probes);
  // 500 events over 40 ids: 500 = 12×40 + 20, so dev-0 to dev-19 get 13 and the rest get 12. That
  // gives dev-1 13, and the total is 501 with the hostile event.
  for (int i = 0; i < 500; ++i) model.RecordEventReceived("dev-" + std::to_string(i % 40), "SUCCESS");
  model.RecordEventReceived(hostile, "SUCCESS");
  model.RecordPushCheck("dev-1", true, "callback registered");
  model.RecordPersonSync("dev-1", 3, 0);
  model.RecordMqttState("connected");

  const std::string text = web::RenderMetrics(model.Snapshot(), config, model.MemoryBytes());
  EXPECT_NE(text.find("norvane_device_up{id=\"a\\\"b\\\\c\\nd\",kind=\"device\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("norvane_device_up{id=\"dev-0\",kind=\"device\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("norvane_device_up{id=\"srv-1\",kind=\"server\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("norvane_events_received_total 501\n"), std::string::npos);
  EXPECT_NE(text.find("norvane_device_events_received_total{id=\"dev-1\",kind=\"device\"} 13\n"), std::string::npos);
  EXPECT_NE(text.find("norvane_device_person_sync_results_total{id=\"dev-1\",kind=\"device\",outcome=\"success\"} 3\n"),
            std::string::npos);
  EXPECT_NE(text.find("norvane_mqtt_connected 1\n"), std::string::npos);
  // The skip comes after the text checks, so they still run without promtool.
  if (!HavePromtool()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  auto [rc, out] = Promtool(text);
  EXPECT_EQ(rc, 0) << out;
}

// Unset or empty means enabled. The cases show the off words are read without regard to case and
// with the surrounding spaces trimmed.
TEST(MetricsTest, SettingTurnsTheRouteOff) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true}, {"true", true}, {"1", true}, {"false", false},
               {"FALSE", false},    {"0", false}, {" off ", false}, {"no", false}};
  for (const auto& c : cases) {
    testing::ScopedEnv env("METRICS_ENABLED", c.value);
    EXPECT_EQ(web::MetricsEnabled(), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

// The executable: a pushed terminal event shows in /api/status and /metrics, which promtool accepts.
class StatusProcess : public ::testing::Test {
 protected:
  // Copies the built executable into the temp directory and runs it there with config.json and a
  // one-device configuration.
  void Start(const std::string& metrics_enabled) {
    std::filesystem::copy_file(testing::BuiltProgram("norvane-gateway"), dir_.File("norvane-gateway"));
    ::chmod(dir_.File("norvane-gateway").c_str(), 0755);
    dir_.Write("config.json", R"({"IP_ADDRESS":"127.0.0.1","GATEWAY_NAME":"t","GATEWAY_ID":"5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6",
        "TENANT_ID":"0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10",
        "DEVICES":[{"id":"dev-1","name":"Main entrance","model":"SHENXING","ipAddress":"127.0.0.1","port":)" +
                                   std::to_string(testing::FreePort()) + R"(}]})");
    port_ = testing::FreePort();
    gateway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dir_.File("norvane-gateway")},
        std::map<std::string, std::string>{{"API_SERVICE_PORT", std::to_string(port_)},
                                           {"MQTT_ENABLED", "false"},
                                           {"GATEWAY_COMMUNICATION_MODE", "\x01unset"},
                                           {"CORE_API_BASE_URL", core_.BaseUrl()},
                                           {"UPLOAD_STORAGE_DRIVER", "core"},
                                           {"UPLOAD_CAPTURE_IMAGE", "false"},
                                           {"METRICS_ENABLED", metrics_enabled},
                                           {"ADMIN_PASSWORD_FILE", testing::WriteInstallerPasswordFile(dir_.path())}},
        dir_.path());
    // Waits up to 10 s for the port, then logs in as installer. Both failures print the gateway's
    // stderr.
    ASSERT_TRUE(testing::WaitForPort(port_, std::chrono::seconds(10))) << gateway_->Stderr();
    session_ = testing::LoginInstaller(port_);
    ASSERT_TRUE(session_.ok()) << gateway_->Stderr();
  }
  // gateway_ is null when Start never ran. Otherwise the gateway gets SIGTERM and up to 5 s to
  // exit.
  void TearDown() override {
    if (!gateway_) return;
    gateway_->Signal(SIGTERM);
    gateway_->Wait(std::chrono::seconds(5));
  }
  // {status, body}
  std::pair<int, std::string> Get(const std::string& path, std::vector<std::string> extra = {}) {
    // -w appends a newline and the status code after the body, and Get splits at the last newline.
    // For example, "{}\n200" gives {200, "{}"}. -m 20 keeps curl within the 30 s wait.
    std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-w", "\n%{http_code}"};
    for (const auto& [name, value] : session_.Headers()) argv.insert(argv.end(), {"-H", name + ": " + value});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    ChildProcess curl(argv);
    EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0) << curl.Stderr();
    std::string out = curl.Stdout();
    size_t nl = out.rfind('\n');
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }

  TempDir dir_;
  devsim::CoreSim core_;
  int port_ = 0;
  testing::InstallerSession session_;
  std::unique_ptr<ChildProcess> gateway_;
};

TEST_F(StatusProcess, PushedEventShowsInStatusAndMetrics) {
  ASSERT_NO_FATAL_FAILURE(Start("\x01unset"));
  // The body is written to a file and sent with --data-binary @file, so its bytes go unchanged.
  dir_.Write("push.json", R"({"person_name":"Anna Souza","person_id":"p-1","pass_type":1,"timestamp":1700000000000})");
  auto [push_status, push_body] = Get("/third-party/megvii/shenxing/face-recognition/dev-1",
                                      {"-H", "Content-Type: application/json", "--data-binary", "@" + dir_.File("push.json")});
  ASSERT_EQ(push_status, 200) << push_body;
  // One access-scan request reaching the core simulator shows the event was forwarded.
  ASSERT_TRUE(core_.WaitForRequests("/api/public/access-scan", 1, std::chrono::seconds(10))) << gateway_->Stderr();

  Json status;
  // Polls until the forwarded total is 1, because the status can be read before forwarding is
  // counted.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto [code, body] = Get("/api/status");
        if (code != 200) return false;
        status = Json::parse(body);
        return status["events"]["totals"]["forwarded"] == 1;
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["id"], "dev-1");
  EXPECT_EQ(status["devices"][0]["eventsLastHour"], 1);
  EXPECT_FALSE(status["devices"][0]["lastEvent"].is_null());
  int in_chart = 0;
  // The sum over all chart buckets must be exactly the one pushed event.
  for (const auto& v : status["events"]["received"]) in_chart += v.get<int>();
  EXPECT_EQ(in_chart, 1);
  // MQTT_ENABLED is "false", so the state reads "disabled".
  EXPECT_EQ(status["gateway"]["mqtt"]["state"], "disabled");
  EXPECT_EQ(status["outbox"]["source"], "outbox");  // events wait in the durable outbox

  auto [code, metrics] = Get("/metrics");
  ASSERT_EQ(code, 200);
  EXPECT_NE(metrics.find("norvane_events_forwarded_total 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("norvane_device_events_received_total{id=\"dev-1\",kind=\"device\"} 1\n"), std::string::npos);
  if (!HavePromtool()) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  auto [rc, out] = Promtool(metrics);
  EXPECT_EQ(rc, 0) << out;
}

TEST_F(StatusProcess, MetricsOffLeavesStatusOn) {
  // METRICS_ENABLED=false removes /metrics, which answers 404, while /api/status still answers
  // 200.
  ASSERT_NO_FATAL_FAILURE(Start("false"));
  EXPECT_EQ(Get("/metrics").first, 404);
  EXPECT_EQ(Get("/api/status").first, 200);
}

}  // namespace
}  // namespace norvane
