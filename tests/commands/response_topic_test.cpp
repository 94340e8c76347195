/*
 * Checks that the transaction response adapter refuses response topics the broker would reject,
 * logs why, and still reports success, while a valid topic is delivered over a live broker
 * connection. Each bad topic goes through PublishTransactionResponse and must leave a log line
 * with the quoted topic, the reason and the transaction. Afterwards exactly one message, the valid
 * one, reaches the catch-all subscriber. The client stays connected with no failed publishes.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "cloud/transaction_response_adapter.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A response topic the broker would treat as a protocol violation is refused before it is
// published, so the connection (and every other answer) survives the command.
TEST(ResponseTopicTest, BrokerBreakingTopicsAreRefused) {
  ScopedTiming timing{FastTiming()};
  ConfigDir config;
  MosquittoBroker broker;
  // Subscribes to every topic, so any refused topic that got through would show up as an extra
  // message.
  TestSubscriber sub{broker.port(), "#"};
  auto client = ConnectBroker("127.0.0.1", broker.port(), "gw-topics", nullptr, "", "");
  ASSERT_TRUE(client);
  TransactionResponseAdapter answers(LinkTo(client));

  const std::string tx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"resp/+", "contains a wildcard"},
      {"resp/#", "contains a wildcard"},
      {std::string("resp/\0x", 7), "contains NUL"},
      {"resp/\n", "contains a control character"},
      {"resp/\x7f", "contains a control character"},
      {"resp/\xc2\x85", "contains a control character"},
      {"resp/\xef\xbf\xbe", "contains a Unicode non-character"},
      {"resp/\xff", "is not valid UTF-8"},
      {std::string(70000, 'a'), "longer than 65535 bytes"},
  };
  LogCapture log;
  for (const auto& [topic, reason] : bad) {
    SCOPED_TRACE(reason);
    // Refusal is not an error: the call returns true and only the log records it.
    ASSERT_TRUE(answers.PublishTransactionResponse(topic, tx, true, "done"));
    EXPECT_TRUE(log.Has(Quote(topic) + " " + reason + "; answer to transaction \"" + tx + "\" not published"))
        << log.Text();
  }
  // A topic with a non-ASCII but valid UTF-8 character passes the same checks and is published.
  ASSERT_TRUE(answers.PublishTransactionResponse("resp/ok/é", tx, true, "done"));
  ASSERT_TRUE(sub.WaitFor(1, 5s));
  auto messages = sub.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].topic, "resp/ok/é");
  EXPECT_TRUE(client->IsConnected());
  EXPECT_EQ(client->Stats().failed, 0u);
}

}  // namespace
}  // namespace norvane
