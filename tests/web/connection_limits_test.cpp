/*
 * Drives three connection-limit pieces, each test building its own object so no state is shared:
 * ConnectionLimits admission accounting, the caps ConnectionCapsFromSettings derives from a
 * descriptor limit and two environment variables, and BodyBudget's count of body bytes in flight.
 * Admit only answers whether a connection may enter, while Opened and Closed, keyed by connection
 * id, change the counts it checks. A connection is counted only after Opened is called for it.
 */
#include "web/connection_limits.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace norvane::web {
namespace {

TEST(ConnectionLimitsTest, PerAddressShareAndTotalCap) {
  ConnectionLimits limits({.max_total = 4, .max_per_address = 2});
  EXPECT_TRUE(limits.Admit("10.0.0.1"));
  limits.Opened(1, "10.0.0.1");
  limits.Opened(2, "10.0.0.1");
  EXPECT_FALSE(limits.Admit("10.0.0.1"));  // its share is used up
  EXPECT_TRUE(limits.Admit("10.0.0.2"));   // another address still gets in
  limits.Opened(3, "10.0.0.2");
  limits.Opened(4, "10.0.0.3");
  EXPECT_FALSE(limits.Admit("10.0.0.4"));  // total cap
  limits.Closed(1);
  limits.Closed(1);   // twice: counted once
  limits.Closed(99);  // unknown
  EXPECT_EQ(limits.Open(), 3u);
  EXPECT_EQ(limits.OpenFrom("10.0.0.1"), 1u);
  EXPECT_TRUE(limits.Admit("10.0.0.1"));
  EXPECT_EQ(limits.Refused(), 2u);
}

// Both variables are unset, so only nofile decides the caps. A 1024 limit gives 512 total and 64
// per address, 512 gives 384 and 48, and 100 gives 50 and 6. A limit of 1<<20 still stops at 512
// and 64.
TEST(ConnectionLimitsTest, CapsFitTheDescriptorLimit) {
  testing::ScopedEnv total("HTTP_MAX_CONNECTIONS", nullptr), share("HTTP_MAX_CONNECTIONS_PER_ADDRESS", nullptr);
  struct Case {
    uint64_t nofile;
    size_t total, per_address;
  };
  for (const auto& c : std::vector<Case>{{1u << 20, 512, 64}, {1024, 512, 64}, {512, 384, 48}, {100, 50, 6}}) {
    auto caps = ConnectionCapsFromSettings(c.nofile);
    EXPECT_EQ(caps.max_total, c.total) << c.nofile;
    EXPECT_EQ(caps.max_per_address, c.per_address) << c.nofile;
  }
  // Overrides above what the descriptors allow are pulled down. Asking for 5000 total with a 1024
  // limit yields 896, and a per-address request of 9000 is held to that same 896.
  testing::ScopedEnv big("HTTP_MAX_CONNECTIONS", "5000"), all("HTTP_MAX_CONNECTIONS_PER_ADDRESS", "9000");
  auto caps = ConnectionCapsFromSettings(1024);
  EXPECT_EQ(caps.max_total, 896u);
  EXPECT_EQ(caps.max_per_address, 896u);
}

TEST(ConnectionLimitsTest, BodyBudget) {
  BodyBudget budget(100);
  EXPECT_TRUE(budget.Take(150));  // alone, one body is never refused for the budget
  EXPECT_FALSE(budget.Take(1));
  // Give(150) empties the budget. Then 60 + 40 fills the 100 exactly, so one more byte is refused.
  budget.Give(150);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(40);
  EXPECT_EQ(budget.InFlight(), 60u);
  budget.Give(1000);  // never below zero
  EXPECT_EQ(budget.InFlight(), 0u);
}

}  // namespace
}  // namespace norvane::web
