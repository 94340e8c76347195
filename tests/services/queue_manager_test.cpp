/*
 * Exercises the per-device task queue manager against fake hardware: each test saves a gateway
 * configuration in a temporary working directory, builds the manager with hooks whose FakeAdapter
 * instances record build, login and logout in a shared Hardware log, and enqueues DeviceTask
 * values made of device ID, label, error callback and work. Gate lets work block until the test
 * opens it or the task's stop token is cancelled, and Errors records the message each labelled
 * callback received. Tests then poll through WaitFor, for up to five seconds, for the counters,
 * orders and texts that show ordering, the concurrency limit, failure reporting, cancellation and
 * back-pressure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/config_store.h"
#include "core/log.h"
#include "core/timing.h"
#include "services/device_queue_manager.h"
#include "support/null_adapters.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

// What the fake hardware saw, shared by every adapter a test builds.
struct Hardware {
  // Guards every container below; adapters on several worker threads and the test thread touch
  // them concurrently.
  std::mutex mu;
  std::vector<std::string> events;  // "build d1", "login d1", "logout d1"
  std::map<std::string, HealthStatus> health;  // per device; ONLINE when absent
  // A device listed here has Login fail with the stored text, after the login attempt has already
  // been recorded.
  std::map<std::string, std::string> login_error;
  // A device listed here makes the adapter factory fail with the stored text, after the build has
  // already been recorded.
  std::map<std::string, std::string> build_error;

  // Takes the lock itself, so callers must not already hold mu; the mutex is not recursive.
  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  int Count(const std::string& e) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
};

// One adapter is bound to one device ID, so everything it records and every setting it reads is
// keyed by that ID.
class FakeAdapter : public testing::NullDeviceAdapter {
 public:
  FakeAdapter(Hardware& hw, std::string id) : hw_(hw), id_(std::move(id)) {}
  // Ignores the timeout list; a device missing from the health map is reported as reachable.
  HealthStatus HealthCheck(std::span<const Duration>) override {
    std::lock_guard lock(hw_.mu);
    auto it = hw_.health.find(id_);
    return it == hw_.health.end() ? HealthStatus{"ONLINE", "reachable"} : it->second;
  }
  Result<std::string> Login() override {
    // Recorded before the lock is taken, because Add locks mu itself.
    hw_.Add("login " + id_);
    std::lock_guard lock(hw_.mu);
    if (auto it = hw_.login_error.find(id_); it != hw_.login_error.end()) return Fail(it->second);
    return std::string("session");
  }
  Result<void> Logout() override {
    hw_.Add("logout " + id_);
    return {};
  }

 private:
  Hardware& hw_;
  std::string id_;
};

// A gate that tasks wait on until the test opens it (or their context is cancelled).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns false when the token was cancelled first.
  bool Wait(std::stop_token st) {
    // Polls every 2ms instead of waiting indefinitely, because cancelling the stop token does not
    // notify this condition variable; returning open rather than true makes a cancellation yield
    // false.
    std::unique_lock lock(mu);
    while (!open && !st.stop_requested()) cv.wait_for(lock, 2ms);
    return open;
  }
};

// Collects OnDeviceError texts by task label.
struct Errors {
  std::mutex mu;
  std::map<std::string, std::string> by_task;
  // The callback captures this, so the Errors object must outlive every task holding the callback;
  // a second error for the same label overwrites the first.
  std::function<void(const Error&)> For(const std::string& label) {
    return [this, label](const Error& e) {
      std::lock_guard lock(mu);
      by_task[label] = e.message();
    };
  }
  std::string Get(const std::string& label) {
    std::lock_guard lock(mu);
    auto it = by_task.find(label);
    // An empty result means the label's callback never fired.
    return it == by_task.end() ? "" : it->second;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return by_task.size();
  }
};

class QueueTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ exists before chdir_ moves the working
  // directory into it.
  QueueTest() : chdir_(dir_.path()), timing_(FastTiming()) {}

  void Configure(int devices, std::vector<AccessControlServer> servers = {},
                 std::function<void(AccessControlDevice&)> tweak = {}) {
    AppConfig cfg = configstore::DefaultAppConfig();
    for (int i = 1; i <= devices; ++i) {
      AccessControlDevice d;
      d.ID = "d" + std::to_string(i);
      d.IPAddress = "10.0.0." + std::to_string(i);
      d.Model = "FAKE";
      if (tweak) tweak(d);
      cfg.Devices.push_back(d);
    }
    cfg.Servers = std::move(servers);
    ASSERT_TRUE(SaveAppConfig(cfg).has_value());
  }

  DeviceQueueHooks Hooks() {
    DeviceQueueHooks h;
    // Records the build before checking build_error, so a failed build still shows up in the
    // count, and it locks only after Add for the same reason as Login.
    h.device_adapter = [this](const AccessControlDevice& d) -> Result<std::unique_ptr<DeviceAdapter>> {
      hw_.Add("build " + d.ID);
      std::lock_guard lock(hw_.mu);
      if (auto it = hw_.build_error.find(d.ID); it != hw_.build_error.end()) return Fail(it->second);
      return std::unique_ptr<DeviceAdapter>(std::make_unique<FakeAdapter>(hw_, d.ID));
    };
    return h;
  }

  static bool WaitFor(const std::function<bool()>& cond) { return WaitUntil(cond, 5s); }

  TempDir dir_;
  ScopedChdir chdir_;
  ScopedTiming timing_;
  Hardware hw_;
  Errors errors_;
};

// Unset, zero, negative or non-numeric values fall back to a limit of 10 and a buffer of 1000,
// valid values are kept, and a concurrency of 100000 is capped at 256.
TEST(QueueSettings, FallBackToDefaultsOnUnusableValues) {
  struct Case {
    const char* concurrency;
    const char* buffer;
    int64_t want_limit, want_buffer;
  } cases[] = {
      {"0", "0", 10, 1000},  {"-3", "-1", 10, 1000}, {"many", "lots", 10, 1000},
      {nullptr, nullptr, 10, 1000}, {"3", "7", 3, 7}, {"100000", "7", 256, 7},
  };
  // Each ScopedEnv restores the variables at the end of its iteration, so every case builds a
  // fresh manager that sees only its own settings.
  for (const auto& c : cases) {
    ScopedEnv a("DEVICE_SYNC_CONCURRENCY", c.concurrency);
    ScopedEnv b("DEVICE_QUEUE_BUFFER", c.buffer);
    DeviceQueueManager m;
    EXPECT_EQ(m.Concurrency(), c.want_limit) << (c.concurrency ? c.concurrency : "unset");
    EXPECT_EQ(m.QueueBuffer(), c.want_buffer) << (c.buffer ? c.buffer : "unset");
    EXPECT_EQ(m.PoolThreads(), 0u) << "no thread before the first task";
  }
}

TEST_F(QueueTest, TasksOfOneDeviceRunInOrderWithoutOverlap) {
  Configure(1);
  DeviceQueueManager m(Hooks());
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> running{0}, overlap{0};
  for (int i = 0; i < 6; ++i) {
    m.EnqueueTask({"d1", "t", {}, [&, i](std::stop_token, DeviceAdapter&) -> Result<void> {
                     // fetch_add returns the previous count, so a nonzero value means another d1
                     // task was still running when this one began.
                     if (running.fetch_add(1) != 0) overlap++;
                     std::this_thread::sleep_for(3ms);
                     {
                       std::lock_guard lock(mu);
                       order.push_back(i);
                     }
                     running--;
                     return {};
                   }});
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(overlap.load(), 0);
  // Logout comes after the work returns, so it is waited for separately; each task gets its own
  // login and logout, six of each.
  ASSERT_TRUE(WaitFor([&] { return hw_.Count("logout d1") == 6; }));
  EXPECT_EQ(hw_.Count("login d1"), 6);
}

// Each of the eleven devices gets one task that blocks on the gate, so against the default limit
// of ten only ten can hold a slot.
TEST_F(QueueTest, ElevenDevicesRunAtMostTenAtATimeOnBoundedThreads) {
  Configure(11);
  DeviceQueueManager m(Hooks());
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 1; i <= 11; ++i) {
    m.EnqueueTask({"d" + std::to_string(i), "t", {}, [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
                     int now = ++running;
                     // Raises peak to now only if now is larger; when compare_exchange_weak fails
                     // it reloads p and the loop retests.
                     for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
                     }
                     gate.Wait(st);
                     running--;
                     done++;
                     return {};
                   }});
  }
  ASSERT_TRUE(WaitFor([&] { return running.load() == 10; }));
  std::this_thread::sleep_for(30ms);  // the eleventh must stay parked
  EXPECT_EQ(running.load(), 10);
  // The test pins the pool at twelve threads while ten tasks run and the eleventh waits, so any
  // change in how the manager starts threads shows up here.
  EXPECT_EQ(m.PoolThreads(), 12u);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return done.load() == 11; }));
  EXPECT_EQ(peak.load(), 10);
}

// Every way a task can end before its work, and what the task hears about it.
TEST_F(QueueTest, TasksThatCannotRunReportWhy) {
  AccessControlServer s1;
  s1.ID = "s1";
  s1.IPAddress = "10.0.0.9";
  s1.Model = "B3R";
  Configure(7, {s1}, [](AccessControlDevice& d) {
    if (d.ID == "d5") d.AccessControlServerID = "s1";
    if (d.ID == "d6") d.AccessControlServerID = "ghost";  // unknown server: a direct device
  });
  // The health detail is carried into the callback message after the device ID and address.
  hw_.health["d2"] = {"OFFLINE", "dial tcp 10.0.0.2:80: i/o timeout"};
  hw_.health["d3"] = {"", ""};  // anything but OFFLINE counts as reachable
  hw_.login_error["d3"] = "bad password";
  hw_.build_error["d4"] = "unsupported hardware device series/model: \"X\"";
  std::atomic<int> server_probes{0};
  std::atomic<bool> server_broken{false};
  DeviceQueueHooks hooks = Hooks();
  // Counts each server adapter creation; the healthy path returns a server that always reports
  // OFFLINE, so d5 fails on the server check before its own adapter is built.
  hooks.server_adapter = [&](const AccessControlServer& s) -> Result<std::unique_ptr<ServerAdapter>> {
    server_probes++;
    if (server_broken) return Fail("unsupported server model: " + s.Model);
    struct OfflineServer : testing::NullServerAdapter {
      HealthStatus HealthCheck(std::span<const Duration>) override { return {"OFFLINE", "connection refused"}; }
    };
    return std::unique_ptr<ServerAdapter>(std::make_unique<OfflineServer>());
  };
  LogCapture log;
  std::atomic<int> executed{0};
  DeviceQueueManager m(hooks);
  // Every work function fails, but only d6 gets as far as running it, so executed ends at 1 and
  // that error reaches only the log.
  auto task = [&](const std::string& device, const std::string& label) {
    return DeviceTask{device, label, errors_.For(label), [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                        executed++;
                        return Fail("work went wrong");
                      }};
  };
  // A device ID missing from the configuration fails before any adapter is built; d1 and d7 get no
  // task.
  m.EnqueueTask(task("nope", "unknown"));
  m.EnqueueTask(task("d2", "offline"));
  m.EnqueueTask(task("d3", "login"));
  m.EnqueueTask(task("d4", "build"));
  m.EnqueueTask(task("d5", "server-offline"));
  m.EnqueueTask(task("d6", "ghost-server"));
  // Five callbacks fire: unknown, offline, login, build and server-offline; ghost-server passes
  // every check and its work runs.
  ASSERT_TRUE(WaitFor([&] { return errors_.Size() == 5 && executed.load() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return log.Has("[DEVICE-QUEUE] Task 'ghost-server' error on device d6: work went wrong"); }));

  EXPECT_EQ(errors_.Get("unknown"), "device ID nope not found in gateway config");
  EXPECT_EQ(errors_.Get("offline"), "device d2 (10.0.0.2) is unreachable/offline: dial tcp 10.0.0.2:80: i/o timeout");
  EXPECT_EQ(errors_.Get("login"), "failed to login to device/server: bad password");
  EXPECT_EQ(errors_.Get("build"),
            "failed to create device adapter: unsupported hardware device series/model: \"X\"");
  EXPECT_EQ(errors_.Get("server-offline"),
            "server s1 (10.0.0.9) managing device d5 is unreachable/offline: connection refused");
  EXPECT_EQ(errors_.Get("ghost-server"), "") << "the work's own error never reaches OnDeviceError";
  EXPECT_EQ(hw_.Count("build nope"), 0);
  EXPECT_EQ(hw_.Count("login d2"), 0) << "an offline device never sees Login";
  EXPECT_EQ(hw_.Count("logout d3"), 0) << "no logout after a refused login";
  EXPECT_EQ(hw_.Count("build d5"), 0);
  EXPECT_EQ(server_probes.load(), 1);
  EXPECT_EQ(hw_.Count("build d6"), 1);
  EXPECT_EQ(hw_.Count("logout d6"), 1);

  // The server factory now fails, so the next d5 task reports the creation error instead of the
  // offline one.
  server_broken = true;
  m.EnqueueTask(task("d5", "server-build"));
  ASSERT_TRUE(WaitFor([&] { return !errors_.Get("server-build").empty(); }));
  EXPECT_EQ(errors_.Get("server-build"), "failed to create server adapter: unsupported server model: B3R");
}

TEST_F(QueueTest, UnreadableConfigIsLoggedAndTasksWithoutCallbackEndSilently) {
  std::atomic<bool> broken{true};
  DeviceQueueHooks hooks = Hooks();
  // Fails while broken is set; otherwise it reads the saved configuration and hands out a shared
  // copy.
  hooks.load_config = [&]() -> Result<std::shared_ptr<const AppConfig>> {
    if (broken) return Fail("disk gone");
    auto cfg = GetAppConfig();
    if (!cfg) return Fail(cfg.error());
    return std::make_shared<const AppConfig>(*cfg);
  };
  Configure(1);
  LogCapture log;
  DeviceQueueManager m(hooks);
  // Both tasks fail on the configuration load, each logging once, which gives two log lines; a
  // task without a callback ends with nothing but that line, and its empty work is never reached.
  m.EnqueueTask({"d1", "no callback", {}, {}});
  m.EnqueueTask({"d1", "with callback", errors_.For("cb"), {}});
  ASSERT_TRUE(WaitFor([&] { return !errors_.Get("cb").empty(); }));
  EXPECT_EQ(errors_.Get("cb"), "failed to load app config: disk gone");
  EXPECT_EQ(log.Count("[DEVICE-QUEUE] Error loading app config: disk gone"), 2u);

  // Once loading succeeds again, the next task runs, so a failed load affects only the tasks that
  // met it.
  broken = false;
  std::atomic<bool> ran{false};
  m.EnqueueTask({"d1", "after", {}, [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                   ran = true;
                   return {};
                 }});
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

// The device look-up sees every save, however soon after the previous task it comes.
TEST_F(QueueTest, EachTaskSeesTheCurrentConfiguration) {
  Configure(1);
  DeviceQueueManager m(Hooks());
  std::atomic<int> ran{0};
  auto work = [&](std::stop_token, DeviceAdapter&) -> Result<void> {
    ran++;
    return {};
  };
  m.EnqueueTask({"d1", "first", errors_.For("first"), work});
  ASSERT_TRUE(WaitFor([&] { return ran.load() == 1; }));

  // The single device is renamed back and forth, d1 to d2 then back to d1 and again to d2; each
  // round the old ID must fail as not found and the new one must run, which brings ran to round
  // plus two.
  for (int round = 0; round < 3; ++round) {
    const std::string gone = round % 2 == 0 ? "d1" : "d2";
    const std::string added = round % 2 == 0 ? "d2" : "d1";
    ASSERT_TRUE(UpdateAppConfig([&](AppConfig& cfg) -> Result<void> {
                  cfg.Devices[0].ID = added;
                  return {};
                }).has_value());
    m.EnqueueTask({gone, "gone", errors_.For("gone" + std::to_string(round)), work});
    m.EnqueueTask({added, "added", errors_.For("added" + std::to_string(round)), work});
    ASSERT_TRUE(WaitFor([&] { return ran.load() == round + 2; }));
    ASSERT_TRUE(WaitFor([&] { return !errors_.Get("gone" + std::to_string(round)).empty(); }));
    EXPECT_EQ(errors_.Get("gone" + std::to_string(round)), "device ID " + gone + " not found in gateway config");
    EXPECT_EQ(errors_.Get("added" + std::to_string(round)), "");
  }
}

TEST_F(QueueTest, ClearDeviceQueueCancelsTheRunningTaskAndDrainsTheWaitingOnes) {
  Configure(2);
  DeviceQueueManager m(Hooks());
  LogCapture log;
  // Returns the pair of active tasks cancelled and pending tasks drained; an unknown device gives
  // zero and zero but is still logged.
  EXPECT_EQ(m.ClearDeviceQueue("never-used"), std::make_pair(0, 0));
  EXPECT_TRUE(log.Has("[DEVICE-QUEUE] ClearDeviceQueue(never-used): cancelled 0 active, drained 0 pending tasks"));

  Gate never;
  std::atomic<bool> started{false}, saw_cancel{false};
  m.EnqueueTask({"d1", "running", errors_.For("running"), [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
                   started = true;
                   saw_cancel = !never.Wait(st);
                   return {};
                 }});
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::atomic<int> executed{0};
  for (const char* label : {"w1", "w2", "w3"}) {
    m.EnqueueTask({"d1", label, errors_.For(label), [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                     executed++;
                     return {};
                   }});
  }
  // A task with neither callback nor work still counts as drained; there is nothing for it to
  // report.
  m.EnqueueTask({"d1", "no callback", {}, {}});

  // One running task is cancelled through its stop token, and four waiting tasks are drained, the
  // three labelled ones plus the one without a callback.
  EXPECT_EQ(m.ClearDeviceQueue("d1"), std::make_pair(1, 4));
  EXPECT_TRUE(log.Has("[DEVICE-QUEUE] ClearDeviceQueue(d1): cancelled 1 active, drained 4 pending tasks"));
  // Checked without waiting, so the drained callbacks have already run by the time
  // ClearDeviceQueue returns.
  for (const char* label : {"w1", "w2", "w3"}) EXPECT_EQ(errors_.Get(label), "task cancelled: device queue cleared");
  ASSERT_TRUE(WaitFor([&] { return saw_cancel.load(); }));
  // A task that had begun its work gets only the stop request, not an error callback.
  EXPECT_EQ(errors_.Get("running"), "") << "the running task had started its work";

  std::atomic<bool> next_ran{false};
  m.EnqueueTask({"d1", "next", errors_.For("next"), [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
                   // Set only if the new task's token is not stopped, which shows the clear did
                   // not carry over to later tasks.
                   next_ran = !st.stop_requested();
                   return {};
                 }});
  ASSERT_TRUE(WaitFor([&] { return next_ran.load(); }));
  EXPECT_EQ(executed.load(), 0);
  EXPECT_EQ(m.ClearDeviceQueue("d1"), std::make_pair(0, 0)) << "nothing left once the device is idle";
}

TEST_F(QueueTest, TaskCancelledWhileWaitingForASlotNeverRuns) {
  // With one slot, d1's blocked task keeps d2's task waiting for a slot after its look-up.
  ScopedEnv limit("DEVICE_SYNC_CONCURRENCY", "1");
  Configure(2);
  DeviceQueueManager m(Hooks());
  Gate gate;
  std::atomic<bool> first_started{false}, second_ran{false};
  m.EnqueueTask({"d1", "holder", {}, [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
                   first_started = true;
                   gate.Wait(st);
                   return {};
                 }});
  ASSERT_TRUE(WaitFor([&] { return first_started.load(); }));
  m.EnqueueTask({"d2", "parked", errors_.For("parked"), [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                   second_ran = true;
                   return {};
                 }});
  // d2's task is registered once its configuration look-up is done.
  std::pair<int, int> cleared;
  // Polled because earlier calls may come before d2's task is registered and return zero and zero;
  // a task waiting for a slot is counted as active, not pending.
  ASSERT_TRUE(WaitFor([&] {
    cleared = m.ClearDeviceQueue("d2");
    return cleared.first == 1;
  }));
  EXPECT_EQ(cleared.second, 0);
  gate.Open();
  ASSERT_TRUE(WaitFor([&] { return !errors_.Get("parked").empty(); }));
  // After the slot frees, the cancelled task reports instead of running, and no adapter is built
  // for it.
  EXPECT_EQ(errors_.Get("parked"), "task cancelled before execution");
  EXPECT_FALSE(second_ran.load());
  EXPECT_EQ(hw_.Count("build d2"), 0);
}

TEST_F(QueueTest, ClearAllQueuesEmptiesEveryQueueAndKeepsAcceptingTasks) {
  Configure(3);
  DeviceQueueManager m(Hooks());
  LogCapture log;
  std::atomic<int> started{0};
  auto blocker = [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
    started++;
    // Each call gets its own gate that is never opened, so cancellation is the only way out.
    Gate never;
    never.Wait(st);
    return {};
  };
  m.EnqueueTask({"d1", "b1", {}, blocker});
  m.EnqueueTask({"d2", "b2", {}, blocker});
  ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));
  m.EnqueueTask({"d1", "q1", errors_.For("q1"), {}});
  m.EnqueueTask({"d1", "q2", errors_.For("q2"), {}});
  m.EnqueueTask({"d2", "q3", errors_.For("q3"), {}});

  // Two blocked running tasks are cancelled and three queued ones drained; only devices with
  // pending tasks get a per-device log line, so idle d3 has none.
  EXPECT_EQ(m.ClearAllQueues(), std::make_pair(2, 3));
  for (const char* label : {"q1", "q2", "q3"}) EXPECT_EQ(errors_.Get(label), "task cancelled: global queue cleared");
  EXPECT_TRUE(log.Has("[DEVICE-QUEUE] Cleared 2 pending tasks for device d1"));
  EXPECT_TRUE(log.Has("[DEVICE-QUEUE] Cleared 1 pending tasks for device d2"));
  EXPECT_FALSE(log.Has("for device d3"));
  EXPECT_TRUE(log.Has("[DEVICE-QUEUE] ClearAllQueues: cancelled 2 active tasks, drained 3 pending tasks"));

  std::atomic<int> ran{0};
  // One task per device shows that every queue, including one that was never used, takes work
  // after a global clear.
  for (const char* d : {"d1", "d2", "d3"}) {
    m.EnqueueTask({d, "after", {}, [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                     ran++;
                     return {};
                   }});
  }
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 3; }));
}

// A drained task's callback may take long or enqueue again: it runs without the manager's lock.
TEST_F(QueueTest, DrainedTaskCallbacksRunOutsideTheLock) {
  Configure(3);
  DeviceQueueManager m(Hooks());
  std::atomic<int> started{0};
  auto blocker = [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
    started++;
    Gate never;
    never.Wait(st);
    return {};
  };
  m.EnqueueTask({"d1", "b1", {}, blocker});
  m.EnqueueTask({"d2", "b2", {}, blocker});
  ASSERT_TRUE(WaitFor([&] { return started.load() == 2; }));

  std::atomic<bool> requeued_ran{false};
  Gate slow_report;
  // This callback enqueues on the manager from inside the clear, which could not go ahead if the
  // clear held the manager's lock while reporting.
  m.EnqueueTask({"d1", "re-enqueues", [&](const Error&) {
                   m.EnqueueTask({"d3", "requeued", {}, [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                                    requeued_ran = true;
                                    return {};
                                  }});
                 },
                 {}});
  // Waits on a default stop token that is never stopped, so only Open releases it and
  // ClearAllQueues stays busy reporting until then.
  m.EnqueueTask({"d2", "slow", [&](const Error&) { slow_report.Wait({}); }, {}});

  // Run asynchronously with a bounded wait so that a blocked clear fails the test instead of
  // hanging it.
  auto one = std::async(std::launch::async, [&] { return m.ClearDeviceQueue("d1"); });
  ASSERT_EQ(one.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(one.get(), std::make_pair(1, 1));
  EXPECT_TRUE(WaitFor([&] { return requeued_ran.load(); }));

  auto all = std::async(std::launch::async, [&] { return m.ClearAllQueues(); });
  // After 50ms ClearAllQueues is still inside the slow callback, yet a new task on d3 must still
  // run in the meantime.
  EXPECT_EQ(all.wait_for(50ms), std::future_status::timeout);  // still reporting
  std::atomic<bool> other_ran{false};
  m.EnqueueTask({"d3", "meanwhile", {}, [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                   other_ran = true;
                   return {};
                 }});
  EXPECT_TRUE(WaitFor([&] { return other_ran.load(); }));
  slow_report.Open();
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  // d2's blocker is the single active task and slow the single pending one; d1 was already cleared
  // and d3's tasks have finished.
  EXPECT_EQ(all.get(), std::make_pair(1, 1));
}

TEST_F(QueueTest, EnqueueBlocksWhileTheDeviceQueueIsFull) {
  // A buffer of one lets a single task wait behind the running one before EnqueueTask blocks.
  ScopedEnv buffer("DEVICE_QUEUE_BUFFER", "1");
  Configure(2);
  DeviceQueueManager m(Hooks());
  Gate gate;
  std::atomic<bool> started{false};
  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](std::string label) {
    return [&, label](std::stop_token, DeviceAdapter&) -> Result<void> {
      std::lock_guard lock(mu);
      order.push_back(label);
      return {};
    };
  };
  m.EnqueueTask({"d1", "first", {}, [&](std::stop_token st, DeviceAdapter&) -> Result<void> {
                   started = true;
                   gate.Wait(st);
                   return {};
                 }});
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  m.EnqueueTask({"d1", "second", {}, record("second")});  // fills the queue
  // Run on its own thread because this call blocks until d1's queue has room.
  auto third = std::async(std::launch::async, [&] { m.EnqueueTask({"d1", "third", {}, record("third")}); });
  EXPECT_EQ(third.wait_for(50ms), std::future_status::timeout);

  // Other devices are not held up by the blocked caller.
  m.EnqueueTask({"d2", "other", {}, record("other")});
  // Only other can have run, since d1's queue stays held by the gate.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 1;
  }));

  gate.Open();
  EXPECT_EQ(third.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 3;
  }));
  // other comes first because d1 was held; second and third keep their enqueue order once the gate
  // opens.
  EXPECT_EQ(order, (std::vector<std::string>{"other", "second", "third"}));
}

}  // namespace
}  // namespace norvane
