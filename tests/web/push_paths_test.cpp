// Every path an adapter registers on a terminal or server is routed to that family's handler:
// the adapters and the route table read the same list, and this walks it.

#include <gtest/gtest.h>

#include "hardware/push_paths.h"
#include "web/route_table.h"

namespace norvane::testing {
namespace {

TEST(PushPaths, EveryRegisteredPathIsRoutedToItsFamily) {
  // Every slot answers with its own name, so a path routed to the wrong family shows.
  web::RouteHandlers h;
  for (const auto& p : kPushPaths) {
    auto slot = web::PushSlot(p.family);
    if (!slot) continue;
    h.*slot = [name = std::string(p.name)](const web::WebRequest&) { return web::WebResponse::Text(200, name); };
  }
  auto table = web::NewRouter(h);
  for (const auto& p : kPushPaths) {
    SCOPED_TRACE(std::string(p.pattern));
    const std::string path = PushPathFor(p.family, "dev-42");
    auto m = table->Find("POST", path);
    ASSERT_EQ(m.kind, web::RouteMatch::kFound) << p.name << " registers " << path << " but nothing serves it";
    EXPECT_EQ(m.route->lane, web::Lane::kEvents);
    EXPECT_EQ(m.route->handler(web::WebRequest{}).body, p.name);
    if (p.pattern.find(":id") != std::string_view::npos) {
      EXPECT_EQ(m.params["id"], "dev-42");
    }
  }
}

}  // namespace
}  // namespace norvane::testing
