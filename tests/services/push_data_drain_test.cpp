// The forwarding queue's bounded drain at shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "services/push_data_service.h"

namespace norvane {
namespace {

using Clock = std::chrono::steady_clock;

// A sender that takes `delay` per event, or never finishes until released.
class FakeSender : public AccessRecordAdapter {
 public:
  // The stuck flag starts as given; while it is true, every Send blocks after its delay until
  // Release clears it.
  explicit FakeSender(Duration delay, bool stuck = false) : delay_(delay), stuck_(stuck) {}
  // Releasing here wakes any worker still blocked in Send before the mutex and condition variable
  // it waits on are destroyed.
  ~FakeSender() override { Release(); }
  Result<void> PushAccessEventData(const AccessEventSchema&) override { return Send(); }
  Result<void> PushLicensePlateRecognitionEvent(const LicensePlateRecognitionEventSchema&) override { return Send(); }
  void Release() {
    std::lock_guard lock(mu_);
    stuck_ = false;
    cv_.notify_all();
  }
  int sent() const { return sent_.load(); }

 private:
  // Sleeps the delay outside the lock so several workers can overlap their delays, then waits for
  // the flag under the lock and counts the event only after getting past it, so a stuck sender
  // keeps sent at zero.
  Result<void> Send() {
    std::this_thread::sleep_for(delay_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !stuck_; });
    ++sent_;
    return {};
  }
  Duration delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stuck_;
  std::atomic<int> sent_{0};
};

void Push(PushDataServiceImpl& push, int events) {
  for (int i = 0; i < events; ++i) {
    AccessEventSchema e;
    e.DeviceInformation.ID = "cam-" + std::to_string(i);
    ASSERT_EQ(push.PushDataToDestination(std::move(e), "face-recognition"), kProcessingComplete);
  }
}

TEST(EventDrain, SlowSenderDeliversEverythingWithinTheBound) {
  // With two workers at 30ms per event, six events take about three rounds, roughly 90ms, well
  // under both the 5s bound and the 2s check.
  auto sender = std::make_shared<FakeSender>(30ms);
  PushDataServiceImpl push(sender, PushDataOptions{.workers = 2});
  Push(push, 6);
  LogCapture log;
  const auto start = Clock::now();
  DrainOutcome out = push.Drain(5s);
  EXPECT_LT(Clock::now() - start, 2s);  // returns as soon as the queue is empty
  EXPECT_EQ(sender->sent(), 6);
  EXPECT_EQ(out.queued_at_start, 6u);
  EXPECT_EQ(out.delivered, 6u);
  EXPECT_EQ(out.still_queued, 0u);
  EXPECT_EQ(log.Count("[SHUTDOWN] Event forwarding drained: 6 of 6 queued events forwarded in"), 1u) << log.Text();
  EXPECT_TRUE(log.Has(", 0 still queued")) << log.Text();
}

TEST(EventDrain, StuckSenderEndsTheDrainAtTheBoundWithTheRemainderReported) {
  // A zero delay with stuck set means every send blocks at once, so nothing can be delivered
  // before the bound expires.
  auto sender = std::make_shared<FakeSender>(0ms, /*stuck=*/true);
  PushDataServiceImpl push(sender, PushDataOptions{.workers = 1});
  Push(push, 3);
  LogCapture log;
  const auto start = Clock::now();
  DrainOutcome out = push.Drain(300ms);
  const auto took = Clock::now() - start;
  // The lower check shows the drain waited out the whole bound rather than giving up early on a
  // blocked worker.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(out.queued_at_start, 3u);
  EXPECT_EQ(out.delivered, 0u);
  EXPECT_EQ(out.still_queued, 3u);  // one running, two waiting
  EXPECT_TRUE(log.Has("0 of 3 queued events forwarded in")) << log.Text();
  EXPECT_TRUE(log.Has(", 3 still queued")) << log.Text();
  sender->Release();  // the workers finish before the service is destroyed
}

TEST(EventDrain, EmptyQueueReturnsAtOnceWithoutALogLine) {
  // Default options and no pushes leave the queue empty from the start.
  PushDataServiceImpl push(std::make_shared<FakeSender>(0ms));
  LogCapture log;
  const auto start = Clock::now();
  DrainOutcome out = push.Drain(5s);
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_EQ(out.queued_at_start, 0u);
  EXPECT_FALSE(log.Has("[SHUTDOWN]"));
}

}  // namespace
}  // namespace norvane
