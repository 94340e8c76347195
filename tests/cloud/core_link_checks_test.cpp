// The start-up warning about a core reached in plain http:// on another machine.

#include <gtest/gtest.h>

#include "cloud/core_link_checks.h"
#include "core/log.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

TEST(CoreLinkChecks, WarnsOnlyForPlainHttpToAnotherMachine) {
  struct Case {
    const char* base;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"http://core.example.com", true},
      {"http://10.1.2.3:8080/", true},
      {"http://user:NvTestSecret-core@core.example.com/x?k=1", true},
      {"https://core.example.com", false},
      {"http://127.0.0.1:8080", false},
      {"http://127.9.9.9", false},
      {"http://localhost:8080", false},
      {"http://[::1]:8080", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    ScopedEnv base("CORE_API_BASE_URL", c.base);
    LogCapture log;
    WarnAboutCoreLink();
    EXPECT_EQ(log.Has("is plain http:// to another machine"), c.warns) << log.Text();
  }
}

}  // namespace
}  // namespace norvane::testing
