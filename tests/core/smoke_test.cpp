#include <gtest/gtest.h>

#include "core/records.h"

namespace norvane {
namespace {

TEST(Records, DeviceRoundTrip) {
  AccessControlDevice d;
  d.ID = "dev-1";
  d.Model = "SHENXING";
  d.AccessControlServerID = "";
  std::string text = Marshal(d);
  EXPECT_EQ(text, R"({"id":"dev-1","model":"SHENXING","ipAddress":"","accessControlServerId":""})");
  auto back = Unmarshal<AccessControlDevice>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessControlServerID, std::optional<std::string>(""));
}

}  // namespace
}  // namespace norvane
