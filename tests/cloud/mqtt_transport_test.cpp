/*
 * Exercises the MQTT client against a real mosquitto broker: topic-filter matching, connecting,
 * subscribing and receiving, reconnection after a broker restart, argument checks on publishing,
 * giving up on an unreachable or silent broker, and the delivery queue's retries and final
 * failure. Each test installs a TimingPolicy through ScopedTiming, so connect time-outs,
 * acknowledgement time-outs and retry waits are short. PubackDropProxy sits between client and
 * broker and withholds acknowledgements, which is how retries and failures are forced. The
 * client's Stats() counters (delivered, failed, pending, refused) are polled with WaitUntil,
 * because delivery happens in the background and never on the caller's thread.
 */
#include "cloud/mqtt_client.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_fixture.h"
#include "core/log.h"
#include "core/timing.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Counts this process's threads on Linux, one per entry in /proc/self/task; the "." and ".."
// entries are skipped by rejecting any name that starts with a dot. If the directory cannot be
// opened the result is 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Fast timing with a 300 ms acknowledgement time-out and four growing waits between attempts; the
// delivery tests derive their expected durations from these numbers.
TimingPolicy QuickDelivery() {
  TimingPolicy t = FastTiming();
  t.publish_ack_timeout = 300ms;
  t.publish_retry_waits = {200ms, 300ms, 400ms, 500ms};
  return t;
}

// '#' also matches the level it hangs from ("integration-gateway" itself), '+' stands for exactly
// one level, and a filter level must equal the whole topic level, so "gw" does not match "gw2".
TEST(TopicMatchTest, Wildcards) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  for (const auto& c : std::vector<Case>{{"integration-gateway/#", "integration-gateway/discover/t1", true},
                                         {"integration-gateway/#", "integration-gateway", true},
                                         {"gw/#", "gw2/people/update", false},
                                         {"gw/+/update", "gw/people/update", true},
                                         {"gw/+/update", "gw/people/x/update", false},
                                         {"a/b", "a/b", true},
                                         {"a/b", "a/b/c", false}})
    EXPECT_EQ(TopicMatches(c.filter, c.topic), c.match) << c.filter << " " << c.topic;
}

TEST(MqttTransportTest, ConnectSubscribeAndReceive) {
  ScopedTiming timing(QuickDelivery());
  MosquittoBroker broker;
  // The handler given to ConnectBroker runs on every successful connection, so this counter
  // reaches 1 at start and 2 after the reconnection below.
  std::atomic<int> connects{0};
  LogCapture log;
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-test", [&](const MqttClientPtr&) { ++connects; },
                              "core/gateway/status", R"({"gatewayId":"g","status":"OFFLINE"})");
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsConnected());
  EXPECT_TRUE(log.Has("[CLIENT gw-test] Connected successfully to MQTT Broker: 127.0.0.1:" + std::to_string(broker.port())));
  EXPECT_TRUE(WaitUntil([&] { return connects == 1; }, 2s));

  // The message callback runs on the client's thread, so got is only touched under mu, including
  // inside the wait predicate.
  std::mutex mu;
  std::vector<MqttMessage> got;
  SubscribeMultiple(client, {{"cmd/#", 1}}, [&](const MqttClientPtr& c, const MqttMessage& m) {
    EXPECT_EQ(c, client);
    std::lock_guard lock(mu);
    got.push_back(m);
  });
  EXPECT_TRUE(log.Has("[SUBSCRIBER] Subscribing to 1 topics..."));
  EXPECT_TRUE(log.Has("  - cmd/# (QoS 1)"));

  // The client publishes to a topic it has subscribed to itself, so the broker sends the message
  // back to it; the payload arrives as compact JSON.
  mqtt::Publish(client, "cmd/a", Json{{"x", 1}});
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard lock(mu); return !got.empty(); }, 3s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got[0].topic, "cmd/a");
    EXPECT_EQ(got[0].payload, R"({"x":1})");
  }
  EXPECT_TRUE(WaitUntil([&] { return log.Has("[PUBLISHER] SUCCESS. Topic: cmd/a, QoS: 1"); }, 2s));

  // After a broker restart: connection-lost warning, reconnection, the handler again,
  // and subscriptions made by it work again.
  ASSERT_TRUE(broker.Restart());
  // Fifteen seconds leaves room for the reconnect back-off while the broker is down.
  ASSERT_TRUE(WaitUntil([&] { return connects == 2; }, 15s));
  EXPECT_TRUE(log.Has("[MQTT WARNING] Connection lost: "));
  EXPECT_TRUE(log.Has("[MQTT] Attempting to reconnect to broker..."));
  client->Disconnect(50ms);
  EXPECT_FALSE(client->IsConnected());
}

TEST(MqttTransportTest, PublishArgumentChecks) {
  LogCapture log;
  // util::Publish logs a line for a nil client and for an empty topic; mqtt::Publish, given the
  // same inputs, must add no log lines at all, which is checked by comparing line counts.
  util::Publish(nullptr, "core/x", Json{{"a", 1}});
  EXPECT_TRUE(log.Has("[PUBLISHER] ERROR: MQTT Client is nil. Cannot publish to core/x"));
  util::Publish(nullptr, "", Json{{"a", 1}});
  EXPECT_TRUE(log.Has("[PUBLISHER] ERROR: Topic is empty. Cannot publish to "));
  size_t before = log.Lines().size();
  mqtt::Publish(nullptr, "core/x", Json{{"a", 1}});
  mqtt::Publish(nullptr, "", Json{{"a", 1}});
  EXPECT_EQ(log.Lines().size(), before);
}

TEST(MqttTransportTest, UnreachableOrSilentBrokerGivesNoClient) {
  TimingPolicy t = FastTiming();
  t.mqtt_connect_timeout = 2s;
  t.mqtt_connect_wait = 3s;
  ScopedTiming timing(t);
  LogCapture log;
  // FreePort yields a port with nothing listening, so the connection is refused at once and the
  // warning carries the cause after an em dash.
  int closed = FreePort();
  EXPECT_EQ(ConnectBroker("127.0.0.1", closed, "gw", nullptr, "", ""), nullptr);
  EXPECT_TRUE(log.Has("[MQTT WARNING] Error connecting to MQTT Broker 127.0.0.1:" + std::to_string(closed) + " \u2014 "));
  EXPECT_TRUE(log.Has(". MQTT will be disabled."));

  // SilentListener accepts the TCP connection but never answers, so only the connect time-out ends
  // the attempt: with 2 s here the check expects at least 1.5 s and less than 4 s, which rules out
  // waiting for the 3 s overall wait.
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ConnectBroker("127.0.0.1", silent.port(), "gw", nullptr, "", ""), nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(silent.connections(), 1);
  // Bounded by the connect time-out (2 s here), well inside the overall wait.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4s);
  // One "disabled" line per failed ConnectBroker call, two in all.
  EXPECT_EQ(log.Count(". MQTT will be disabled."), 2u);
}

// A client given up at start is torn down whole: it does not reach the broker later under
// the gateway's id (with no subscriptions and no ONLINE) while the gateway thinks it has none.
TEST(MqttTransportTest, DroppedClientNeverReachesALateBroker) {
  ScopedTiming timing(FastTiming());  // back-off capped at 1 s
  const int port = FreePort();
  // The first call fails because nothing listens yet; the broker is then started on that same
  // port, and 2.5 s covers more than two back-off periods of at most 1 s, so a client still
  // retrying would have logged in by then.
  EXPECT_EQ(ConnectBroker("127.0.0.1", port, "gw-dropped", nullptr, "core/gateway/status", "{}"), nullptr);
  MosquittoBroker broker({}, port);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(broker.Log().find("gw-dropped"), std::string::npos) << broker.Log();
}

// The broker's acknowledgement is withheld for the first two attempts.
TEST(MqttDeliveryTest, SucceedsOnThirdAttemptAfterWaits) {
  ScopedTiming timing(QuickDelivery());
  MosquittoBroker broker;
  // The proxy drops the broker's acknowledgement for the first two publications and forwards the
  // rest.
  PubackDropProxy proxy(broker.port(), 2);
  auto client = ConnectBroker("127.0.0.1", proxy.port(), "gw-drop2", nullptr, "", "");
  ASSERT_TRUE(client);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  util::Publish(client, "core/process/result", Json{{"n", 1}});
  // Publish only queues the message; attempts and waits run in the background.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);  // never blocks the caller
  ASSERT_TRUE(WaitUntil([&] { return client->Stats().delivered == 1; }, 10s));
  auto took = std::chrono::steady_clock::now() - start;
  // Two 300 ms time-outs plus waits of 200 ms and 300 ms.
  EXPECT_GE(took, 1100ms);
  EXPECT_TRUE(log.Has("[PUBLISHER] Attempt 1 timed out for topic core/process/result (no ACK in 300ms)"));
  EXPECT_TRUE(log.Has("[PUBLISHER] Attempt 2 timed out for topic core/process/result (no ACK in 300ms)"));
  EXPECT_TRUE(log.Has("[PUBLISHER] SUCCESS after 3 attempts. Topic: core/process/result, QoS: 1"));
  // One publication reaches the proxy per attempt: two unacknowledged and the third acknowledged.
  EXPECT_EQ(proxy.publishes_seen(), 3);
}

TEST(MqttDeliveryTest, NeverAcknowledgedGivesFiveAttemptsThenFatal) {
  // With a 100 ms time-out and waits of 20 to 50 ms, five attempts end after about 5 x 100 + 140 =
  // 640 ms, far inside the 10 s wait.
  TimingPolicy t = QuickDelivery();
  t.publish_ack_timeout = 100ms;
  t.publish_retry_waits = {20ms, 30ms, 40ms, 50ms};
  ScopedTiming timing(t);
  MosquittoBroker broker;
  // A count of -1 makes the proxy drop every acknowledgement.
  PubackDropProxy proxy(broker.port(), -1);
  auto client = ConnectBroker("127.0.0.1", proxy.port(), "gw-dropall", nullptr, "", "");
  ASSERT_TRUE(client);
  LogCapture log;
  util::Publish(client, "core/gateway/keep-alive", Json{{"a", "<b>"}});
  ASSERT_TRUE(WaitUntil([&] { return client->Stats().failed == 1; }, 10s));
  for (int i = 1; i <= 5; ++i)
    EXPECT_TRUE(log.Has(fmt::format("[PUBLISHER] Attempt {} timed out for topic core/gateway/keep-alive", i)));
  EXPECT_TRUE(log.Has(
      R"(!! FATAL PUBLISH FAILED !! Could not deliver message to core/gateway/keep-alive after 5 retries. Payload: {"a":"\u003cb\u003e"})"));
  // The extra 300 ms shows that no sixth attempt follows the fatal line, and pending 0 shows the
  // message has left the queue.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(proxy.publishes_seen(), 5);
  EXPECT_EQ(client->Stats().pending, 0u);
}

// Thousands of unacknowledged publications wait as queue entries, not threads.
TEST(MqttDeliveryTest, ManyPendingPublicationsUseNoExtraThreads) {
  TimingPolicy t = QuickDelivery();
  // A 2 s time-out means none of the 3000 publications times out during the 500 ms sleep, so all
  // of them are still pending when counted.
  t.publish_ack_timeout = 2s;
  ScopedTiming timing(t);
  MosquittoBroker broker;
  PubackDropProxy proxy(broker.port(), -1);
  auto client = ConnectBroker("127.0.0.1", proxy.port(), "gw-many", nullptr, "", "");
  ASSERT_TRUE(client);
  int before = ThreadCount();
  for (int i = 0; i < 3000; ++i) mqtt::Publish(client, "core/event/access-scan", Json{{"i", i}});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(client->Stats().pending, 3000u);
  // Four threads of slack; 3000 waiting publications must not add one thread each.
  EXPECT_LE(ThreadCount(), before + 4);
}

// Past the transport's in-flight and buffer limits the delivery queue holds the rest back
// instead of losing them.
TEST(MqttDeliveryTest, QueueBeyondTransportLimitsLosesNothing) {
  TimingPolicy t = QuickDelivery();
  t.publish_ack_timeout = 5s;  // a loaded machine must not turn this into a retry test
  ScopedTiming timing(t);
  MosquittoBroker broker({"max_queued_messages 0"});
  TestSubscriber sub(broker.port(), "bulk/#");
  MqttTransportOptions small;
  small.max_inflight = 50;
  // With in-flight at 50 but buffering at 5, the transport refuses attempts well before 2000
  // messages are out, so the queue has to hold them back and resend.
  small.max_buffered = 5;  // the transport hands back an attempt whenever it holds five unacknowledged
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-bulk", nullptr, "", "", small);
  ASSERT_TRUE(client);
  LogCapture log;
  const int n = 2000;
  for (int i = 0; i < n; ++i) mqtt::Publish(client, "bulk/x", Json{{"i", i}});
  // All n delivered, all n seen by the subscriber, and no "Attempt" line logged together show that
  // refusals were retried without loss and without any acknowledgement time-out.
  ASSERT_TRUE(WaitUntil([&] { return client->Stats().delivered == n; }, 30s)) << client->Stats().delivered;
  EXPECT_TRUE(sub.WaitFor(n, 10s));
  EXPECT_EQ(sub.Messages().size(), static_cast<size_t>(n));
  EXPECT_EQ(log.Count("Attempt"), 0u);
  EXPECT_GT(client->Stats().refused, 0u);  // the limit was actually reached
}

}  // namespace
}  // namespace norvane
