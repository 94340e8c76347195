/*
 * Checks TickSchedule's tick grid on fixed time points, then runs Scheduler's background loops
 * against fake services that record when each call starts and ends. TimedPersonService and
 * TimedDeviceService keep their timestamps under a mutex, and the person service can block one
 * chosen run until Release() to stand in for a long sync. SchedulerTest shortens the timing policy
 * so the first callback setup and first syncs come after 30, 100 and 150 ms. Each test starts jobs
 * on one shared stop_source, waits for enough recorded runs, requests stop and then compares the
 * recorded times, calls and log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <regex>
#include <set>

#include "core/log.h"
#include "core/timing.h"
#include "scheduler/scheduler.h"
#include "support/fake_services.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

TEST(TickScheduleTest, AtMostOnePendingTickAndPhaseFromStart) {
  // A fixed start rather than Clock::now() makes every expected tick exact, since TickSchedule is
  // only fed the times passed to it.
  const auto t0 = Clock::time_point{} + 1h;
  TickSchedule ticks(t0, 5min);
  EXPECT_EQ(ticks.NextRunAt(), t0 + 5min);

  // A run of 12 minutes from the first tick: the ticks at 10 and 15 minutes collapse into
  // one run at once, then the grid goes on at 20 minutes.
  ticks.Take(t0 + 5min);
  // The next tick after taking the one at 5 minutes is one interval on, at 10 minutes, which is
  // the tick already due once the 12-minute run ends at 17 minutes.
  EXPECT_EQ(ticks.NextRunAt(), t0 + 10min);
  EXPECT_LE(ticks.NextRunAt(), t0 + 17min);
  // Taking at 17 minutes skips the 15-minute tick that also passed and lands on the first grid
  // point after 17, which is 5 + 3 × 5 = 20 minutes.
  ticks.Take(t0 + 17min);
  EXPECT_EQ(ticks.NextRunAt(), t0 + 20min);

  // A wake-up late by less than an interval keeps the grid.
  ticks.Take(t0 + 21min);
  // Late by one minute, the next tick stays on the grid at 25 minutes rather than moving to 21 + 5
  // = 26.
  EXPECT_EQ(ticks.NextRunAt(), t0 + 25min);
}

// A person service whose syncs take time and record when they ran.
class TimedPersonService : public FakePersonService {
 public:
  // Extra sleep added to every sync after any hold, so each run lasts long enough to measure.
  Duration run_time = 0ms;
  // Atomic because the test thread sets it while the scheduler's worker reads it; -1 matches no
  // run index, so by default no run waits.
  std::atomic<int> hold_run{-1};  // this run (0-based) waits for Release()

  // The run index comes from the number of earlier starts, so the first call is run 0. The start,
  // the active count and the peak overlap are all updated under one lock, and only then does the
  // run wait, sleep and delegate to the fake, which records the call.
  Result<void> SyncAllPersonsFromCloud(std::stop_token ctx, const std::string& tx,
                                       const std::optional<GetPeopleQueryParams>& query) override {
    int index;
    {
      std::lock_guard lock(m_);
      index = static_cast<int>(starts_.size());
      starts_.push_back(Clock::now());
      // The highest number of calls that were inside this method at the same time, which lets a
      // test prove that runs never overlap.
      max_active_ = std::max(max_active_, ++active_);
    }
    // The wait uses a predicate, so a Release() that comes before this point lets the run pass at
    // once and a spurious wake-up does not.
    if (index == hold_run) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return released_; });
    }
    // The sleep is outside the lock, so Starts() and Ends() called from the test thread are not
    // blocked while a run is in progress.
    std::this_thread::sleep_for(run_time);
    auto result = FakePersonService::SyncAllPersonsFromCloud(ctx, tx, query);
    std::lock_guard lock(m_);
    --active_;
    ends_.push_back(Clock::now());
    return result;
  }
  // The flag is set under the lock before notifying, so a waiting run cannot miss it; it is never
  // reset.
  void Release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  // Returns a copy, so the caller can iterate over it while the worker keeps appending.
  std::vector<Clock::time_point> Starts() const {
    std::lock_guard lock(m_);
    return starts_;
  }
  std::vector<Clock::time_point> Ends() const {
    std::lock_guard lock(m_);
    return ends_;
  }
  int MaxActive() const {
    std::lock_guard lock(m_);
    return max_active_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Clock::time_point> starts_, ends_;
  int active_ = 0, max_active_ = 0;
};

// Device service that notes when each sync ran.
class TimedDeviceService : public FakeAccessControlDeviceService {
 public:
  // Only start times are kept for device syncs; the recorded start comes before the call is
  // delegated to the fake.
  Result<void> SyncDevicesFromCloud(std::stop_token ctx) override {
    {
      std::lock_guard lock(m_);
      starts_.push_back(Clock::now());
    }
    return FakeAccessControlDeviceService::SyncDevicesFromCloud(ctx);
  }
  // Only the time of the latest callback setup is kept.
  Result<void> SetAllDevicesCallback() override {
    callback_at = Clock::now();
    return FakeAccessControlDeviceService::SetAllDevicesCallback();
  }
  std::vector<Clock::time_point> Starts() const {
    std::lock_guard lock(m_);
    return starts_;
  }
  // Holds a default time point until SetAllDevicesCallback is first called, so a check against the
  // start time fails if no callback was set.
  std::atomic<Clock::time_point> callback_at{};

 private:
  mutable std::mutex m_;
  std::vector<Clock::time_point> starts_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    // These three delays are the lower bounds that the HTTP-mode test checks for the callback and
    // the first person and device syncs.
    TimingPolicy t = FastTiming();
    t.callback_setup_delay = 30ms;
    t.first_person_sync_delay = 100ms;
    t.first_device_sync_delay = 150ms;
    timing_ = std::make_unique<ScopedTiming>(t);
  }
  std::unique_ptr<ScopedTiming> timing_;
  std::shared_ptr<TimedDeviceService> devices = std::make_shared<TimedDeviceService>();
  std::shared_ptr<FakeAccessControlServerService> servers = std::make_shared<FakeAccessControlServerService>();
  std::shared_ptr<TimedPersonService> persons = std::make_shared<TimedPersonService>();
  std::shared_ptr<FakeIntegrationGatewayService> gateway = std::make_shared<FakeIntegrationGatewayService>();
  // One stop source shared by every job a test starts; requesting stop is what ends the loops.
  std::stop_source ctx;
};

TEST_F(SchedulerTest, HttpModeRunsEveryLoopAtItsOffsetAndInterval) {
  LogCapture log;
  // Runs of 40 ms make the gap between the end of one run and the start of the next measurably
  // different from the gap between starts.
  persons->run_time = 40ms;
  const auto start = Clock::now();
  {
    // Scoping the scheduler makes its tasks finish, after the stop request, before the recordings
    // below are read.
    Scheduler scheduler(devices, servers, persons, gateway);
    // A 200 ms sync interval and a 7 s heartbeat; the fake records the heartbeat duration as a
    // nanosecond count.
    scheduler.StartHTTPModeJobs(ctx.get_token(), 200ms, 7s);
    // The heartbeat loop is the gateway service's; it is started at once.
    EXPECT_EQ(gateway->Calls(), (std::vector<RecordedCall>{{"StartHTTPHeartbeatLoop", {"7000000000"}}}));
    // Four person runs mean the initial run plus three periodic ones.
    ASSERT_TRUE(WaitUntil([&] { return persons->Starts().size() >= 4 && devices->Starts().size() >= 3; }, 10s));
    ctx.request_stop();
  }
  auto people = persons->Starts();
  auto device_runs = devices->Starts();
  // Each first run must wait at least its configured offset from when the jobs were started.
  EXPECT_GE(people[0] - start, 100ms);
  EXPECT_GE(device_runs[0] - start, 150ms);
  EXPECT_GE(devices->callback_at.load() - start, 30ms);
  // The server-level callback is set exactly once even though the loops keep running.
  EXPECT_EQ(servers->Count("SetAllServersCallback"), 1u);
  // The interval counts from the end of the first run; runs never overlap.
  auto ends = persons->Ends();
  // With 40 ms runs, counting the 200 ms interval from the start of the first run would leave only
  // about 160 ms after its end, so a gap of at least 190 ms shows that the interval counts from
  // the end.
  EXPECT_GE(people[1] - ends[0], 190ms);
  // Later runs are only held to a looser 150 ms spacing between starts.
  for (size_t i = 2; i < people.size(); ++i) EXPECT_GE(people[i] - people[i - 1], 150ms);
  for (size_t i = 1; i < device_runs.size(); ++i) EXPECT_GE(device_runs[i] - device_runs[i - 1], 150ms);
  // A peak of one concurrent call confirms that person syncs never overlapped.
  EXPECT_EQ(persons->MaxActive(), 1);

  // Every scheduled person sync has its own job identifier and no filters.
  std::set<std::string> ids;
  for (const auto& call : persons->CallsOf("SyncAllPersonsFromCloud")) {
    // The transaction id is cron-people- followed by eight lowercase hexadecimal digits, and the
    // fake records the absent query as "none".
    EXPECT_TRUE(std::regex_match(call.args[0], std::regex("cron-people-[0-9a-f]{8}"))) << call.args[0];
    EXPECT_EQ(call.args[1], "none");
    ids.insert(call.args[0]);
  }
  // As many distinct ids as calls means that no id was reused.
  EXPECT_EQ(ids.size(), persons->Count("SyncAllPersonsFromCloud"));

  // The interval is logged in a compact form, here 200ms.
  EXPECT_TRUE(log.Has("[CRON-PEOPLE] Periodic people sync worker started (Interval: 200ms)"));
  EXPECT_TRUE(log.Has("[CRON-PEOPLE] Running initial background people sync (TX: cron-people-"));
  EXPECT_TRUE(log.Has("[CRON-PEOPLE] Running periodic background people sync (TX: cron-people-"));
  EXPECT_TRUE(log.Has("[CRON-DEVICE] Running initial background device sync"));
  EXPECT_TRUE(log.Has("[CRON-DEVICE] Running periodic background device sync"));
  EXPECT_TRUE(log.Has("[CRON-PEOPLE] Periodic people sync worker stopped"));
  EXPECT_TRUE(log.Has("[CRON-DEVICE] Periodic device sync worker stopped"));
}

// A run that outlasts several intervals is followed at once by one further run, not more.
TEST_F(SchedulerTest, LongSyncIsFollowedByExactlyOneCatchUpRun) {
  // Index 0 is the initial run, so index 1 is the first periodic run.
  persons->hold_run = 1;  // the first periodic run
  Scheduler scheduler(devices, servers, persons, gateway);
  scheduler.StartHTTPModeJobs(ctx.get_token(), 300ms, 60s);
  ASSERT_TRUE(WaitUntil([&] { return persons->Starts().size() >= 2; }, 10s));
  // One second covers more than three 300 ms intervals, so several ticks pass while run 1 is held.
  std::this_thread::sleep_for(1000ms);  // more than three intervals
  persons->Release();
  ASSERT_TRUE(WaitUntil([&] { return persons->Starts().size() >= 4; }, 10s));
  ctx.request_stop();
  auto starts = persons->Starts();
  auto ends = persons->Ends();
  // The catch-up run starts within 150 ms of the held run ending.
  EXPECT_LT(starts[2] - ends[1], 150ms);   // the one pending tick
  // A gap of at least 100 ms before the next start shows that the catch-up used up the single
  // pending tick and the loop then waited for the grid.
  EXPECT_GE(starts[3] - starts[2], 100ms);  // then back on the grid, not a second catch-up
}

TEST_F(SchedulerTest, MqttModeOnlyCallbacksAndKeepAlive) {
  // MQTT mode is started with no server service at all.
  Scheduler scheduler(devices, nullptr, persons, gateway);
  scheduler.StartMQTTModeJobs(ctx.get_token(), 60s);
  // Only the keep-alive loop is started, with 60 s recorded as a nanosecond count.
  EXPECT_EQ(gateway->Calls(), (std::vector<RecordedCall>{{"StartKeepAliveLoop", {"60000000000"}}}));
  ASSERT_TRUE(WaitUntil([&] { return devices->Count("SetAllDevicesCallback") == 1; }, 5s));
  // 300 ms is past both the 100 ms and the 150 ms first-sync offsets, so a sync would have shown
  // up by now if MQTT mode scheduled any.
  std::this_thread::sleep_for(300ms);  // past both first-sync offsets
  EXPECT_TRUE(persons->Calls().empty());
  EXPECT_EQ(devices->Count("SyncDevicesFromCloud"), 0u);
  // The device callback setup is the device service's only call.
  EXPECT_EQ(devices->Calls().size(), 1u);
}

TEST_F(SchedulerTest, StartFailuresAreLoggedAndStopEndsLoopsQuietlyBeforeTheirFirstRun) {
  LogCapture log;
  // Both gateway loops fail to start, which must be logged without stopping the scheduler from
  // starting its own jobs.
  gateway->FailWith("StartKeepAliveLoop", "already running");
  gateway->FailWith("StartHTTPHeartbeatLoop", "already running");
  {
    Scheduler scheduler(devices, servers, persons, gateway);
    scheduler.StartMQTTModeJobs(ctx.get_token(), 60s);
    scheduler.StartHTTPModeJobs(ctx.get_token(), 5min, 60s);
    // Stop is requested before the 30 ms callback delay and the first-sync offsets have passed.
    ctx.request_stop();
  }  // joins every task
  EXPECT_TRUE(log.Has("[CRON] Failed to start MQTT KeepAlive loop: already running"));
  EXPECT_TRUE(log.Has("[CRON] Failed to start HTTP heartbeat loop: already running"));
  // A 5-minute interval is logged as 5m0s.
  EXPECT_TRUE(log.Has("[CRON-PEOPLE] Periodic people sync worker started (Interval: 5m0s)"));
  // No line containing "stopped" shows that loops ended before their first run log nothing when
  // they stop.
  EXPECT_FALSE(log.Has("stopped"));
  EXPECT_TRUE(persons->Calls().empty());
  // Even the device callback setup never ran, because stop came before its delay had passed.
  EXPECT_TRUE(devices->Calls().empty());
}

}  // namespace
}  // namespace norvane
