// Device management against a real broker, the fake core and ShenXing simulators.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/access_control_device_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/log.h"
#include "devsim/core_sim.h"
#include "devsim/shenxing_sim.h"
#include "services/access_control_device_service_impl.h"
#include "services/device_queue_manager.h"
#include "services/identity_fixture.h"
#include "support/fake_services.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// Builds a device record of model SHENXING with admin/admin credentials at the given address.
AccessControlDevice Terminal(const std::string& id, const std::string& address) {
  AccessControlDevice d;
  d.ID = id;
  d.IPAddress = address;
  d.Model = "SHENXING";
  d.Username = "admin";
  d.Password = "admin";
  return d;
}

// A loopback address on ClosedPort(); the status test shows that probing it fails with "connection
// refused".
std::string Closed() { return "127.0.0.1:" + std::to_string(ClosedPort()); }

// Lets a test act between the core's answers and the configuration write.
class SteppedCoreAdapter : public AccessControlDeviceAdapter {
 public:
  using AccessControlDeviceAdapter::AccessControlDeviceAdapter;
  // Runs after the core has answered the device fetch and before the service uses the result; when
  // empty it is skipped.
  std::function<void()> after_devices;
  // Delegates to the real adapter first, so the hook sees the core's answer already fetched and
  // can change the config before the service writes it.
  Result<std::vector<AccessControlDevice>> FetchDevicesHTTP(std::stop_token ctx) override {
    auto r = AccessControlDeviceAdapter::FetchDevicesHTTP(ctx);
    if (after_devices) after_devices();
    return r;
  }
};

class DeviceServiceTest : public ::testing::Test {
 protected:
  // The core adapter talks to the CoreSim's base URL, and Build() creates the service with no
  // hooks.
  DeviceServiceTest() {
    core_adapter = std::make_shared<SteppedCoreAdapter>(world.link(), nullptr, CoreApiTarget{core.BaseUrl(), ""});
    queue = std::make_shared<DeviceQueueManager>();
    Build();
  }
  // Can be called again from a test to replace the service with one that has hooks; the queue and
  // core adapter are kept across rebuilds.
  void Build(DeviceServiceHooks hooks = {}) {
    service = std::make_shared<AccessControlDeviceServiceImpl>(std::make_shared<TransactionResponseAdapter>(world.link()),
                                                               core_adapter, gateway, queue, nullptr, std::move(hooks));
  }

  devsim::CoreSim core;
  GatewayWorld world;
  std::shared_ptr<SteppedCoreAdapter> core_adapter;
  std::shared_ptr<FakeIntegrationGatewayService> gateway = std::make_shared<FakeIntegrationGatewayService>();
  std::shared_ptr<DeviceQueueManager> queue;
  std::shared_ptr<AccessControlDeviceServiceImpl> service;
};

TEST_F(DeviceServiceTest, PushedListIsStoredRegisteredEnrichedAndAnswered) {
  devsim::ShenXingSim a, b;
  AccessControlDevice first = Terminal("d-a", a.Address());
  first.Name = "Front door";
  first.Type = "CAMERA";  // dropped on storing, so the terminal is registered like any other
  AccessControlDevice second = Terminal("d-b", b.Address());
  // A pushed device list with its response topic and transaction id.
  ASSERT_TRUE(service->SyncAccessControlDevices("resp/devices", "tx-d", AccessControlDevicesData{{first, second}}));

  // Registration with each simulator is checked with WaitUntil, so the test does not rely on it
  // being finished when the push call returns.
  for (auto* sim : {&a, &b}) EXPECT_TRUE(WaitUntil([&] { return !sim->PushRegistration().is_null(); }, 5s));
  AppConfig cfg = world.Config();
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].ID, "d-a");
  // The stored record has Name and Type blank even though the pushed record set them.
  EXPECT_EQ(cfg.Devices[0].Name, "");
  EXPECT_EQ(cfg.Devices[0].Type, "");
  // The firmware version is read from the simulator, not taken from the pushed record.
  EXPECT_EQ(cfg.Devices[0].FirmwareVersion, "SX-1.8.2");
  // The simulator's serial number ends in its port, zero-padded to five digits.
  EXPECT_EQ(cfg.Devices[1].SerialNumber, "SXSIM" + fmt::format("{:05d}", b.port()));

  ASSERT_TRUE(world.sub().WaitFor("resp/devices", 1));
  Json answer = world.sub().On("resp/devices")[0].payload;
  EXPECT_EQ(answer["message"], "Successfully synced 2 devices");
  EXPECT_EQ(answer["data"][1]["firmwareVersion"], "SX-1.8.2");
  // The push path sends one keep-alive.
  EXPECT_EQ(gateway->Count("SendKeepAlive"), 1u);
}

TEST_F(DeviceServiceTest, PullKeepsEnrichmentOnlyForTheSameEndpointAndNeverWipesOnCoreErrors) {
  AccessControlDevice same = Terminal("d1", Closed());
  AccessControlDevice moved = Terminal("d2", Closed());
  // Both devices are stored with old firmware and serial values, next to a server that must
  // survive a failing server list.
  world.Edit([&](AppConfig& c) {
    for (auto d : {same, moved}) {
      d.FirmwareVersion = "fw-old";
      d.SerialNumber = "SN-old";
      c.Devices.push_back(d);
    }
    c.Servers = {AccessControlServer{.ID = "srv-kept"}};
  });
  // d2 comes back from the core with the address from a new Closed() call, while d1 keeps the
  // address it has in the stored config.
  moved.IPAddress = Closed();
  core.SetDevices({same, moved});
  // The server list answers 503 while the device list still succeeds.
  core.SetResponse("GET", "/api/public/access-control-servers", 503, "maintenance");

  ASSERT_TRUE(service->SyncDevicesFromCloud({}));
  AppConfig cfg = world.Config();
  ASSERT_EQ(cfg.Devices.size(), 2u);
  // d1 kept its endpoint and keeps its old firmware; d2's endpoint changed, so its stored firmware
  // and serial are blank, since its new address is not reachable.
  EXPECT_EQ(cfg.Devices[0].FirmwareVersion, "fw-old");
  EXPECT_EQ(cfg.Devices[1].FirmwareVersion, "");
  EXPECT_EQ(cfg.Devices[1].SerialNumber, "");
  ASSERT_EQ(cfg.Servers.size(), 1u);  // a failing core leaves the servers alone
  EXPECT_EQ(cfg.Servers[0].ID, "srv-kept");

  // A 404 for the server list is taken as "no servers", unlike the 503 above.
  core.SetResponse("GET", "/api/public/access-control-servers", 404, "none");
  ASSERT_TRUE(service->SyncDevicesFromCloud({}));
  EXPECT_TRUE(world.Config().Servers.empty());  // "no servers here" empties them
  // Neither pull sent a keep-alive, unlike the push path.
  EXPECT_EQ(gateway->Count("SendKeepAlive"), 0u);

  // A failing device list changes nothing.
  core.SetResponse("GET", "/api/public/access-control-devices", 500, "boom");
  auto failed = service->SyncDevicesFromCloud({});
  ASSERT_FALSE(failed);
  // The core's status and body are wrapped in the message the pull returns.
  EXPECT_EQ(failed.error().message(), "failed to fetch devices from cloud: core api returned status 500: boom");
  EXPECT_EQ(world.Config().Devices.size(), 2u);
}

TEST_F(DeviceServiceTest, PullThatRacesAnUnpairDoesNotRefillIt) {
  core.SetDevices({Terminal("d1", Closed())});
  // Between the core's answer and the config write, the hook unpairs the gateway by blanking the
  // tenant and clearing the devices.
  core_adapter->after_devices = [&] {
    world.Edit([](AppConfig& c) {
      c.TenantID = "";
      c.Devices.clear();
    });
  };
  auto r = service->SyncDevicesFromCloud({});
  // The pull reports failure, and the fetched device does not reappear in the config of the
  // unpaired gateway.
  ASSERT_FALSE(r);
  EXPECT_TRUE(world.Config().Devices.empty());
  EXPECT_EQ(world.Config().TenantID, "");
}

TEST_F(DeviceServiceTest, StatusCheckWritesByIdSoAListPushedMidProbeSurvives) {
  devsim::ShenXingSim live;
  world.Edit([&](AppConfig& c) { c.Devices = {Terminal("d-live", live.Address()), Terminal("d-dead", Closed())}; });
  // The core pushes a new list while the probes run: a new device first, d-live with new fields.
  std::atomic<bool> pushed{false};
  // The rebuilt service creates each probe's adapter through this hook; the first call rewrites
  // the config once, putting d-new first, keeping d-live with a new username and dropping d-dead.
  Build(DeviceServiceHooks{[&](const AccessControlDevice& d) {
    // exchange returns false only for its first caller, so the config is rewritten once even if
    // probes run on several threads.
    if (!pushed.exchange(true)) {
      world.Edit([&](AppConfig& c) {
        AccessControlDevice renamed = c.Devices[0];
        renamed.Username = "operator";
        c.Devices = {Terminal("d-new", Closed()), renamed};
      });
    }
    // Each probe still gets a real adapter for the record it was given.
    return NewDeviceAdapter(std::make_shared<AccessControlDevice>(d));
  }});

  // The results are written back by device ID: d-new was never probed and keeps an empty status,
  // d-live keeps the pushed username, and d-dead is not added back.
  service->CheckAccessControlDeviceStatus("resp/status", "tx-st");
  AppConfig cfg = world.Config();
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].ID, "d-new");
  EXPECT_EQ(cfg.Devices[0].Status, "");
  EXPECT_EQ(cfg.Devices[1].ID, "d-live");
  EXPECT_EQ(cfg.Devices[1].Username, "operator");
  EXPECT_EQ(cfg.Devices[1].Status, "ONLINE");

  const std::string topic = std::string("core/gateway/device-status/") + kGatewayA;
  ASSERT_TRUE(world.sub().WaitFor(topic, 1));
  // The report lists both probed devices in their old order, with the refused one marked OFFLINE.
  Json report = world.sub().On(topic)[0].payload["data"]["devices"];
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0]["status"], "ONLINE");
  EXPECT_EQ(report[1]["status"], "OFFLINE");
  EXPECT_TRUE(report[1]["message"].get<std::string>().find("connection refused") != std::string::npos);
  ASSERT_TRUE(world.sub().WaitFor("resp/status", 1));
  EXPECT_EQ(world.sub().On("resp/status")[0].payload["message"], "Checked status for 2 devices");
}

TEST_F(DeviceServiceTest, CallbacksSkipServerManagedAndCameraDevices) {
  AccessControlDevice managed = Terminal("d-srv", Closed());
  managed.AccessControlServerID = "srv-1";
  AccessControlDevice camera = Terminal("d-cam", Closed());
  camera.Type = "CAMERA";
  // One answer per device, in order; neither device is contacted.
  service->SetCallback("resp/cb", "tx-cb", SetCallbackData{{managed, camera}});
  ASSERT_TRUE(world.sub().WaitFor("resp/cb", 2));
  auto answers = world.sub().On("resp/cb");
  EXPECT_EQ(answers[0].payload["message"],
            "Device d-srv is managed by server srv-1 (callbacks are handled at server level)");
  // A CAMERA device with no server ID gets the same answer without an ID.
  EXPECT_EQ(answers[1].payload["message"], "Device d-cam is managed by server (callbacks are handled at server level)");

  // All devices server-managed: nothing is queued.
  world.Edit([&](AppConfig& c) { c.Devices = {managed}; });
  LogCapture log;
  // The call succeeds and logs that it skipped all devices.
  ASSERT_TRUE(service->SetAllDevicesCallback());
  EXPECT_TRUE(log.Has("[DEVICE-CALLBACK] All 1 devices in config are server-managed or CAMERA types. Standalone "
                      "device callback skipped."));
  // No worker thread was started in the queue.
  EXPECT_EQ(queue->PoolThreads(), 0u);
}

TEST_F(DeviceServiceTest, DeviceInfoFromALiveTerminalAndItsErrors) {
  devsim::ShenXingSim live;
  world.Edit([&](AppConfig& c) { c.Devices = {Terminal("d-live", live.Address()), Terminal("d-dead", Closed())}; });

  auto info = service->GetDeviceInfo("resp/info", "tx-i", "d-live");
  ASSERT_TRUE(info) << info.error().message();
  // The simulator's MAC ends in the high and low bytes of its port; port 8080 (0x1F90) would end
  // in 1f:90.
  EXPECT_EQ(info->MACAddress, fmt::format("02:53:58:00:{:02x}:{:02x}", (live.port() >> 8) & 0xff, live.port() & 0xff));
  // Reading device info does not copy it into the stored config.
  EXPECT_EQ(world.Config().Devices[0].MACAddress, "");  // a single read does not write

  auto unknown = service->GetDeviceInfo("resp/info", "tx-i", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "device ID nope not found in gateway config");
  auto dead = service->GetDeviceInfo("resp/info", "tx-i", "d-dead");
  ASSERT_FALSE(dead);
  // An unreachable device's error names the device and its address.
  EXPECT_TRUE(dead.error().message().starts_with("device d-dead (127.0.0.1:")) << dead.error().message();

  // Each of the three calls publishes an answer, including the two failures.
  ASSERT_TRUE(world.sub().WaitFor("resp/info", 3));
  auto answers = world.sub().On("resp/info");
  // The test broker link is plain TCP: the device's credentials stay home.
  EXPECT_EQ(answers[0].payload["message"],
            "Successfully retrieved device info (passwords and tokens left out: the MQTT link is not TLS)");
  // The answer blanks the password because the broker link is not TLS.
  EXPECT_EQ(answers[0].payload["data"]["password"], "");
  EXPECT_EQ(answers[1].payload["message"], "device ID nope not found in gateway config");
  EXPECT_EQ(answers[2].payload["success"], false);
}

TEST_F(DeviceServiceTest, DeviceInfoWaitEndsOnTimeAndALateReadIsDropped) {
  TimingPolicy t = FastTiming();
  // A 300 ms probe timeout and info wait keep the time-out path fast.
  t.device_probe_timeout = 300ms;
  t.device_info_wait = 300ms;
  ScopedTiming short_wait(t);
  devsim::ShenXingSim live;
  world.Edit([&](AppConfig& c) { c.Devices = {Terminal("d-busy", live.Address())}; });

  // The device's worker is held by another task past the wait.
  std::promise<void> release;
  // A shared_future can be copied into the task's lambda and waited on from the worker thread.
  std::shared_future<void> released = release.get_future().share();
  // This task occupies d-busy's worker until the promise is set, so the info read queues behind
  // it.
  queue->EnqueueTask(DeviceTask{"d-busy", "hold", nullptr, [released](std::stop_token, DeviceAdapter&) -> Result<void> {
                                  released.wait();
                                  return {};
                                }});
  // The read is still queued when the 300 ms info wait runs out, so the call returns a time-out.
  auto info = service->GetDeviceInfo("resp/info", "tx-late", "d-busy");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "timeout waiting for device d-busy info in queue");

  // Clears the simulator's log so that only requests made after the release are checked.
  live.ClearRequests();
  release.set_value();
  // Half a second gives the queued read its turn on the worker after the hold ends.
  std::this_thread::sleep_for(500ms);  // the queued read gets its turn
  // The timed-out read is skipped, so it never reaches the terminal's status endpoint.
  for (const auto& r : live.Requests()) EXPECT_NE(r.target, "/api/devices/status");  // skipped
  ASSERT_TRUE(world.sub().WaitFor("resp/info", 1));
  // An extra pause to catch any answer that might arrive after the time-out answer.
  std::this_thread::sleep_for(100ms);
  auto answers = world.sub().On("resp/info");
  ASSERT_EQ(answers.size(), 1u);  // nothing after the time-out answer
  EXPECT_EQ(answers[0].payload["message"], "timeout waiting for device d-busy info in queue");
}

TEST_F(DeviceServiceTest, PersonWipeAndClockOnATerminal) {
  devsim::ShenXingSim live;
  live.AddPersons(3);
  world.Edit([&](AppConfig& c) { c.Devices = {Terminal("d-live", live.Address()), Terminal("d-dead", Closed())}; });

  // RawOutcome holds its error through a pointer-like member, hence the arrow in the message.
  RawOutcome wiped = service->ClearAllPersonsFromDevice("d-live");
  ASSERT_TRUE(wiped) << wiped.error->message();
  EXPECT_EQ(live.PersonCount(), 0u);

  RawOutcome clock = service->SyncDeviceNTP("d-live", "pool.ntp.org");
  ASSERT_TRUE(clock) << clock.error->message();
  EXPECT_FALSE(live.TimeSetting().is_null());

  // With one live and one unreachable terminal, the batch counts one success and one failure, with
  // a detail entry for each.
  auto all = service->SyncAllDevicesNTP("pool.ntp.org");
  ASSERT_TRUE(all);
  EXPECT_EQ(all.value.TotalDevices, 2);
  EXPECT_EQ(all.value.SuccessCount, 1);
  EXPECT_EQ(all.value.FailedCount, 1);
  ASSERT_EQ(all.value.Details.size(), 2u);

  world.Edit([](AppConfig& c) { c.Devices.clear(); });
  // An empty device list gives zero totals and no details.
  auto none = service->SyncAllDevicesNTP("pool.ntp.org");
  EXPECT_EQ(none.value.TotalDevices, 0);
  EXPECT_TRUE(none.value.Details.empty());
}

}  // namespace
}  // namespace norvane::testing
