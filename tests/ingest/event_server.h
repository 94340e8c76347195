#pragma once
// The event endpoints' routes on a real HTTP server on a free loopback port, for the event
// tests' gateways. `tune` may change the options (limits) before the start.

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "web/http_server.h"

namespace norvane::testing {

inline std::unique_ptr<web::HttpServer> StartEventServer(const web::RouteHandlers& routes, int& port,
                                                         const std::function<void(web::HttpServerOptions&)>& tune = {}) {
  web::HttpServerOptions o;
  o.address = "127.0.0.1";
  port = FreePort();
  o.port = std::to_string(port);
  o.access_log = false;
  if (tune) tune(o);
  auto started = web::HttpServer::Start(web::NewRouter(routes), o);
  EXPECT_TRUE(started) << started.error().message();
  return started ? std::move(*started) : nullptr;
}

}  // namespace norvane::testing
