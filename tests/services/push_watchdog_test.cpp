// The push watchdog against simulated terminals and a face server: a lost MinMoe event host is
// read back and restored, protocols that cannot be read back are written again, an
// unreachable device is reported as such, and a device seen coming back is checked at once.

#include <gtest/gtest.h>

#include "devsim/b3r_sim.h"
#include "devsim/minmoe_sim.h"
#include "devsim/shenxing_sim.h"
#include "hardware/push_paths.h"
#include "services/device_queue_manager.h"
#include "services/push_watchdog.h"
#include "services/server_fixture.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

AccessControlDevice Terminal(const std::string& id, const std::string& model, const std::string& address) {
  AccessControlDevice d;
  d.ID = id;
  d.Name = id;
  d.Model = model;
  d.IPAddress = address;
  d.Username = "admin";
  d.Password = "admin";
  return d;
}

class PushWatchdogTest : public ::testing::Test {
 protected:
  // Waits until `id` has a check newer than `after`.
  std::optional<PushCheck> CheckAfter(PushWatchdog& w, const std::string& id, const Time& after) {
    std::optional<PushCheck> got;
    WaitUntil(
        [&] {
          got = w.LastCheck(id);
          return got && !(got->at < after);
        },
        10s);
    return got && !(got->at < after) ? got : std::nullopt;
  }

  GatewayDir dir_;
  devsim::MinMoeSim minmoe_;
  devsim::ShenXingSim shenxing_;
  devsim::B3RSim b3r_;
};

TEST_F(PushWatchdogTest, RestoresReadsBackRewritesAndReportsUnreachable) {
  dir_.Save({ServerAt("srv", "B3R", b3r_.BaseAddress())},
            {Terminal("mm", "MINMOE", minmoe_.Address()), Terminal("sx", "SHENXING", shenxing_.Address()),
             Terminal("gone", "MINMOE", "127.0.0.1:" + std::to_string(FreePort()))},
            "127.0.0.1");
  PushWatchdog watchdog(std::make_shared<DeviceQueueManager>(), PushWatchdogOptions{.interval = Duration::zero()});

  Time start = Time::Now();
  watchdog.CheckAll();
  auto mm = CheckAfter(watchdog, "mm", start);
  auto sx = CheckAfter(watchdog, "sx", start);
  auto gone = CheckAfter(watchdog, "gone", start);
  auto srv = CheckAfter(watchdog, "srv", start);
  ASSERT_TRUE(mm && sx && gone && srv);
  EXPECT_EQ(mm->outcome, "restored") << mm->detail;  // the simulator starts with no host
  EXPECT_EQ(minmoe_.HttpHost().value("url", ""), PushPathFor(PushFamily::kMinMoe, "mm"));
  EXPECT_EQ(sx->outcome, "rewritten") << sx->detail;
  EXPECT_EQ(gone->outcome, "unreachable");
  EXPECT_EQ(srv->outcome, "rewritten") << srv->detail;
  EXPECT_EQ(srv->kind, "server");
  EXPECT_EQ(watchdog.LastChecks().size(), 4u);

  // Read back and found in place: nothing is written.
  size_t puts = 0;
  for (const auto& r : minmoe_.Requests()) puts += r.method == "PUT";
  Time again = Time::Now();
  watchdog.CheckAll();
  mm = CheckAfter(watchdog, "mm", again);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->outcome, "ok");
  size_t puts_after = 0;
  for (const auto& r : minmoe_.Requests()) puts_after += r.method == "PUT";
  EXPECT_EQ(puts_after, puts);

  // The terminal reboots and forgets its host; seen coming back, it is checked at once.
  minmoe_.Reboot();
  Time back = Time::Now();
  watchdog.ObserveReachability("mm", false);
  watchdog.ObserveReachability("mm", true);
  mm = CheckAfter(watchdog, "mm", back);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->outcome, "restored");
  EXPECT_EQ(minmoe_.HttpHost().value("url", ""), PushPathFor(PushFamily::kMinMoe, "mm"));
}

}  // namespace
}  // namespace norvane::testing
