// Full person sync from the core: assignment, delete-diff, safety guards and the state file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/log.h"
#include "services/person_fixture.h"
#include "services/sync_state.h"

namespace norvane::testing {
namespace {

void WriteState(const SyncState& s) { ASSERT_TRUE(SaveSyncState(s)); }

SyncState ReadState() {
  auto s = LoadSyncState();
  EXPECT_TRUE(s);
  return s ? *s : SyncState{};
}

// Waits for the queue to settle: every expected result is in.
void Settle(PersonWork& w, size_t results) { ASSERT_TRUE(w.WaitForResults(results)); }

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
    w.people->error = "core answered 500";
    auto r = w.service->SyncAllPersonsFromCloud({}, "tx");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to fetch people from cloud: core answered 500");
    EXPECT_EQ(ReadState(), (SyncState{{"d1", {"old"}}}));
  }
}

TEST(PersonSync, QueryDefaultsFillOnlyWhatIsEmpty) {
  PersonWork w({"d1"});
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  ASSERT_TRUE(w.people->last_query);
  EXPECT_EQ(w.people->last_query->Include, "accessible_device_ids");
  EXPECT_EQ(w.people->last_query->Status, "ACTIVE");
  EXPECT_EQ(w.people->last_query->Limit, 100);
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
  for (auto it = d1.begin(); it != first_get; ++it) EXPECT_TRUE(*it == "login" || it->rfind("delete:", 0) == 0) << *it;
  EXPECT_EQ(w.log->Count("d1", "delete:"), 2u);
  EXPECT_EQ(w.log->Count("d1", "delete:p2"), 1u);
  EXPECT_EQ(w.log->Count("d1", "delete:gone"), 1u);
  EXPECT_EQ(w.log->Count("d2", "delete:gone"), 1u);
  EXPECT_EQ(w.log->Count("d9", ""), 0u);
  EXPECT_EQ(ReadState(), (SyncState{{"d1", {"p0", "p1"}}, {"d2", {"p0", "p4"}}}));
  EXPECT_TRUE(logs.Has("[SYNC] Fetched 5 persons from Cloud. Dispatching across 2 active devices..."));
  EXPECT_TRUE(logs.Has("[SYNC] Device d1: 2 person(s) removed from Cloud — enqueuing delete"));
  EXPECT_TRUE(logs.Has("[SYNC] People sync jobs enqueued successfully."));
}

TEST(PersonSync, FirstGuardKeepsEverythingWhenCoreReturnsNobody) {
  PersonWork w({"d1", "d2"});
  SyncState tracked{{"d1", {"a", "b", "c"}}, {"d2", {"d", "e"}}};
  WriteState(tracked);
  LogCapture logs;
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  EXPECT_TRUE(logs.Has("[SYNC] ⚠️ Safety guard triggered: Core returned 0 people but prevState still has 5 person(s) "
                       "across 2 device(s). Skipping sync to prevent mass deletion."));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.queue->PoolThreads(), 0u);  // nothing was enqueued
  EXPECT_EQ(ReadState(), tracked);
}

TEST(PersonSync, NobodyAndNoStateWritesEmptyDevices) {
  PersonWork w({"d1", "d2"});
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  EXPECT_EQ(w.dir_.Read("sync_state.json"), "{\n  \"d1\": [],\n  \"d2\": []\n}");
}

TEST(PersonSync, SecondGuardOnlyCountsConfiguredDevices) {
  for (bool tracked_on_configured : {true, false}) {
    SCOPED_TRACE(tracked_on_configured);
    PersonWork w({"d1"});
    SyncState before = tracked_on_configured ? SyncState{{"d1", {"a"}}} : SyncState{{"old", {"a"}}};
    WriteState(before);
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
  w.dir_.Write("sync_state.json", "{\"d1\": [\"a\", 7]}");
  w.people->people = {MakePerson("p0", {"d1"})};
  LogCapture logs;
  ASSERT_TRUE(w.service->SyncAllPersonsFromCloud({}, "tx"));
  Settle(w, 1);
  EXPECT_TRUE(logs.Has("[SYNC] Warning: could not load sync state, skipping delete-diff: failed to unmarshal sync state"));
  EXPECT_EQ(w.log->Count("d1", "delete:"), 0u);
  EXPECT_EQ(ReadState(), (SyncState{{"d1", {"p0"}}}));
}

TEST(PersonSync, StopSyncClearsOnlyNamedQueues) {
  PersonWork w({"d1", "d2"});
  auto none = w.service->StopSync("tx", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(w.responses->sent.empty());  // no topic, no answer
  LogCapture logs;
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
  ASSERT_TRUE(w.service->StartPeriodicSyncLoop(stop.get_token(), std::chrono::milliseconds(150)));
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("Running periodic background people sync (TX: periodic-sync-"); },
                        std::chrono::milliseconds(5000)));
  EXPECT_TRUE(logs.Has("[SYNC-WORKER] Periodic people sync worker started (Interval: 150ms)"));
  EXPECT_TRUE(logs.Has("[SYNC-WORKER] Running initial background people sync (TX: periodic-sync-"));
  stop.request_stop();
  ASSERT_TRUE(WaitUntil([&] { return logs.Has("[SYNC-WORKER] Periodic people sync worker stopped"); },
                        std::chrono::milliseconds(5000)));
}

// A save killed at any moment leaves either the old or the new file, never a torn one.
TEST(SyncStateFile, KilledSaveLeavesOldOrNew) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  SyncState big;
  for (int d = 0; d < 50; ++d)
    for (int p = 0; p < 400; ++p) big["device-" + std::to_string(d)].insert("person-" + std::to_string(p));
  ASSERT_TRUE(SaveSyncState({{"old", {"x"}}}));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      while (true) (void)SaveSyncState(big);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + round * 15));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto state = LoadSyncState();
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_TRUE(*state == big || *state == (SyncState{{"old", {"x"}}}));
  }
}

}  // namespace
}  // namespace norvane::testing
