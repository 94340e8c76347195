// Full person sync from the core: assignment, delete-diff, safety guards and the state file.

#include <gtest/gtest.h>

#include <future>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "services/person_fixture.h"
#include "services/sync_state.h"

namespace norvane::testing {
namespace {

// ASSERT_TRUE inside a void helper ends only this helper, not the calling test.
void WriteState(const SyncState& s) { ASSERT_TRUE(SaveSyncState(s)); }

SyncState ReadState() {
  // On a load failure it records a non-fatal failure and returns an empty state, so the caller's
  // comparison fails as well.
  auto s = LoadSyncState();
  EXPECT_TRUE(s);
  return s ? *s : SyncState{};
}

// Waits for the queue to settle: every expected result is in.
void Settle(PersonWork& w, size_t results) { ASSERT_TRUE(w.WaitForResults(results)); }

// Each block builds its own PersonWork, so each gets a fresh temporary directory and
// configuration.
TEST(PersonSync, RefusesWithoutTenantDevicesOrCore) {
  {
    PersonWork w({});
    auto r = w.service->SyncAllPersonsFromCloud({}, "tx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no devices configured on this gateway");
  }
  {
    PersonWork w({"d1"});
    (void)UpdateAppConfig([](AppConfig& c) -> Result<void> {
      c.TenantID.clear();
      return {};
    });
    auto r = w.service->SyncAllPersonsFromCloud({}, "tx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "gateway is not paired with any tenant (TenantID is empty)");
  }
  {
    PersonWork w({"d1"});
    WriteState({{"d1", {"old"}}});
    // Fetch errors are wrapped in the service's prefix, and the state written beforehand must be
    // left untouched.
    w.people->error = "core answered 500";
    auto r = w.service->SyncAllPersonsFromCloud({}, "tx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch people from cloud: core answered 500");
    EXPECT_EQ(ReadState(), (SyncState{{"d1", {"old"}}}));
  }
}

TEST(PersonSync, QueryDefaultsFillOnlyWhatIsEmpty) {
  PersonWork w({"d1"});
  // No query given: the fetch must still receive Include, Status ACTIVE and Limit 100 filled in by
  // the service.
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  ASSERT_TRUE(w.people->last_query);
  EXPECT_EQ(w.people->last_query->Include, "accessible_device_ids");
  EXPECT_EQ(w.people->last_query->Status, "ACTIVE");
  EXPECT_EQ(w.people->last_query->Limit, 100);
  // Status, Limit and PersonCode set here must reach the fetch unchanged.
  GetPeopleQueryParams q;
  q.Status = "ALL";
  q.Limit = 20;
  q.PersonCode = "E1";
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx", q));
  EXPECT_EQ(w.people->last_query->Status, "ALL");
  EXPECT_EQ(w.people->last_query->Limit, 20);
  EXPECT_EQ(w.people->last_query->PersonCode, "E1");
}

TEST(PersonSync, AssignsActivePersonsAndDeletesWhatLeftBeforeUpdating) {
  PersonWork w({"d1", "d2"});
  // Tracked before: p0..p2 on d1, "gone" on d1 and d2, and a device no longer configured.
  WriteState({{"d1", {"p0", "p1", "p2", "gone"}}, {"d2", {"gone"}}, {"d9", {"p0"}}});
  // Expected assignment: d1 gets p0 and p1, d2 gets p0 and p4; p2 is inactive and p3 names only
  // d9, which is not configured.
  w.people->people = {
      MakePerson("p0", {"d1", "d2"}),
      MakePerson("p1", {"d1"}),
      MakePerson("p2", {"d1"}, "INACTIVE"),  // no longer active: deleted from d1
      MakePerson("p3", {"d9"}),              // only an unknown device: assigned nowhere
      MakePerson("p4", {"d2"}, ""),          // empty status counts as active
  };
  LogCapture logs;
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  // d1: delete p2 + gone, then update p0 p1; d2: delete gone, then update p0 p4.
  Settle(w, 7);
  auto d1 = w.log->Calls("d1");
  auto first_get = std::find_if(d1.begin(), d1.end(), [](auto& c) { return c.rfind("get:", 0) == 0; });
  // Everything d1 did before its first lookup must be a login or a delete, which shows the deletes
  // ran before any update on that device.
  for (auto it = d1.begin(); it != first_get; ++it) EXPECT_TRUE(*it == "login" || it->rfind("delete:", 0) == 0) << *it;
  EXPECT_EQ(w.log->Count("d1", "delete:"), 2u);
  EXPECT_EQ(w.log->Count("d1", "delete:p2"), 1u);
  EXPECT_EQ(w.log->Count("d1", "delete:gone"), 1u);
  EXPECT_EQ(w.log->Count("d2", "delete:gone"), 1u);
  // An empty prefix counts every call, so d9 must never have been contacted.
  EXPECT_EQ(w.log->Count("d9", ""), 0u);
  // The new state keeps only configured devices and active assignments; d9 and the removed ids are
  // dropped.
  EXPECT_EQ(ReadState(), (SyncState{{"d1", {"p0", "p1"}}, {"d2", {"p0", "p4"}}}));
  EXPECT_TRUE(logs.Has("[SYNC] Fetched 5 persons from Cloud. Dispatching across 2 active devices..."));
  EXPECT_TRUE(logs.Has("[SYNC] Device d1: 2 person(s) removed from Cloud — enqueuing delete"));
  EXPECT_TRUE(logs.Has("[SYNC] People sync jobs enqueued successfully."));
}

TEST(PersonSync, FirstGuardKeepsEverythingWhenCoreReturnsNobody) {
  PersonWork w({"d1", "d2"});
  // 5 tracked assignments over 2 devices, the numbers the guard message reports.
  SyncState tracked{{"d1", {"a", "b", "c"}}, {"d2", {"d", "e"}}};
  WriteState(tracked);
  LogCapture logs;
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  EXPECT_TRUE(logs.Has("[SYNC] ⚠️ Safety guard triggered: Core returned 0 people but prevState still has 5 person(s) "
                       "across 2 device(s). Skipping sync to prevent mass deletion."));
  // The short wait gives any queued work time to start before checking that no queue worker thread
  // exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.queue->PoolThreads(), 0u);  // nothing was enqueued
  EXPECT_EQ(ReadState(), tracked);
}

TEST(PersonSync, NobodyAndNoStateWritesEmptyDevices) {
  PersonWork w({"d1", "d2"});
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  // Without a state file the first guard has nothing to protect, so the empty result is saved as
  // one empty list per configured device, in exactly this layout.
  EXPECT_EQ(w.dir_.Read("sync_state.json"), "{\n  \"d1\": [],\n  \"d2\": []\n}");
}

TEST(PersonSync, SecondGuardOnlyCountsConfiguredDevices) {
  for (bool tracked_on_configured : {true, false}) {
    SCOPED_TRACE(tracked_on_configured);
    PersonWork w({"d1"});
    // Only the placement of the single tracked assignment differs: on configured d1 it counts
    // toward the guard, on an unconfigured id it does not.
    SyncState before = tracked_on_configured ? SyncState{{"d1", {"a"}}} : SyncState{{"old", {"a"}}};
    WriteState(before);
    // All 40 people name only a device this gateway lacks, so zero assignments reach configured
    // devices.
    w.people->people = MakePersons(40, {"elsewhere"});
    LogCapture logs;
    ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
    bool fired = logs.Has("[SYNC] ⚠️ Safety guard triggered: Core returned 40 people, but 0 accessible device "
                          "assignments were found (prevState has 1 tracked assignments). Skipping sync cycle to prevent "
                          "mass deletion.");
    EXPECT_EQ(fired, tracked_on_configured);
    if (fired) EXPECT_EQ(ReadState(), before);
    else EXPECT_EQ(ReadState(), (SyncState{{"d1", {}}}));  // the removed device's entry is gone
  }
}

TEST(PersonSync, UnreadableStateDeletesNothingAndIsReplaced) {
  PersonWork w({"d1"});
  // The array holds a number where an id is expected, so loading fails; the service then skips the
  // delete-diff but still updates and saves a fresh state.
  w.dir_.Write("sync_state.json", "{\"d1\": [\"a\", 7]}");
  w.people->people = {MakePerson("p0", {"d1"})};
  LogCapture logs;
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  // The single result is the update of p0 on d1.
  Settle(w, 1);
  EXPECT_TRUE(logs.Has("[SYNC] Warning: could not load sync state, skipping delete-diff: failed to unmarshal sync state"));
  EXPECT_EQ(w.log->Count("d1", "delete:"), 0u);
  EXPECT_EQ(ReadState(), (SyncState{{"d1", {"p0"}}}));
}

TEST(PersonSync, StopSyncClearsOnlyNamedQueues) {
  PersonWork w({"d1", "d2"});
  // Nothing is queued, so nothing is cleared, and the empty topic means no response is published.
  auto none = w.service->StopSync("tx", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(w.responses->sent.empty());  // no topic, no answer
  LogCapture logs;
  // The empty id in the list is skipped, so only d1 is cleared and no clear-all runs.
  ASSERT_TRUE(w.service->StopSync("tx-2", "t", {"", "d1"}));
  EXPECT_TRUE(logs.Has("[DEVICE-QUEUE] ClearDeviceQueue(d1)"));
  EXPECT_FALSE(logs.Has("ClearDeviceQueue()"));
  EXPECT_FALSE(logs.Has("ClearAllQueues"));
  EXPECT_TRUE(logs.Has("[SYNC] StopSync completed. Stopped active and drained pending tasks: 0 (TX: tx-2, Topic: t)"));
}

TEST(PersonSync, PeriodicLoopRunsAndStops) {
  PersonWork w({"d1"});
  w.people->people = {MakePerson("p0", {"d1"})};
  LogCapture logs;
  std::stop_source stop;
  // The test waits for a periodic run after the initial one, then requests stop and expects the
  // worker to log that it stopped.
  ASSERT_TRUE(w.service->StartPeriodicSyncLoop(stop.get_token(), std::chrono::milliseconds(150)));
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("Running periodic background people sync (TX: periodic-sync-"); },
                        std::chrono::milliseconds(5000)));
  EXPECT_TRUE(logs.Has("[SYNC-WORKER] Periodic people sync worker started (Interval: 150ms)"));
  EXPECT_TRUE(logs.Has("[SYNC-WORKER] Running initial background people sync (TX: periodic-sync-"));
  stop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("[SYNC-WORKER] Periodic people sync worker stopped"); },
                        std::chrono::milliseconds(5000)));
}

// A removal the device did not confirm stays in the state, so the next run deletes again;
// "not found" is a confirmation.
TEST(PersonSync, UnconfirmedRemovalsStayTrackedForTheNextRun) {
  // failing_call is the full "device/call" key the fail function receives; kept says whether gone
  // is still tracked after the first run.
  struct Case {
    const char* name;
    const char* failing_call;  // "d1/..." answered with `error` during the first run
    const char* error;
    bool kept;
  } cases[] = {
      {"device offline", "d1/delete:gone", "dial tcp: connection refused", true},
      {"login refused", "d1/login", "invalid credentials", true},
      {"already gone", "d1/delete:gone", "shenxing api returned status: 404", false},
      {"deleted", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> faulty{true};
    PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
      // faulty is atomic because the fail function runs on queue threads while the test thread
      // flips it.
      if (faulty && call == c.failing_call) return std::string(c.error);
      return std::nullopt;
    });
    WriteState({{"d1", {"p0", "gone"}}});
    w.people->people = {MakePerson("p0", {"d1"})};
    ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx-1"));
    // The first run yields 2 results in every case: the delete of gone and the update of p0.
    Settle(w, 2);
    // p0 stays tracked in every case; only gone depends on whether its removal was confirmed.
    EXPECT_EQ(ReadState(), c.kept ? (SyncState{{"d1", {"p0", "gone"}}}) : (SyncState{{"d1", {"p0"}}}));

    faulty = false;
    size_t deletes = w.log->Count("d1", "delete:gone");
    ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx-2"));
    // If gone was kept, the second run deletes it again and adds 2 results (4 in total); otherwise
    // only the update of p0 is added (3 in total).
    Settle(w, c.kept ? 4 : 3);
    EXPECT_EQ(w.log->Count("d1", "delete:gone"), deletes + (c.kept ? 1 : 0));
    EXPECT_EQ(ReadState(), (SyncState{{"d1", {"p0"}}}));
  }
}

// A person assigned again before an older removal is confirmed stays tracked.
TEST(PersonSync, ReassignedPersonIsNotDroppedByAnOlderRemoval) {
  std::atomic<bool> release{false};
  PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
    // Holds the delete of p1 on its queue thread until release is set, so the second sync runs
    // while that removal is still unconfirmed.
    if (call == "d1/delete:p1") WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(5000));
    return std::nullopt;
  });
  WriteState({{"d1", {"p0", "p1"}}});
  w.people->people = {MakePerson("p0", {"d1"})};
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx-1"));  // removal of p1 starts and hangs
  ASSERT_TRUE(WaitUntil([&] { return w.log->Count("d1", "delete:p1") == 1; }, std::chrono::milliseconds(5000)));
  w.people->people = {MakePerson("p0", {"d1"}), MakePerson("p1", {"d1"})};
  // p1 is assigned again while its delete is in flight; the state must keep p1 and this run must
  // not delete it again.
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx-2"));
  release = true;
  Settle(w, 4);  // delete p1, update p0, then p0 and p1 again
  EXPECT_EQ(ReadState(), (SyncState{{"d1", {"p0", "p1"}}}));
  EXPECT_EQ(w.log->Count("d1", "delete:p1"), 1u);
}

TEST(PersonSync, OneFullSyncAtATimeAndOneWaiting) {
  PersonWork w({"d1"});
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<std::string> fetched;  // person code filter of each fetch
  // Only the first fetch blocks; later ones record their person code and return, so fetched shows
  // which syncs actually reached the core.
  w.people->before_fetch = [&](const std::optional<GetPeopleQueryParams>& q) {
    bool first;
    {
      std::lock_guard lock(mu);
      first = fetched.empty();
      fetched.push_back(q ? q->PersonCode : "");
    }
    if (first) WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(10000));
  };
  auto fetches = [&] {
    std::lock_guard lock(mu);
    return fetched;
  };
  auto query = [](const char* code) {
    GetPeopleQueryParams q;
    q.PersonCode = code;
    return q;
  };
  LogCapture logs;
  auto a = std::async(std::launch::async, [&] { return w.service->SyncAllPersonsFromCloud({}, "tx-a", query("A")); });
  ASSERT_TRUE(WaitUntil([&] { return fetches().size() == 1; }, std::chrono::milliseconds(5000)));
  // Started once A is inside its fetch, so B finds a full sync running and waits.
  auto b = std::async(std::launch::async, [&] { return w.service->SyncAllPersonsFromCloud({}, "tx-b", query("B")); });
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("[SYNC] A full sync is already running; sync (TX: tx-b) waits for it"); },
                        std::chrono::milliseconds(5000)));
  // A third request joins the waiting one and returns at once.
  EXPECT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx-c", query("C")));
  EXPECT_TRUE(logs.Has("[SYNC] Full sync (TX: tx-c) joined the waiting sync (TX: tx-b)"));
  // C returned without fetching and B has not fetched yet; B's future is still pending.
  EXPECT_EQ(fetches().size(), 1u);
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

  release = true;
  ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // C never fetched: its request was served by B's run, so only A and B reached the core.
  EXPECT_EQ(fetches(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(logs.Count("[SYNC] Starting full people sync from Cloud"), 2u);

  // Once idle, the next request runs straight away.
  EXPECT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx-d", query("D")));
  // The fetch happens within the call, so the third fetch is already recorded when it returns.
  EXPECT_EQ(fetches().size(), 3u);
}

// Stopping a sync on 2,000 devices while the core takes its time over each drained
// task's report must not hold up queue work on other devices.
TEST(PersonSync, StopSyncOnThousandsOfDevicesDoesNotHoldUpOtherDevices) {
  constexpr int kDevices = 2000;
  std::vector<std::string> ids;
  for (int i = 0; i < kDevices; ++i) ids.push_back("d" + std::to_string(i));
  ids.push_back("other");
  std::atomic<bool> release{false};
  PersonWork w(ids, [&](const std::string& call) -> std::optional<std::string> {
    // Every login except on other blocks until release, so each of the 2,000 devices holds its
    // task at login while other stays free.
    if (call.ends_with("/login") && !call.starts_with("other/"))
      WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(20000));
    return std::nullopt;
  });
  std::vector<std::string> targets(ids.begin(), ids.begin() + kDevices);
  PersonAndDeviceIDs batch{std::nullopt, {MakePerson("p0")}, targets};
  w.service->UpdatePersonToDevices("tx", batch);  // taken off each queue (running or waiting for a slot)
  w.service->UpdatePersonToDevices("tx", batch);  // pending behind them

  w.results->delay_ms = 2;  // the core answers each report in 2 s, shrunk a thousandfold
  // Run on its own thread because it keeps publishing reports of drained tasks at 2 ms each; the
  // first publication shows the clear has reached that stage.
  auto stop = std::async(std::launch::async, [&] { return w.service->StopSync("tx-stop", ""); });
  ASSERT_TRUE(WaitUntil([&] { return !w.results->Snapshot().empty(); }, std::chrono::milliseconds(10000)));

  auto start = std::chrono::steady_clock::now();
  w.service->UpdatePersonToDevices("tx-other", PersonAndDeviceIDs{std::nullopt, {MakePerson("p1")}, {"other"}});
  auto took = std::chrono::steady_clock::now() - start;
  // Enqueuing on other must return within 500 ms while the stop is still reporting, so the clear
  // must not block queue work for unrelated devices.
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the clear was still reporting while the other device's task was enqueued";

  release = true;
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto count = stop.get();
  ASSERT_TRUE(count);
  // At least one task per targeted device, 2,000 in all, must be counted as cleared.
  EXPECT_GE(*count, kDevices);
}

// A save killed at any moment leaves either the old or the new file, never a torn one.
TEST(SyncStateFile, KilledSaveLeavesOldOrNew) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  SyncState big;
  // 50 devices of 400 persons each, 20,000 entries, make each save take long enough to be cut off
  // midway.
  for (int d = 0; d < 50; ++d)
    for (int p = 0; p < 400; ++p) big["device-" + std::to_string(d)].insert("person-" + std::to_string(p));
  ASSERT_TRUE(SaveSyncState({{"old", {"x"}}}));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    // The child saves in an endless loop and never returns, so it never reaches the test's own
    // code; only SIGKILL ends it.
    if (pid == 0) {
      while (true) (void)SaveSyncState(big);
    }
    // Kill delays of 20, 35, 50, 65 and 80 ms land at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 15));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The file must parse and equal one of the two complete states.
    auto state = LoadSyncState();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(*state == big || *state == (SyncState{{"old", {"x"}}}));
  }
}

}  // namespace
}  // namespace norvane::testing
