#pragma once
// The local HTTP server: one port for terminal and camera pushes, the installer's pages and
// the management API. The server library stays inside http_server.cpp.
//
// Rules applied before a route is looked up, in order:
//  - a body over the size limit is answered 413 (a declared Content-Length is refused
//    before the body is read; an oversized chunked body closes the connection);
//  - OPTIONS with an Origin header is the CORS pre-flight: 204 with the allowance for the
//    page's own origin only, 403 for any other (no CORS for foreign origins);
//  - a non-GET request under /api whose Origin names another host:port than its Host is
//    answered 403;
//  - once routed, the access rules of `auth` (web/auth.h) run before the handler;
//  - no route: 404 "404 page not found"; the other trailing-slash form routed: 301/307.
// A handler that throws is answered 500 with an empty body. Every request is written to
// standard output as one access-log line.
//
// Stream routes (a camera's multipart/x-mixed-replace push that may never end) take their
// own byte and time bounds instead of the body limit. A stream past either bound is cut
// where it stands, with a log line: the handler gets the bytes received so far and the
// header kStreamCutHeader saying why, and the connection is closed after the answer, so
// the rest is never read. Nothing of a stream beyond its byte bound is held. The bounds
// of the most recently started server apply (one server per process).

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "web/route_table.h"

namespace norvane::web {
class InstallerAuth;
}

namespace norvane::web {

// Present (set by the server, never by the client) when a stream was cut at a bound; its
// value says which: "bytes" or "time".
inline constexpr std::string_view kStreamCutHeader = "X-Norvane-Stream-Cut";

// POST <path_prefix><one non-empty segment> is read as a stream with these bounds.
struct StreamRoute {
  std::string path_prefix;
  size_t max_bytes = 32u << 20;
  Duration max_duration = 60s;
};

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
  // Bounds on what clients can hold (connection_limits.h, server_guards.h).
  size_t max_connections = 512;              // HTTP_MAX_CONNECTIONS, fitted to the open-file limit
  size_t max_connections_per_address = 64;   // HTTP_MAX_CONNECTIONS_PER_ADDRESS, default an eighth
  size_t max_inflight_body_bytes = 64u << 20;  // HTTP_MAX_INFLIGHT_BODY_BYTES; past it 503 + Retry-After
  Duration header_timeout = 10s;             // HTTP_HEADER_TIMEOUT_SECONDS: a whole request header, or idle
  // The process exits (status 70) when the I/O threads end without a Stop: the service
  // manager then starts it again. Off for servers inside tests.
  bool exit_when_threads_end = false;
  // The Dahua picture stream: DAHUA_STREAM_MAX_BYTES, DAHUA_STREAM_MAX_SECONDS.
  std::vector<StreamRoute> stream_routes = {{"/third-party/dahua/camera/face-recognition/picture/"}};
  // Login, Host, CSRF and push-source rules (web/auth.h); the gateway always sets it. Without
  // it (tests of single handlers) every route is open.
  std::shared_ptr<InstallerAuth> auth;
};

// Options from the settings: API_SERVICE_PORT, API_MAX_BODY_BYTES, the stream bounds and the
// client bounds; raises the open-file limit and turns on the exit when the I/O threads end.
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
  // For shutdown: no new connections, every further request answered 503 and its connection
  // closed; waits (briefly) for event handlers already running. Answers in flight are still
  // written while the process drains its queues.
  void StopIntake();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The process's server, started on a thread of its own.
class BackgroundHttpServer {
 public:
  // Also when the server is still binding: it then stops taking requests once bound.
  void StopIntake();

 private:
  friend std::shared_ptr<BackgroundHttpServer> StartHttpServerInBackground(std::shared_ptr<const RouteTable>,
                                                                           HttpServerOptions);
  std::mutex mu_;
  std::unique_ptr<HttpServer> server_;
  bool intake_stopped_ = false;
};

// The process's server task: logs "Server is starting on port %s", serves for the life of
// the process, or logs "HTTP Server Error: %v" and gives up while the gateway runs on.
std::shared_ptr<BackgroundHttpServer> StartHttpServerInBackground(std::shared_ptr<const RouteTable> routes,
                                                                  HttpServerOptions options);

}  // namespace norvane::web
