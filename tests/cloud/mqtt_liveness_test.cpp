// Keep-alive below the library's minimum, the ping time-out against a broker that stops
// answering (SIGSTOP), and failure causes in words.

#include "cloud/mqtt_liveness.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <mosquitto.h>

#include <gtest/gtest.h>

#include "cloud/mqtt_client.h"
#include "core/log.h"
#include "core/timing.h"
#include "support/mosquitto.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MqttLivenessTest, FailureCausesAreWords) {
  struct Case {
    int rc;
    bool connack;
    const char* expected;
  };
  for (const auto& c : std::vector<Case>{
           {MOSQ_ERR_KEEPALIVE, false, "keep-alive lost"},
           {MOSQ_ERR_CONN_LOST, false, "connection lost"},
           {4, true, "login refused by the broker: bad user name or password"},
           {5, true, "login refused by the broker: not authorised"},
           {MOSQ_ERR_AUTH, false, "login refused by the broker"},
       }) {
    std::string text = DescribeMqttFailure(c.rc, 0, c.connack);
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.rc << ": " << text;
  }
  // Never the library's "Unknown error" for a code it has no text for.
  EXPECT_EQ(DescribeMqttFailure(99, 0).find("Unknown"), std::string::npos);

  FailureLogLimiter limiter(1min);
  EXPECT_TRUE(limiter.ShouldLog("a"));
  EXPECT_FALSE(limiter.ShouldLog("a"));
  EXPECT_TRUE(limiter.ShouldLog("b"));
}

// With MQTT_KEEP_ALIVE_SECONDS=2 the client connects at the library's minimum with one
// warning; a broker stopped with SIGSTOP is noticed after keep-alive + ping time-out, and
// the client is back once it resumes. The times are printed, not asserted.
TEST(MqttLivenessTest, KeepAliveBelowMinimumAndPingTimeoutAgainstAStoppedBroker) {
  TimingPolicy t = FastTiming();
  t.mqtt_connect_timeout = 3s;
  ScopedTiming timing(t);
  ScopedEnv keepalive("MQTT_KEEP_ALIVE_SECONDS", "2");
  ScopedEnv ping("MQTT_PING_TIMEOUT_SECONDS", "2");
  MosquittoBroker broker;
  LogCapture log;
  std::atomic<int> connects{0};
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-keepalive", [&](const MqttClientPtr&) { ++connects; },
                              "core/gateway/status", R"({"gatewayId":"g","status":"OFFLINE"})");
  ASSERT_TRUE(client) << log.Text();
  EXPECT_EQ(log.Count("MQTT_KEEP_ALIVE_SECONDS=2"), 1u) << log.Text();
  ASSERT_TRUE(WaitUntil([&] { return connects == 1; }, 5s));

  ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
  auto stopped = Clock::now();
  bool lost = WaitUntil([&] { return log.Has("[MQTT WARNING] Connection lost: keep-alive lost"); }, 30s);
  auto noticed = Clock::now() - stopped;
  ::kill(broker.pid(), SIGCONT);
  ASSERT_TRUE(lost) << log.Text();
  auto resumed = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return connects == 2; }, 30s)) << log.Text();
  std::printf("[ FIGURES  ] stopped broker noticed after %.1f s (keep-alive 5 s + ping time-out 2 s); "
              "reconnected %.1f s after it resumed\n",
              std::chrono::duration<double>(noticed).count(),
              std::chrono::duration<double>(Clock::now() - resumed).count());
  EXPECT_EQ(log.Count("MQTT_KEEP_ALIVE_SECONDS=2"), 1u);
  client->Disconnect(50ms);
}

}  // namespace
}  // namespace norvane
