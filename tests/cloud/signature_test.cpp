/*
 * Covers the public-API signature: a hex HMAC-SHA256 over tenant and timestamp, whose key comes
 * from the argument, otherwise from CORE_API_SECRET_KEY, otherwise from a default.
 * devsim::CoreSim::Sign serves as a separate signer to compare against, and a CoreSim server
 * checks the headers that SetPublicAPIAuthHeaders appends to a real HTTP request.
 */
#include "cloud/signature.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "devsim/core_sim.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedEnv;

TEST(SignatureTest, HmacOfTenantAndTimestampUnderTheKey) {
  // Reference value from `openssl dgst -sha256 -hmac test-key`.
  EXPECT_EQ(GeneratePublicAPISignature("0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10", "1700000000", "test-key"),
            "5c33fd1b4276c20f04dc7aff019d4b3f861a7ef1aee61b6c477987d978146805");
}

TEST(SignatureTest, KeyComesFromArgumentThenSettingThenDefault) {
  {
    // With the variable unset, leaving out the key gives the same result as passing
    // settings::CoreApiSecretKey(), and the settings report it as the default.
    ScopedEnv unset("CORE_API_SECRET_KEY", nullptr);
    EXPECT_EQ(GeneratePublicAPISignature("t", "1"), GeneratePublicAPISignature("t", "1", settings::CoreApiSecretKey()));
    EXPECT_TRUE(settings::CoreApiSecretKeyIsDefault());
  }
  ScopedEnv key("CORE_API_SECRET_KEY", "from-env");
  EXPECT_EQ(GeneratePublicAPISignature("t", "1"), devsim::CoreSim::Sign("from-env", "t", "1"));
  // A key given as argument wins over the environment.
  EXPECT_EQ(GeneratePublicAPISignature("t", "1", "given"), devsim::CoreSim::Sign("given", "t", "1"));
}

TEST(SignatureTest, HeadersInOrderAndItemLeftOutWhenEmpty) {
  Headers h;
  SetPublicAPIAuthHeaders(h, "tenant", "item", "k");
  // Headers are appended in the order tenant, item, timestamp, signature; with an empty item only
  // three remain and the timestamp moves to index 1.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], (std::pair<std::string, std::string>{"X-Tenant-Id", "tenant"}));
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Item-Id", "item"}));
  EXPECT_EQ(h[2].first, "X-Timestamp");
  EXPECT_EQ(h[3].first, "X-Signature");
  // The item is not signed: the signature depends on tenant and timestamp only.
  EXPECT_EQ(h[3].second, devsim::CoreSim::Sign("k", "tenant", h[2].second));
  // The timestamp is in Unix seconds, so it may differ from a fresh reading by the second or two
  // that pass in between.
  EXPECT_NEAR(std::stoll(h[2].second), std::stoll(CurrentTimestampString()), 2);

  Headers no_item;
  SetPublicAPIAuthHeaders(no_item, "tenant", "", "k");
  ASSERT_EQ(no_item.size(), 3u);
  EXPECT_EQ(no_item[1].first, "X-Timestamp");
}

TEST(SignatureTest, CoreRejectsOtherKeyOrTimestamp) {
  devsim::CoreSim core("core-key");
  HttpClient http(std::chrono::seconds(5));
  auto call = [&](const std::string& key, bool tamper_timestamp) {
    HttpRequest req;
    req.method = "POST";
    req.url = core.BaseUrl() + "/api/public/access-scan";
    SetPublicAPIAuthHeaders(req.headers, "tenant", "gw", key);
    // Index 2 is the timestamp because an item is present; moving it back one second leaves the
    // signature matching the old value, so the server rejects the request with 401.
    if (tamper_timestamp) req.headers[2].second = std::to_string(std::stoll(req.headers[2].second) - 1);
    auto resp = http.Do(req);
    return resp ? resp->status : -1;
  };
  EXPECT_EQ(call("core-key", false), 200);
  EXPECT_EQ(call("other-key", false), 401);
  EXPECT_EQ(call("core-key", true), 401);
}

}  // namespace
}  // namespace norvane
