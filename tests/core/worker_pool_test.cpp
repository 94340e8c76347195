#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/worker_pool.h"
#include "core/log.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// A gate that tasks wait at until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WorkerPoolTest, GrowsToItsCapThenQueuesAndShrinksWhenIdle) {
  LogCapture log;
  Gate gate;
  std::atomic<int> done{0};
  WorkerPool pool(3, "cap of {} reached", 100ms);
  EXPECT_EQ(pool.GetStats().threads, 0u);  // nothing runs before there is work
  for (int i = 0; i < 5; ++i) pool.Post([&] {
    gate.Wait();
    ++done;
  });
  ASSERT_TRUE(WaitUntil([&] { return pool.GetStats().busy == 3; }, 2s));
  auto stats = pool.GetStats();
  EXPECT_EQ(stats.threads, 3u);
  EXPECT_EQ(stats.queued, 2u);
  EXPECT_EQ(log.Count("cap of 3 reached"), 1u);  // once per busy spell, not once per task

  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return done == 5; }, 2s));
  EXPECT_EQ(pool.GetStats().peak, 3u);
  EXPECT_TRUE(WaitUntil([&] { return pool.GetStats().threads == 0; }, 2s));

  // A later spell at the cap is logged again; a free thread is reused, not added to.
  Gate again;
  for (int i = 0; i < 4; ++i) pool.Post([&] { again.Wait(); });
  EXPECT_TRUE(WaitUntil([&] { return log.Count("cap of 3 reached") == 2; }, 2s));
  again.Open();
}

TEST(WorkerPoolTest, DestroyedFromItsOwnTask) {
  auto pool = std::make_shared<WorkerPool>(2, "");
  // The last owner lets go inside a task: the destructor must not wait for that task.
  std::atomic<bool> destroyed{false};
  auto* raw = pool.get();
  raw->Post([p = std::move(pool), &destroyed]() mutable {
    p.reset();
    destroyed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, 2s));
}

}  // namespace
}  // namespace norvane
