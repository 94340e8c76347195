// Person update and delete work on devices: outcomes, re-login, cancellation, offline abort,
// chunking and pacing.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/log.h"
#include "services/person_fixture.h"

namespace norvane::testing {
namespace {

// Takes persons before devices, while PersonAndDeviceIDs is filled in its own order of session,
// persons, device ids.
PersonAndDeviceIDs Batch(std::vector<Person> persons, std::vector<std::string> devices,
                         std::optional<std::string> session = std::nullopt) {
  return PersonAndDeviceIDs{std::move(session), std::move(persons), std::move(devices)};
}

// Item count of each publication, in order, which shows how results were chunked.
std::vector<size_t> ChunkSizes(RecordingResults& r) {
  std::vector<size_t> out;
  for (auto& p : r.Snapshot()) out.push_back(p.results.size());
  return out;
}

TEST(PersonWork, CreatesMissingAndUpdatesPresentWithOneResultEach) {
  PersonWork w({"d1", "d2"});
  // Seeding enrolled makes the lookup of p1 on d1 succeed, so it is updated; the other three pairs
  // are created.
  w.log->enrolled["d1"].insert("p1");  // already on d1
  EXPECT_EQ(w.service->UpdatePersonToDevices("tx-1", Batch(MakePersons(2), {"d1", "d2"}, "sess-9")),
            "Update Person Queued");
  // 2 persons on 2 devices give 4 result items.
  ASSERT_TRUE(w.WaitForResults(4));
  auto all = w.results->All();
  std::map<std::string, std::string> message;
  for (auto& r : all) {
    EXPECT_EQ(r.Status, "SUCCESS");
    EXPECT_TRUE(r.Reason.empty());
    message[*r.DeviceID + "/" + *r.PersonID] = r.Message;
  }
  EXPECT_EQ(message["d1/p0"], "create person to devices success");
  EXPECT_EQ(message["d1/p1"], "update person to devices success");
  EXPECT_EQ(message["d2/p1"], "create person to devices success");
  for (auto& p : w.results->Snapshot()) {
    EXPECT_EQ(p.tx, "tx-1");
    EXPECT_EQ(p.session, std::optional<std::string>("sess-9"));
  }
  // Each result carries the terminal's raw answer.
  EXPECT_EQ(all[0].Response.empty(), false);
}

TEST(PersonWork, EmptyDeviceListEnqueuesNothing) {
  PersonWork w({"d1"});
  // Both calls report queued even with no devices, yet no publication appears and no queue thread
  // starts.
  EXPECT_EQ(w.service->UpdatePersonToDevices("tx", Batch(MakePersons(3), {})), "Update Person Queued");
  EXPECT_EQ(w.service->DeletePersonFromDevices("tx", Batch(MakePersons(3), {})), "Delete Person Queued");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(w.results->Snapshot().empty());
  EXPECT_EQ(w.queue->PoolThreads(), 0u);
}

TEST(PersonWork, ResultsLeaveInChunks) {
  struct Case {
    const char* setting;
    size_t persons;
    std::vector<size_t> chunks;
  } cases[] = {
      {nullptr, 250, {100, 100, 50}},
      {"1", 3, {1, 1, 1}},
      {"0", 120, {100, 20}},
      {"many", 120, {100, 20}},
  };
  // Unset gives 100 per publication and "1" one item each; "0" and non-numeric text fall back to
  // 100, so 250 persons go out as 100, 100 and 50.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "unset");
    ScopedEnv env("PROCESS_RESULT_CHUNK_SIZE", c.setting);
    PersonWork w({"d1"});
    w.service->UpdatePersonToDevices("tx", Batch(MakePersons(c.persons), {"d1"}));
    ASSERT_TRUE(w.WaitForResults(c.persons));
    EXPECT_EQ(ChunkSizes(*w.results), c.chunks);
  }
}

TEST(PersonWork, UnauthorisedUpdateLogsInAgainOnce) {
  // First update of p0 says 401; the retry after the re-login goes through.
  std::atomic<int> failures{1};
  PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
    // Post-decrement: the first call sees 1 and fails, later calls see 0 or less and pass.
    if (call == "d1/update:p0" && failures-- > 0) return "request failed with status 401";
    return std::nullopt;
  });
  // Enrolled so the task takes the update path, which is where the 401 is scripted.
  w.log->enrolled["d1"].insert("p0");
  LogCapture logs;
  w.service->UpdatePersonToDevices("tx", Batch(MakePersons(1), {"d1"}));
  ASSERT_TRUE(w.WaitForResults(1));
  EXPECT_EQ(w.results->All()[0].Status, "SUCCESS");
  EXPECT_EQ(w.log->Count("d1", "login"), 2u);  // the task's own and the re-login
  EXPECT_EQ(w.log->Count("d1", "update:p0"), 2u);
  EXPECT_TRUE(logs.Has("[SYNC] Device d1 unauthorized during update. Attempting re-login..."));
}

TEST(PersonWork, SecondUnauthorisedAnswerFailsWithItsText) {
  PersonWork w({"d1"}, [](const std::string& call) -> std::optional<std::string> {
    // Every delete of p0 fails with this text; the two delete calls show it is handled as an
    // unauthorised answer, so the single retry fails too.
    if (call == "d1/delete:p0") return "session expired";
    return std::nullopt;
  });
  w.service->DeletePersonFromDevices("tx", Batch(MakePersons(1), {"d1"}));
  ASSERT_TRUE(w.WaitForResults(1));
  auto r = w.results->All()[0];
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_EQ(r.Reason, "session expired");
  EXPECT_EQ(r.Message, "delete person to devices failed");
  EXPECT_EQ(r.Response, "delete-raw");
  // The original attempt and the one retry after re-login.
  EXPECT_EQ(w.log->Count("d1", "delete:p0"), 2u);
}

TEST(PersonWork, FailedCreateCountsWhenPersonIsThereAfterwards) {
  // The terminal enrols the person but answers with an error.
  std::shared_ptr<TerminalLog> log;
  PersonWork* wp = nullptr;
  PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
    // p0: the terminal stores the person yet reports an error, so the follow-up lookup finds it
    // and the result counts as success.
    if (call == "d1/create:p0") {
      std::lock_guard lock(wp->log->mu);
      wp->log->enrolled["d1"].insert("p0");
      return "face quality too low";
    }
    // p1: error and nothing stored, a plain failure carrying the terminal's text.
    if (call == "d1/create:p1") return "face quality too low";
    if (call == "d1/create:p2") {  // the record landed, its face did not: still a failure
      std::lock_guard lock(wp->log->mu);
      wp->log->enrolled["d1"].insert("p2");
      return std::string(kFaceNotEnrolled) + ": Invalid Content";
    }
    return std::nullopt;
  });
  // Set before any work is enqueued, so the fail function never sees a null wp.
  wp = &w;
  w.service->UpdatePersonToDevices("tx", Batch(MakePersons(3), {"d1"}));
  ASSERT_TRUE(w.WaitForResults(3));
  auto all = w.results->All();
  EXPECT_EQ(all[0].Status, "SUCCESS");
  EXPECT_EQ(all[0].Message, "create person to devices success");
  EXPECT_EQ(all[0].Response, "create-raw");
  EXPECT_EQ(all[1].Status, "FAILED");
  EXPECT_EQ(all[1].Reason, "face quality too low");
  EXPECT_EQ(all[2].Status, "FAILED");
  EXPECT_EQ(all[2].Reason, "person record kept without face: Invalid Content");
  EXPECT_EQ(w.log->Count("d1", "get:p0"), 2u);  // look-up, then the second look-up
}

TEST(PersonWork, StopSyncMidBatchReportsTheRestAsCancelled) {
  PersonWork* wp = nullptr;
  PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
    // StopSync runs inside the lookup of the third person, p2, which still completes; p3 to p9,
    // seven persons, are reported cancelled.
    if (call == "d1/get:p2") (void)wp->service->StopSync("tx", "");  // while person 3 is processed
    return std::nullopt;
  });
  wp = &w;
  LogCapture logs;
  w.service->UpdatePersonToDevices("tx", Batch(MakePersons(10), {"d1"}));
  ASSERT_TRUE(w.WaitForResults(10));
  auto all = w.results->All();
  ASSERT_EQ(all.size(), 10u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(all[i].Status, "SUCCESS") << i;
  for (size_t i = 3; i < 10; ++i) {
    EXPECT_EQ(all[i].Status, "FAILED");
    EXPECT_EQ(all[i].Reason, "sync cancelled by stop-sync command");
    EXPECT_EQ(all[i].Message, "update person to devices failed");
  }
  EXPECT_TRUE(logs.Has("[SYNC] Update person batch cancelled by stop-sync for device d1. Skipping remaining 7 persons."));
}

TEST(PersonWork, ConnectionRefusedOnOfflineDeviceAbortsTheRest) {
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "still reachable");
    PersonWork w({"d1"}, [](const std::string& call) -> std::optional<std::string> {
      // Only the delete of p1, the second person, is refused.
      if (call == "d1/delete:p1") return "Post \"http://x\": dial tcp 10.0.0.7:80: connect: connection refused";
      return std::nullopt;
    });
    // offline_devices is read by the is_device_offline hook; listing d1 makes the refused
    // connection abort the rest of the batch.
    if (offline) w.offline_devices.insert("d1");
    LogCapture logs;
    w.service->DeletePersonFromDevices("tx", Batch(MakePersons(5), {"d1"}));
    ASSERT_TRUE(w.WaitForResults(5));
    auto all = w.results->All();
    EXPECT_EQ(all[1].Status, "FAILED");
    EXPECT_NE(all[1].Reason.find("connection refused"), std::string::npos);
    for (size_t i = 2; i < 5; ++i) {
      if (offline) {
        EXPECT_EQ(all[i].Reason, "device d1 is offline/unreachable");
        EXPECT_EQ(all[i].Message, "delete person to devices failed");
      } else {
        EXPECT_EQ(all[i].Status, "SUCCESS");
      }
    }
    // Offline: only p0 and p1 reached the terminal; reachable: all five deletes ran.
    EXPECT_EQ(w.log->Count("d1", "delete:"), offline ? 2u : 5u);
    EXPECT_EQ(logs.Has("[SYNC] Device d1 is unreachable via TCP. Aborting remaining 3 delete tasks."), offline);
  }
}

TEST(PersonWork, DrainedAndFailedSetupReportEveryPersonAsSetup) {
  // Login refused: every person of the batch fails as "setup", in one publication.
  {
    PersonWork w({"d1"}, [](const std::string& call) -> std::optional<std::string> {
      if (call == "d1/login") return "invalid credentials";
      return std::nullopt;
    });
    w.service->UpdatePersonToDevices("tx", Batch(MakePersons(3), {"d1"}));
    ASSERT_TRUE(w.WaitForResults(3));
    // A setup failure reports all three persons in a single publication.
    ASSERT_EQ(ChunkSizes(*w.results), std::vector<size_t>{3});
    for (auto& r : w.results->All()) {
      EXPECT_EQ(r.Message, "setup person to devices failed");
      EXPECT_EQ(r.Reason, "failed to login to device/server: invalid credentials");
    }
  }
  // Tasks waiting behind a running one are drained by a clear.
  {
    std::atomic<bool> release{false};
    PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
      // Blocks the first task inside its lookup so later tasks stay queued behind it.
      if (call == "d1/get:first") WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(5000));
      return std::nullopt;
    });
    w.service->UpdatePersonToDevices("tx", Batch({MakePerson("first")}, {"d1"}));
    ASSERT_TRUE(WaitUntil([&] { return w.log->Count("d1", "get:first") == 1; }, std::chrono::milliseconds(5000)));
    // Two queued tasks follow: an update of a0 and a1 and a delete of b0.
    w.service->UpdatePersonToDevices("tx", Batch(MakePersons(2, {}, "a"), {"d1"}));
    w.service->DeletePersonFromDevices("tx", Batch(MakePersons(1, {}, "b"), {"d1"}));
    // The empty id is skipped and d1 is cleared; the topic makes the service publish one response
    // carrying the cleared count.
    auto count = w.service->StopSync("tx-stop", "reply/topic", {"", "d1"});
    release = true;
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3);  // one running + two drained
    // 4 results: the first task's own once released, plus a setup failure for each of the 3
    // drained persons a0, a1 and b0.
    ASSERT_TRUE(w.WaitForResults(4));
    size_t setup = 0;
    for (auto& r : w.results->All())
      if (r.Message == "setup person to devices failed") {
        EXPECT_EQ(r.Reason, "task cancelled: device queue cleared");
        ++setup;
      }
    EXPECT_EQ(setup, 3u);
    ASSERT_EQ(w.responses->sent.size(), 1u);
    EXPECT_EQ(w.responses->sent[0].topic, "reply/topic");
    EXPECT_EQ(w.responses->sent[0].message, "Sync stopped and 3 task(s) cleared successfully");
    EXPECT_EQ(w.responses->sent[0].data, R"({"clearedTasks":3})");
  }
}

// Tasks still queued or running when the service goes away only use what they own.
TEST(PersonWork, QueuedTasksOutliveTheService) {
  std::atomic<bool> release{false};
  PersonWork w({"d1"}, [&](const std::string& call) -> std::optional<std::string> {
    if (call == "d1/get:first") WaitUntil([&] { return release.load(); }, std::chrono::milliseconds(5000));
    return std::nullopt;
  });
  w.service->UpdatePersonToDevices("tx", Batch({MakePerson("first")}, {"d1"}));
  ASSERT_TRUE(WaitUntil([&] { return w.log->Count("d1", "get:first") == 1; }, std::chrono::milliseconds(5000)));
  w.service->UpdatePersonToDevices("tx", Batch(MakePersons(2), {"d1"}));
  // The service is destroyed while one task runs and another waits; the queue, held here by
  // shared_ptr, outlives it.
  w.service.reset();

  // Clearing must still work after the service is gone.
  EXPECT_EQ(w.queue->ClearDeviceQueue("d1"), std::make_pair(1, 1));
  release = true;
  // 3 results: the first task's, plus a setup failure for each of p0 and p1 from the drained
  // batch.
  ASSERT_TRUE(w.WaitForResults(3));
  size_t setup = 0;
  for (auto& r : w.results->All()) setup += r.Message == "setup person to devices failed";
  EXPECT_EQ(setup, 2u);
}

TEST(PersonWork, PacingFollowsOnlineServers) {
  TimingPolicy t = PersonWork::FastTimingNoPacing();
  t.pacing_no_server = std::chrono::milliseconds(60);
  t.pacing_one_server = std::chrono::milliseconds(25);
  struct Case {
    int online;
    std::chrono::milliseconds min, max;
  } cases[] = {{0, std::chrono::milliseconds(290), std::chrono::milliseconds(2000)},
               {1, std::chrono::milliseconds(120), std::chrono::milliseconds(290)},
               {2, std::chrono::milliseconds(0), std::chrono::milliseconds(110)}};
  // The bounds match five deletes at 60 ms each (300 ms) with no server online, 25 ms each (125
  // ms) with one, and no pause with two, leaving slack for scheduling.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.online);
    PersonWork w({"d1"});
    // Installed after PersonWork, so this policy overrides the fixture's unpaced one until the
    // iteration ends.
    ScopedTiming timing(t);
    w.online_servers = c.online;
    auto start = std::chrono::steady_clock::now();
    w.service->DeletePersonFromDevices("tx", Batch(MakePersons(5), {"d1"}));
    ASSERT_TRUE(w.WaitForResults(5));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.min);
    EXPECT_LE(took, c.max);
  }
}

TEST(PersonWork, PersonListedTwiceIsSentTwice) {
  PersonWork w({"d1"});
  // The first copy finds nothing enrolled and creates; the second finds it enrolled and updates.
  w.service->UpdatePersonToDevices("tx", Batch({MakePerson("p0"), MakePerson("p0")}, {"d1"}));
  ASSERT_TRUE(w.WaitForResults(2));
  EXPECT_EQ(w.log->Count("d1", "create:p0"), 1u);
  EXPECT_EQ(w.log->Count("d1", "update:p0"), 1u);
}

TEST(PersonWork, ErrorClassification) {
  struct Case {
    const char* text;
    bool unauthorised, network;
  } cases[] = {
      {"status 401", true, false},
      {"Unauthorized", true, false},
      {"Invalid Session id", true, false},
      {"dial tcp 1.2.3.4:80: connect: connection refused", false, true},
      {"dial tcp 1.2.3.4:80: i/o timeout", false, true},
      {"Get \"x\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)", false, true},
      {"connect: No route to host", false, true},
      {"device offline", false, true},
      {"face quality too low", false, false},
  };
  for (const auto& c : cases) {
    // Timeouts, unroutable hosts and "device offline" count as network errors and never as
    // unauthorised; plain device errors count as neither.
    EXPECT_EQ(isUnauthorizedError(Error(c.text)), c.unauthorised) << c.text;
    EXPECT_EQ(isNetworkOrConnectionError(Error(c.text)), c.network) << c.text;
  }
  // An absent error counts as neither.
  EXPECT_FALSE(isUnauthorizedError(std::nullopt));
  EXPECT_FALSE(isNetworkOrConnectionError(std::nullopt));
}

}  // namespace
}  // namespace norvane::testing
