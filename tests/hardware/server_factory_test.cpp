/*
 * Exercises the server adapter factory and the server health probe. A model string is upper-cased
 * and then matched exactly, so padding or unknown names are refused with the model repeated in the
 * error. A stored server record supplies the address, port and user, with the API token and then
 * "admin" standing in for a missing user name. CheckServerHealth and the adapter's HealthCheck are
 * probed against an empty address, a running B3R simulator and a port with nothing listening.
 */
#include <gtest/gtest.h>

#include "devsim/b3r_sim.h"
#include "hardware/server/b3r_adapter.h"
#include "hardware/server/server_health.h"
#include "support/test_support.h"

namespace norvane {
namespace {

TEST(ServerFactory, ModelIsUpperCasedButNotTrimmed) {
  // Lowercase and mixed-case names all map to the B3R adapter after upper-casing.
  for (const char* model : {"B3", "b3r", "MegBox", "megbox_b3r", "MEGVII_B3R"}) {
    auto a = NewServerAdapter(model, "10.0.0.5", "", "", "s1");
    ASSERT_TRUE(a.has_value()) << model;
    EXPECT_NE(dynamic_cast<B3RServerAdapterImpl*>(a->get()), nullptr) << model;
  }
  // Leading or trailing blanks, an empty string, a space instead of an underscore and a device
  // model are refused, each named verbatim in the error.
  for (const char* model : {"HONGTU SERVER", " B3R", "B3R ", "", "HIKVISION"}) {
    auto a = NewServerAdapter(model, "10.0.0.5", "", "", "s1");
    ASSERT_FALSE(a.has_value()) << model;
    EXPECT_EQ(a.error().message(), std::string("unsupported server model: ") + model);
  }
  for (const char* model : {"hongtu", "HONGTU_SERVER"}) {
    // These HONGTU names are accepted; only the presence of an adapter is checked, not its type.
    EXPECT_TRUE(NewServerAdapter(model, "10.0.0.5", "", "", "s1").has_value()) << model;
  }
}

TEST(ServerFactory, B3RCredentialsDefaultToAdmin) {
  // Empty user name and password both default to "admin".
  auto a = NewServerAdapter("B3R", "10.0.0.5", "", "", "s1");
  ASSERT_TRUE(a.has_value());
  auto* b3r = dynamic_cast<B3RServerAdapterImpl*>(a->get());
  ASSERT_NE(b3r, nullptr);
  EXPECT_EQ(b3r->username(), "admin");
  EXPECT_EQ(b3r->password(), "admin");
}

TEST(ServerFactory, FromTheRecordResolvesAddressAndUser) {
  AccessControlServer rec;
  rec.ID = "s1";
  rec.Model = "B3R";
  rec.IPAddress = "10.0.0.5";
  rec.Port = 8080;
  rec.APIToken = "token-user";
  rec.Password = "pw";
  auto a = NewServerAdapter(rec);
  ASSERT_TRUE(a.has_value());
  auto* b3r = dynamic_cast<B3RServerAdapterImpl*>(a->get());
  ASSERT_NE(b3r, nullptr);
  // The record's port is joined to the address in every built URL.
  EXPECT_TRUE(b3r->BuildURL("/faces").starts_with("http://10.0.0.5:8080/")) << b3r->BuildURL("/faces");
  EXPECT_EQ(b3r->username(), "token-user");  // no user name: the API token
  rec.Username = "ops";
  EXPECT_EQ(dynamic_cast<B3RServerAdapterImpl&>(**NewServerAdapter(rec)).username(), "ops");
  rec.Model = "B3R ";
  // The stored model is matched with its trailing blank, just like a passed string.
  EXPECT_EQ(NewServerAdapter(rec).error().message(), "unsupported server model: B3R ");
}

TEST(ServerHealth, ProbesThePortWrittenInTheAddress) {
  devsim::B3RSim sim;
  const std::chrono::milliseconds t(500);
  const Duration timeouts[] = {t};
  struct Case {
    std::string address, status, message_start;
  } cases[] = {
      {"  ", "OFFLINE", "empty host address"},
      {sim.BaseAddress(), "ONLINE", "reachable"},
      {fmt::format("http://127.0.0.1:{}", testing::FreePort()), "OFFLINE", "dial tcp 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    HealthStatus h = CheckServerHealth(c.address, timeouts);
    EXPECT_EQ(h.status, c.status) << c.address;
    EXPECT_EQ(h.message.rfind(c.message_start, 0), 0u) << h.message;
  }
  auto adapter = NewServerAdapter("B3R", sim.BaseAddress(), "", "", "s1");
  // The adapter's probe reaches the same ONLINE verdict for the simulator.
  EXPECT_EQ((*adapter)->HealthCheck(Duration(t)).status, "ONLINE");
}

}  // namespace
}  // namespace norvane
