// The live status model: minute rings, reachability changes, bounds, and the liveness loop
// feeding it from real probes of a ShenXing simulator that stops and comes back.

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

#include "cloud/integration_gateway_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "devsim/shenxing_sim.h"
#include "services/identity_fixture.h"
#include "services/integration_gateway_service_impl.h"
#include "services/status_model.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinute = 60000;
constexpr int64_t kT0 = 1700000000000 / kMinute * kMinute;  // the start of a minute

struct FakeClock {
  std::atomic<int64_t> now{kT0};
  StatusModel::Clock Fn() {
    return [this] { return now.load(); };
  }
};

uint32_t Sum(const StatusSnapshot& s, uint32_t MinuteCounts::*field) {
  uint32_t n = 0;
  for (const auto& m : s.minutes) n += m.*field;
  return n;
}

const PeerStatus* Peer(const StatusSnapshot& s, const std::string& id, bool server = false) {
  for (const auto& p : s.peers)
    if (p.id == id && p.server == server) return &p;
  return nullptr;
}

TEST(StatusModelTest, MinuteRingKeepsTheLastHourInPlaceOldestFirst) {
  FakeClock clock;
  StatusModel model(clock.Fn());
  model.RecordLiveness({{"d1", false, true}});

  model.RecordEventReceived("d1", "SUCCESS");  // minute 0
  clock.now += 10 * kMinute + 5000;
  model.RecordEventReceived("d1", "FAILED");  // minute 10
  model.RecordEventForwarded("d1");
  model.RecordEventRefused("d1");
  model.RecordEventFailed("d1", "core API returned status: 500");

  auto s = model.Snapshot();
  EXPECT_EQ(s.first_minute_ms, kT0 + 10 * kMinute - 59 * kMinute);
  EXPECT_EQ(s.minutes[59].received, 1u);  // the current minute is last
  EXPECT_EQ(s.minutes[59].forwarded, 1u);
  EXPECT_EQ(s.minutes[59].refused, 1u);
  EXPECT_EQ(s.minutes[59].failed, 1u);
  EXPECT_EQ(s.minutes[49].received, 1u);  // ten minutes before
  EXPECT_EQ(Sum(s, &MinuteCounts::received), 2u);
  const PeerStatus* d1 = Peer(s, "d1");
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->events_last_hour, 2u);
  EXPECT_EQ(d1->last_event_result, "FAILED");
  EXPECT_EQ(d1->last_event_ms, kT0 + 10 * kMinute + 5000);

  // Fifty-one minutes on, the first event has left the hour; totals stay.
  clock.now += 50 * kMinute;
  s = model.Snapshot();
  EXPECT_EQ(Sum(s, &MinuteCounts::received), 1u);
  EXPECT_EQ(s.minutes[9].received, 1u);
  EXPECT_EQ(Peer(s, "d1")->events_last_hour, 1u);
  EXPECT_EQ(s.received_total, 2u);

  // After a silent hour and more, every bucket is empty, whatever the gap.
  clock.now += 3 * 60 * kMinute + 7;
  s = model.Snapshot();
  EXPECT_EQ(Sum(s, &MinuteCounts::received) + Sum(s, &MinuteCounts::failed), 0u);
  EXPECT_EQ(Peer(s, "d1")->events_last_hour, 0u);
  EXPECT_EQ(Peer(s, "d1")->events_total, 2u);

  // A clock that steps back counts into the newest minute rather than an old one.
  clock.now -= 5 * kMinute;
  model.RecordEventReceived("d1", "SUCCESS");
  s = model.Snapshot();
  EXPECT_EQ(Sum(s, &MinuteCounts::received), 1u);
}

TEST(StatusModelTest, ReachabilityIsTimedFromItsLastChangeAndFollowsTheConfiguration) {
  FakeClock clock;
  StatusModel model(clock.Fn());
  EXPECT_TRUE(model.Snapshot().peers.empty());

  model.RecordLiveness({{"d1", false, true}, {"s1", true, false}});
  clock.now += 1000;
  model.RecordLiveness({{"d1", false, true}, {"s1", true, false}});
  auto s = model.Snapshot();
  EXPECT_EQ(Peer(s, "d1")->reach, Reach::kReachable);
  EXPECT_EQ(Peer(s, "d1")->since_ms, kT0);  // unchanged state keeps its start
  EXPECT_EQ(Peer(s, "d1")->last_probe_ms, kT0 + 1000);
  EXPECT_EQ(Peer(s, "s1", true)->reach, Reach::kUnreachable);

  model.RecordPushCheck("d1", true, "callback registered");
  model.RecordPersonSync("d1", 3, 1);
  clock.now += 1000;
  model.RecordLiveness({{"d1", false, false}, {"s1", true, false}});
  s = model.Snapshot();
  EXPECT_EQ(Peer(s, "d1")->reach, Reach::kUnreachable);
  EXPECT_EQ(Peer(s, "d1")->since_ms, kT0 + 2000);
  EXPECT_TRUE(Peer(s, "d1")->push_ok);  // what else is known survives the change
  EXPECT_EQ(Peer(s, "d1")->sync_success, 3u);
  EXPECT_EQ(Peer(s, "d1")->sync_failure, 1u);

  // A device and a server may share an id; removing one from the configuration forgets it.
  model.RecordLiveness({{"s1", false, true}, {"s1", true, true}});
  model.RecordPushCheck("s1", false, "callback registration failed: 401", /*server=*/true);
  s = model.Snapshot();
  EXPECT_EQ(Peer(s, "d1"), nullptr);
  ASSERT_NE(Peer(s, "s1"), nullptr);
  EXPECT_EQ(Peer(s, "s1")->push_check_ms, 0);
  EXPECT_EQ(Peer(s, "s1", true)->push_check_ms, kT0 + 2000);
  EXPECT_EQ(Peer(s, "s1", true)->since_ms, kT0 + 2000);
  EXPECT_EQ(s.errors[0].text, "push registration of server s1: callback registration failed: 401");
}

TEST(StatusModelTest, EventIdsNotYetProbedAreBoundedAndPrunedByTheNextProbe) {
  StatusModel model;
  for (int i = 0; i < 1000; ++i) model.RecordEventReceived("forged-" + std::to_string(i), "SUCCESS");
  model.RecordEventReceived(std::string(500, 'x'), "SUCCESS");
  auto s = model.Snapshot();
  EXPECT_EQ(s.received_total, 1001u);
  EXPECT_EQ(s.peers.size(), 64u);
  const size_t bounded = model.MemoryBytes();

  model.RecordLiveness({{"forged-3", false, true}});
  s = model.Snapshot();
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].events_total, 1u);  // a configured id keeps what it had
  EXPECT_LT(model.MemoryBytes(), bounded);
  // Unknown ids may again take the allowance once the probe has run.
  model.RecordEventReceived("late", "SUCCESS");
  EXPECT_EQ(model.Snapshot().peers.size(), 2u);
}

TEST(StatusModelTest, ErrorsKeepTheNewestFiftyCappedAndTheBrokerLinkIsTimed) {
  FakeClock clock;
  StatusModel model(clock.Fn());
  for (int i = 0; i < 70; ++i) {
    clock.now += 10;
    model.RecordError("event", "failure " + std::to_string(i));
  }
  model.RecordError("push", std::string(5000, 'e'));
  model.RecordError("push", std::string(5000, 'e'));  // the same again: one entry, counted twice
  auto s = model.Snapshot();
  ASSERT_EQ(s.errors.size(), 50u);
  EXPECT_EQ(s.errors_total, 72u);
  EXPECT_EQ(s.errors[0].repeats, 2u);
  EXPECT_EQ(s.errors[0].area, "push");
  EXPECT_LT(s.errors[0].text.size(), 400u);
  EXPECT_EQ(s.errors[1].text, "failure 69");
  EXPECT_EQ(s.errors[49].text, "failure 21");

  std::string link = "connected";
  model.SetMqttStateSource([&] { return link; });
  s = model.Snapshot();
  EXPECT_EQ(s.mqtt_state, "connected");
  const int64_t connected_at = s.mqtt_since_ms;
  clock.now += 5000;
  EXPECT_EQ(model.Snapshot().mqtt_since_ms, connected_at);
  link = "disconnected";
  s = model.Snapshot();
  EXPECT_EQ(s.mqtt_state, "disconnected");
  EXPECT_EQ(s.mqtt_since_ms, connected_at + 5000);
  EXPECT_EQ(s.errors[0].area, "mqtt");
  EXPECT_EQ(s.errors[0].text, "connection to the broker lost");
}

TEST(StatusModelTest, OutboxComesFromItsSourceAndFallsBackToTheLastForwardingTime) {
  FakeClock clock;
  StatusModel model(clock.Fn());
  model.RecordOutbox(OutboxSnapshot{.source = "outbox", .depth = 3, .oldest_ms = kT0 - 4000, .last_delivery_ms = kT0 - 1});
  EXPECT_EQ(model.Snapshot().outbox.last_delivery_ms, kT0 - 1);

  OutboxSnapshot queue{.depth = 7, .bytes = 900, .oldest_ms = kT0 - 2000, .refused = 2};
  model.SetOutboxSource([&] { return queue; });
  clock.now += 60;
  model.RecordEventForwarded("d1");
  auto s = model.Snapshot();
  EXPECT_EQ(s.outbox.source, "queue");
  EXPECT_EQ(s.outbox.depth, 7u);
  EXPECT_EQ(s.outbox.refused, 2u);
  EXPECT_EQ(s.outbox.last_delivery_ms, kT0 + 60);
}

TEST(StatusModelTest, HooksDoNothingWithoutAModelAndReachTheInstalledOne) {
  int calls = 0;
  StatusHook([&](StatusModel&) { ++calls; });
  EXPECT_EQ(calls, 0);
  StatusModel model;
  {
    ScopedStatusModel installed(&model);
    StatusHook([&](StatusModel& s) { s.RecordEventReceived("d1", "SUCCESS"); });
  }
  EXPECT_EQ(CurrentStatusModel(), nullptr);
  EXPECT_EQ(model.Snapshot().received_total, 1u);
}

// The liveness loop feeds the model: a terminal that stops is unreachable after the first
// probe that follows, and reachable again after it restarts on its address.
TEST(StatusLivenessTest, StoppedTerminalTurnsUnreachableWithinOneIntervalAndBack) {
  GatewayWorld world;
  StatusModel model;
  ScopedStatusModel installed(&model);
  auto terminal = std::make_unique<devsim::ShenXingSim>();
  const int port = terminal->port();
  world.Edit([&](AppConfig& c) {
    AccessControlDevice d;
    d.ID = "t1";
    d.Model = "SHENXING";
    d.IPAddress = terminal->Address();
    c.Devices = {d};
  });
  auto service = std::make_shared<IntegrationGatewayServiceImpl>(
      std::make_shared<IntegrationGatewayAdapter>(world.link()),
      std::make_shared<TransactionResponseAdapter>(world.link()));
  const auto interval = 200ms;
  std::stop_source run;
  ASSERT_TRUE(service->StartKeepAliveLoop(run.get_token(), interval));

  auto t1 = [&] {
    auto s = model.Snapshot();
    const PeerStatus* p = Peer(s, "t1");
    return p ? *p : PeerStatus{};
  };
  // Passes run one after another, so of the passes that end after `after` (Unix ms) the
  // second began after it: its finding is the one a full interval guarantees.
  auto second_pass_after = [&](int64_t after) {
    int64_t first = 0;
    PeerStatus p;
    EXPECT_TRUE(WaitUntil(
        [&] {
          p = t1();
          if (p.last_probe_ms <= after) return false;
          if (first == 0) first = p.last_probe_ms;
          return p.last_probe_ms > first;
        },
        10s));
    return p;
  };
  ASSERT_TRUE(WaitUntil([&] { return t1().reach == Reach::kReachable; }, 10s));

  terminal.reset();
  const int64_t stopped = UnixMillisNow();
  PeerStatus p = second_pass_after(stopped);
  EXPECT_EQ(p.reach, Reach::kUnreachable);
  EXPECT_GE(p.since_ms, stopped);

  terminal = std::make_unique<devsim::ShenXingSim>(devsim::SimOptions{.port = port});
  const int64_t restarted = UnixMillisNow();
  p = second_pass_after(restarted);
  EXPECT_EQ(p.reach, Reach::kReachable);
  EXPECT_GE(p.since_ms, restarted);
  run.request_stop();
}

}  // namespace
}  // namespace norvane::testing
