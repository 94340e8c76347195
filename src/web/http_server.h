#pragma once
// The local HTTP server: one port for terminal and camera pushes, the installer's pages and
// the management API. The server library stays inside http_server.cpp.
//
// Rules applied before a route is looked up, in order:
//  - a body over the size limit is answered 413 (a declared Content-Length is refused
//    before the body is read; an oversized chunked body closes the connection);
//  - OPTIONS with an Origin header is the CORS pre-flight: 204, origin echoed;
//  - a non-GET request under /api whose Origin names another host:port than its Host is
//    answered 403 (the API has no login, so a web page must not drive it);
//  - no route: 404 "404 page not found"; the other trailing-slash form routed: 301/307.
// A handler that throws is answered 500 with an empty body. Every request is written to
// standard output as one access-log line.

#include <cstddef>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/time.h"
#include "web/route_table.h"

namespace norvane::web {

struct HttpServerOptions {
  std::string address = "0.0.0.0";
  std::string port = "4444";
  size_t max_body_bytes = 16u << 20;   // API_MAX_BODY_BYTES
  size_t io_threads = 2;               // parse requests, answer event pushes
  size_t management_threads = 4;       // management, health and pages
  Duration handler_timeout = 5min;     // slow management work (person wipes, device tests)
  Duration idle_timeout = 60s;         // keep-alive connection waiting for its next request
  Duration bind_retry_for = 10s;       // a taken port is tried again for this long
  Duration bind_retry_every = 500ms;
  bool access_log = true;
};

// Options from the settings: API_SERVICE_PORT and API_MAX_BODY_BYTES.
HttpServerOptions ServerOptionsFromSettings();

class HttpServer {
 public:
  // Binds (retrying a taken port for `bind_retry_for`) and serves on background threads.
  // Error: "listen tcp <address>:<port>: <cause>".
  static Result<std::unique_ptr<HttpServer>> Start(std::shared_ptr<const RouteTable> routes,
                                                   HttpServerOptions options);
  ~HttpServer();  // stops serving and joins the threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's server task: logs "Server is starting on port %s", serves for the life of
// the process, or logs "HTTP Server Error: %v" and gives up while the gateway runs on.
void StartHttpServerInBackground(std::shared_ptr<const RouteTable> routes, HttpServerOptions options);

}  // namespace norvane::web
