/*
 * Checks that ServerDeviceAdapterWrapper lets a device id act as a device adapter while every call
 * goes through a server adapter talking to a B3RSim. The fixture runs each test in a temporary
 * working directory with fast timing. DeviceOfServer makes a new server adapter on each call, so
 * when two wrappers see the same persons, that comes from the simulated server's register and not
 * from shared adapter state. The last test saves a config with two servers and two devices and
 * drives DeviceQueueManager. It checks that a task for a server-managed device runs through its
 * server with the stored credentials, and that an unreachable server ends the task through its
 * error callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/config_store.h"
#include "core/timing.h"
#include "devsim/b3r_sim.h"
#include "hardware/server/server_adapter.h"
#include "services/device_queue_manager.h"
#include "services/server_device_adapter_wrapper.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using devsim::B3RSim;
using testing::ScopedChdir;
using testing::TempDir;
using testing::WaitUntil;

class WrapperTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before chdir_ takes its path. The image
  // is put on the sim so tests can point a person's face at sim_.ImageURL("ann.jpg").
  WrapperTest() : chdir_(dir_.path()), timing_(FastTiming()) { sim_.SetImage("ann.jpg", "ann's face"); }

  std::unique_ptr<DeviceAdapter> DeviceOfServer(const std::string& device_id) {
    // The B3R model, the sim's base address, empty user name and password, and server id srv-1;
    // each call yields a separate adapter.
    auto srv = NewServerAdapter("B3R", sim_.BaseAddress(), "", "", "srv-1");
    EXPECT_TRUE(srv.has_value());
    // The wrapper binds device_id, which GetDeviceInfo then reports as the device's ID.
    return std::make_unique<ServerDeviceAdapterWrapper>(std::move(*srv), device_id);
  }

  TempDir dir_;
  ScopedChdir chdir_;
  ScopedTiming timing_;
  B3RSim sim_;
};

TEST_F(WrapperTest, DevicesOfOneServerShareItsPersonRegister) {
  auto gate = DeviceOfServer("cam-gate");
  auto lobby = DeviceOfServer("cam-lobby");
  ASSERT_TRUE(gate->Login().has_value());
  Person ann{.ID = "p1", .FullName = "Ann Lee", .FaceImagePath = sim_.ImageURL("ann.jpg")};
  ASSERT_TRUE(gate->CreatePerson(ann).ok());
  // This second person is added straight on the sim, so the lobby's total of 2 can only come from
  // the server's register.
  sim_.AddFace("p2|Bo");

  auto seen = lobby->GetPersonByID("p1");
  ASSERT_TRUE(seen.ok() && seen.value);
  EXPECT_EQ(seen.value->FullName, "Ann Lee");
  auto page = lobby->GetPersonList(10, 0);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page.value.total, 2);

  auto cleared = lobby->ClearAllPersons();
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(sim_.Faces().empty());
  // After the lobby clears the register, the gate's lookup of p1 fails (not ok), rather than
  // returning ok with no value.
  EXPECT_FALSE(gate->GetPersonByID("p1").ok());
}

TEST_F(WrapperTest, DeviceInfoComesFromTheServerAndNtpIsNotSent) {
  auto gate = DeviceOfServer("cam-gate");
  auto info = gate->GetDeviceInfo();
  ASSERT_TRUE(info.ok() && info.value);
  EXPECT_EQ(info.value->ID, "cam-gate");
  EXPECT_EQ(info.value->Model, "MEGBOX_B3R");
  EXPECT_EQ(info.value->FirmwareVersion, "MegBox 2.4.1");
  // Address and MAC come from the sim's device record; only ID comes from the wrapper.
  EXPECT_EQ(info.value->IPAddress, "127.0.0.1");
  EXPECT_EQ(info.value->MACAddress, "02:00:00:00:b3:01");
  EXPECT_NE(info.raw.find("hardwareVer"), std::string::npos);

  // The sim answers this route with 500, and the failure's raw text carries the sim's own message.
  sim_.FailPath("GET", "/v1/MEGBOX/devices", 500);
  auto failed = gate->GetDeviceInfo();
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.raw.find("injected failure"), std::string::npos);

  // Request count before SyncNTP: an equal count afterwards shows the wrapper answers ok without
  // contacting the server.
  size_t before = sim_.Requests().size();
  auto ntp = gate->SyncNTP("pool.ntp.org");
  EXPECT_TRUE(ntp.ok());
  EXPECT_EQ(ntp.raw, "NTP sync is not supported for server adapter wrapper");
  EXPECT_EQ(sim_.Requests().size(), before);
}

// The queue reaches a server-managed device through its server, with the record's
// credentials (the API token standing in for an empty user name).
TEST_F(WrapperTest, QueueRunsServerManagedDevicesThroughTheServer) {
  B3RSim token_sim({.port = 0, .username = "tok-123", .password = "pw"});
  AppConfig cfg = configstore::DefaultAppConfig();
  AccessControlServer up{.ID = "srv-1", .Model = "B3R", .IPAddress = "127.0.0.1", .Port = token_sim.port()};
  up.APIToken = "tok-123";
  up.Password = "pw";
  // A port with no listener, so dialing srv-2 fails.
  int closed = testing::FreePort();
  AccessControlServer down{.ID = "srv-2", .Model = "MEGBOX", .IPAddress = "127.0.0.1", .Port = closed};
  cfg.Servers = {up, down};
  AccessControlDevice cam{.ID = "cam-1", .IPAddress = "10.0.0.21"};
  cam.AccessControlServerID = "srv-1";
  AccessControlDevice lost{.ID = "cam-2", .IPAddress = "10.0.0.22"};
  lost.AccessControlServerID = "srv-2";
  cfg.Devices = {cam, lost};
  ASSERT_TRUE(SaveAppConfig(cfg).has_value());

  DeviceQueueManager m;
  std::mutex mu;
  std::string device_id, error;
  std::atomic<bool> done{false};
  // The fields are the device id, a description, an error callback and the work. Both paths set
  // done, so the wait below ends either way. mu guards device_id and error, which are written on
  // the queue's thread.
  m.EnqueueTask({"cam-1", "Get device info for cam-1", [&](const Error& e) {
                   std::lock_guard lock(mu);
                   error = e.message();
                   done = true;
                 },
                 [&](std::stop_token, DeviceAdapter& a) -> Result<void> {
                   auto info = a.GetDeviceInfo();
                   std::lock_guard lock(mu);
                   // A missing value gives an empty id, so the check below fails rather than
                   // dereferencing null.
                   device_id = info.value ? info.value->ID : "";
                   done = true;
                   return {};
                 }});
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(error, "");
    EXPECT_EQ(device_id, "cam-1");
  }
  EXPECT_EQ(token_sim.Requests().front().user, "tok-123");

  done = false;
  m.EnqueueTask({"cam-2", "Set callback for device cam-2", [&](const Error& e) {
                   std::lock_guard lock(mu);
                   error = e.message();
                   done = true;
                 },
                 {}});
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 5s));
  std::lock_guard lock(mu);
  // rfind(prefix, 0) == 0 compares only the start of the message, leaving the dial error's tail
  // unchecked.
  EXPECT_EQ(error.rfind(fmt::format("server srv-2 (127.0.0.1) managing device cam-2 is unreachable/offline: "
                                    "dial tcp 127.0.0.1:{}: ",
                                    closed),
                        0),
            0u)
      << error;
}

}  // namespace
}  // namespace norvane
