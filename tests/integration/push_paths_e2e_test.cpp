// MinMoe terminal pushes and B3R server reports through the gateway executable to the core's
// broker, and the push watchdog restoring a terminal's forgotten event host: real mosquitto,
// the fake core and the simulators, all on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "core/config_store.h"
#include "core/json.h"
#include "core/records.h"
#include "core/text.h"
#include "devsim/b3r_sim.h"
#include "devsim/core_sim.h"
#include "devsim/minmoe_sim.h"
#include "hardware/push_paths.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTenant = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kGateway = "6f5e4d3c-2b1a-4098-8f7e-6d5c4b3a2910";
constexpr const char* kPerson = "3f2a9c1e-7b5d-4e8f-9a0b-1c2d3e4f5a6b";  // enrolled on the MinMoe without hyphens
constexpr const char* kB3RPerson = "0b9d2c4e-1f3a-4c5b-8d7e-6f5a4b3c2d1e";

class Gateway {
 public:
  Gateway(const AppConfig& config, std::map<std::string, std::string> env) {
    std::string parent = std::string(NORVANE_BUILD_DIR) + "/e2e-tests";
    fs::create_directories(parent);
    std::string tmpl = parent + "/push-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::copy_file(BuiltProgram("norvane-gateway"), dir_ + "/norvane-gateway");
    std::ofstream(dir_ + "/config.json") << configstore::Serialize(config);
    for (const char* name : {"GATEWAY_ID", "GATEWAY_NAME", "TENANT_ID", "DESTINATION_HOST_ADDRESS", "S3_BUCKET_NAME",
                             "S3_ENDPOINT", "STORAGE_DRIVER", "UPLOAD_CAPTURE_IMAGE", "LOCATION_TIME_ZONE"})
      env.emplace(name, "\x01unset");
    port_ = FreePort();
    env["API_SERVICE_PORT"] = std::to_string(port_);
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_ + "/norvane-gateway"}, env, dir_);
  }
  ~Gateway() {
    if (child_->Running()) {
      child_->Signal(SIGTERM);
      child_->Wait(5s);
    }
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  ChildProcess& child() { return *child_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

class PushPathsEndToEnd : public ::testing::Test {
 protected:
  PushPathsEndToEnd() : core_("e2e-key"), peer_(broker_.port(), "core-" + std::to_string(FreePort())) {
    peer_.Subscribe("core/event/#");
  }

  AppConfig Config() {
    AppConfig c = configstore::DefaultAppConfig();
    c.GatewayID = kGateway;
    c.TenantID = kTenant;
    c.GatewayName = "Push E2E";
    c.IPAddress = "127.0.0.1";
    AccessControlDevice mm;
    mm.ID = "mm-1";
    mm.Name = "Lobby MinMoe";
    mm.Model = "MINMOE";
    mm.IPAddress = minmoe_.Address();
    mm.Username = mm.Password = "admin";
    AccessControlDevice cam;
    cam.ID = "cam-1";
    cam.Name = "Gate camera";
    cam.Type = "CAMERA";
    cam.ChannelNo = 1;
    cam.AccessControlServerID = "srv-1";
    c.Devices = {mm, cam};
    AccessControlServer srv;
    srv.ID = "srv-1";
    srv.Name = "Face server";
    srv.Model = "B3R";
    srv.IPAddress = b3r_.BaseAddress();
    srv.Username = srv.Password = "admin";
    c.Servers = {srv};
    return c;
  }

  std::map<std::string, std::string> Env() {
    return {{"GATEWAY_COMMUNICATION_MODE", "MQTT"},
            {"MQTT_BROKER_ADDRESS", "127.0.0.1"},
            {"MQTT_BROKER_PORT", std::to_string(broker_.port())},
            {"MQTT_CLIENT_ID", "gw-push-" + std::to_string(FreePort())},
            {"CORE_API_BASE_URL", core_.BaseUrl()},
            {"CORE_API_SECRET_KEY", core_.secret_key()},
            {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "3600"},
            {"UPLOAD_STORAGE_DRIVER", "core"},
            // A one-minute watchdog interval, run 60 times faster: one second.
            {"PUSH_CHECK_INTERVAL_MINUTES", "1"},
            {"NORVANE_TEST_TIME_SCALE", "60"}};
  }

  // Access records published from message `from` on.
  std::vector<Json> Records(size_t from) {
    std::vector<Json> out;
    for (const auto& m : peer_.Since(from))
      if (m.topic == "core/event/access-scan")
        if (auto j = ParseJson(m.payload); j && j->contains("data")) out.push_back((*j)["data"]);
    return out;
  }
  // Waits for `n` access records after `from`.
  std::vector<Json> WaitRecords(size_t from, size_t n) {
    WaitUntil([&] { return Records(from).size() >= n; }, 10s);
    return Records(from);
  }

  std::string HostUrl() {
    auto h = minmoe_.HttpHost();
    return h.is_object() ? h.value("url", "") : "";
  }

  std::vector<int> Push(const std::string& kind, const std::string& date_time = "") {
    devsim::MinMoeSim::PushRequest r;
    r.kind = kind;
    r.date_time = date_time;
    return minmoe_.Push(r);
  }

  MosquittoBroker broker_;
  devsim::CoreSim core_;
  devsim::MinMoeSim minmoe_;
  devsim::B3RSim b3r_;
  MqttPeer peer_;
};

TEST_F(PushPathsEndToEnd, MinMoeAndB3RReachTheCoreAndTheWatchdogRestoresAForgottenHost) {
  const std::string token = b3r_.AddFace(std::string(kB3RPerson) + "|Cy Dao");
  Gateway gw(Config(), Env());
  const std::string minmoe_path = PushPathFor(PushFamily::kMinMoe, "mm-1");
  ASSERT_TRUE(WaitUntil([&] { return HostUrl() == minmoe_path; }, 15s))
      << gw.child().Stderr();
  ASSERT_TRUE(WaitUntil([&] { return b3r_.HttpReports().is_object(); }, 10s));

  // A face pass with its picture, as multipart.
  size_t from = peer_.Count();
  EXPECT_EQ(Push("multipart"), std::vector<int>{200});
  auto records = WaitRecords(from, 1);
  ASSERT_EQ(records.size(), 1u) << gw.child().Stderr();
  EXPECT_EQ(records[0]["accessControlDeviceId"], "mm-1");
  EXPECT_EQ(records[0]["personId"], kPerson);
  EXPECT_EQ(records[0]["personName"], "Ann Lee");
  EXPECT_EQ(records[0]["accessMethod"], "FACE");
  EXPECT_EQ(records[0]["result"], "success");
  EXPECT_NE(records[0]["captureImagePath"], "");
  ASSERT_FALSE(core_.Uploads().empty());
  EXPECT_EQ(core_.Uploads().back().content.substr(0, 2), "\xFF\xD8");

  // A card pass as bare JSON.
  from = peer_.Count();
  EXPECT_EQ(Push("json"), std::vector<int>{200});
  records = WaitRecords(from, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["accessMethod"], "CARD");
  EXPECT_EQ(records[0]["cardNumber"], "12345678");
  EXPECT_EQ(records[0]["captureImagePath"], "");

  // The face-pass triple, a door event and a power-on give one record; a stranger one more;
  // a buffered event comes with its own time; a garbled body is refused.
  from = peer_.Count();
  EXPECT_EQ(Push("face-pass"), (std::vector<int>{200, 200, 200}));
  EXPECT_EQ(Push("door"), std::vector<int>{200});
  EXPECT_EQ(Push("power-on"), std::vector<int>{200});
  EXPECT_EQ(Push("garbled"), std::vector<int>{400});
  EXPECT_EQ(Push("stranger"), std::vector<int>{200});
  EXPECT_EQ(Push("buffered", "2024-05-01T08:30:00+07:00"), std::vector<int>{200});
  records = WaitRecords(from, 3);
  std::this_thread::sleep_for(300ms);  // nothing further may follow
  records = Records(from);
  ASSERT_EQ(records.size(), 3u) << gw.child().Stderr();
  // Forwarding runs in parallel: find each by its content.
  int passes = 0, strangers = 0, buffered = 0;
  for (const auto& r : records) {
    if (r["recordTime"] == "2024-05-01T08:30:00+07:00") {
      ++buffered;
      EXPECT_EQ(r["personId"], kPerson);
    } else if (r["result"] == "fail") {
      ++strangers;
      EXPECT_EQ(r["personId"], "");
      EXPECT_EQ(r["accessMethod"], "FACE");
      EXPECT_NE(r["captureImagePath"], "");
    } else {
      ++passes;
      EXPECT_EQ(r["personId"], kPerson);
    }
  }
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(strangers, 1);
  EXPECT_EQ(buffered, 1);

  // A B3R report naming an enrolled face by its token alone, from the camera on channel 1.
  from = peer_.Count();
  EXPECT_EQ(b3r_.Report(token, 1), 200);
  records = WaitRecords(from, 1);
  ASSERT_EQ(records.size(), 1u) << gw.child().Stderr();
  EXPECT_EQ(records[0]["personId"], kB3RPerson);
  EXPECT_EQ(records[0]["personName"], "Cy Dao");
  EXPECT_EQ(records[0]["accessControlDeviceId"], "cam-1");
  EXPECT_EQ(records[0]["result"], "success");
  EXPECT_NE(records[0]["captureImagePath"], "");

  // A stranger's report names no person: logged and kept, not forwarded.
  from = peer_.Count();
  EXPECT_EQ(b3r_.Report("no-such-token", 1), 200);
  EXPECT_TRUE(gw.child().WaitForStderr("[B3R] Report from server srv-1 names no person; not forwarded", 5s));
  EXPECT_TRUE(Records(from).empty());

  // The terminal reboots and forgets its host: within one interval (1 s here) it is back,
  // and the next push reaches the core.
  minmoe_.Reboot();
  auto rebooted = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return HostUrl() == minmoe_path; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - rebooted, 2500ms);
  EXPECT_TRUE(gw.child().WaitForStderr("[PUSH-WATCHDOG] Restored push address of device mm-1", 2s));
  from = peer_.Count();
  EXPECT_EQ(Push("multipart"), std::vector<int>{200});
  EXPECT_EQ(WaitRecords(from, 1).size(), 1u);
}

}  // namespace
}  // namespace norvane::testing
