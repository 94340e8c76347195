/*
 * Runs the gateway's HTTP server on RESTinio over an external asio io_context. Custom parser
 * callbacks bound request bodies and mark oversize, stream and cut requests with private header
 * fields before any handler sees them. Handle turns those markers into early answers, applies
 * origin checks, route lookup and authorisation, then runs the route on the I/O thread (events
 * lane) or posts it to the management executor. Start validates the port, installs process-wide
 * limits, retries binding, then starts the executor, watchdog heartbeat and I/O threads.
 * StopIntake refuses new work and briefly waits for events handlers, while StopAll closes, stops
 * and joins everything.
 */
#include "web/http_server.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <restinio/all.hpp>

#include "core/executor.h"
#include "core/log.h"
#include "core/settings.h"
#include "web/auth.h"
#include "web/server_guards.h"
#include "web/supervision.h"

namespace norvane::web {

// Marker the header parser adds when a declared body is over the limit; the body is then
// skipped instead of read, and the request is answered 413.
constexpr const char* kOversizeMarker = "X-Norvane-Body-Over-Limit";
// Marker on a stream request from its headers on: "<max bytes> <deadline in steady clock ticks>".
constexpr const char* kStreamMarker = "X-Norvane-Stream-Bounds";

// Maps methods exactly as RESTinio's default does; being its own type lets create_parser_settings
// be specialised for it below without changing method handling.
struct GatewayHttpMethods {
  static constexpr restinio::http_method_id_t from_nodejs(int value) noexcept {
    return restinio::default_http_methods_t::from_nodejs(value);
  }
};

namespace {

// The parser's settings are one for the process, so the stream bounds are too.
std::mutex g_stream_mu;
// Guarded by g_stream_mu; replaced by SetStreamRoutes at each Start and read from parser callbacks
// on the I/O threads.
std::vector<StreamRoute> g_stream_routes;

void SetStreamRoutes(std::vector<StreamRoute> routes) {
  std::lock_guard lock(g_stream_mu);
  g_stream_routes = std::move(routes);
}

// Matches when the path begins with a route's prefix and the remainder is non-empty and has no
// '/'. With prefix "/up/", "/up/abc" matches, but "/up/" and "/up/a/b" do not. The first matching
// route wins, and it is returned by value so the lock is not held after return.
std::optional<StreamRoute> StreamRouteFor(std::string_view path) {
  std::lock_guard lock(g_stream_mu);
  for (const auto& r : g_stream_routes) {
    if (!path.starts_with(r.path_prefix)) continue;
    std::string_view rest = path.substr(r.path_prefix.size());
    if (!rest.empty() && rest.find('/') == std::string_view::npos) return r;
  }
  return std::nullopt;
}

using ParserContext = restinio::impl::http_parser_ctx_t;

// Ends the message here: the handler runs on what was read, and the parser stops before
// the rest of the stream.
int CutStream(http_parser* parser, ParserContext* ctx, const char* reason, std::string_view why) {
  // Sets kStreamCutHeader on the request, which Handle later turns into a closing answer, then
  // completes the message early. An exception while setting the field or logging returns -1, which
  // aborts the parse.
  try {
    ctx->m_header.set_field(std::string(kStreamCutHeader), reason);
    Logf("[HTTP] Stream POST {} cut after {} bytes: {}", ctx->m_header.path(), ctx->m_body.size(), why);
  } catch (const std::exception&) {
    return -1;
  }
  return restinio::impl::restinio_message_complete_cb<GatewayHttpMethods>(parser);  // pauses the parser
}

// The marker is "<max bytes> <deadline ticks>"; a marker that fails to parse aborts the parse with
// -1. Only the part of the chunk that still fits is reserved and appended.
int TakeStreamBytes(http_parser* parser, ParserContext* ctx, std::string_view bounds, const char* at, size_t length) {
  size_t max_bytes = 0;
  std::chrono::steady_clock::rep deadline = 0;
  auto space = bounds.find(' ');
  if (space == std::string_view::npos ||
      std::from_chars(bounds.data(), bounds.data() + space, max_bytes).ec != std::errc() ||
      std::from_chars(bounds.data() + space + 1, bounds.data() + bounds.size(), deadline).ec != std::errc())
    return -1;
  // The min keeps this from underflowing once the body is already at or past the maximum. With max
  // 100, body 90 and a 25-byte chunk: room is 10, so 10 bytes are reserved and appended, then
  // length > room cuts with "bytes".
  size_t room = max_bytes - std::min(max_bytes, ctx->m_body.size());
  // Reserves from the shared in-flight budget before appending. A refusal cuts the stream instead
  // of failing it, so the handler still runs on what already arrived.
  if (!ReserveBodyFor(ctx, std::min(room, length)))
    return CutStream(parser, ctx, "bytes", "the server's in-flight body bytes are at their cap");
  try {
    ctx->m_body.append(at, std::min(room, length));
  } catch (const std::exception&) {
    return -1;
  }
  if (length > room) return CutStream(parser, ctx, "bytes", fmt::format("longer than {} bytes", max_bytes));
  // Checked only after the chunk is appended, so the chunk that crosses the time bound is kept. A
  // stream that sends nothing is never checked here; the connection's read limit ends it instead.
  // Both sides are raw steady_clock tick counts taken from the same clock.
  if (std::chrono::steady_clock::now().time_since_epoch().count() >= deadline)
    return CutStream(parser, ctx, "time", "open longer than its time limit");
  return 0;
}

}  // namespace

}  // namespace norvane::web

namespace restinio::impl {

// The gateway's parser settings: RESTinio's own, except that
//  - a declared Content-Length over the limit skips the body and marks the request, so it
//    can be answered 413 rather than having its connection dropped;
//  - a stream route's body is bounded by its own bytes and time, and cut at either.
template <>
inline http_parser_settings create_parser_settings<norvane::web::GatewayHttpMethods>() noexcept {
  // Starts from RESTinio's defaults; only the headers-complete and body callbacks are replaced.
  http_parser_settings s = create_parser_settings<restinio::default_http_methods_t>();
  s.on_headers_complete = [](http_parser* parser) -> int {
    namespace web = norvane::web;
    auto* ctx = reinterpret_cast<web::ParserContext*>(parser->data);
    // The markers are the server's own, never a client's.
    ctx->m_header.remove_all_of(web::kOversizeMarker);
    ctx->m_header.remove_all_of(web::kStreamMarker);
    // A client-sent cut header would otherwise make Handle treat the request as cut and close its
    // connection.
    ctx->m_header.remove_all_of(web::kStreamCutHeader);
    // A false result aborts the parse.
    if (!web::BodyBudgetHeaders(ctx)) return -1;
    if (parser->method == HTTP_POST) {
      // A POST to a stream route skips the Content-Length limit below; its body is bounded only by
      // the route's bytes and time, through on_body.
      if (auto route = web::StreamRouteFor(ctx->m_header.path())) {
        ctx->m_leading_headers_completed = true;
        // The time bound runs from the end of the headers, not from when the connection opened.
        auto deadline = std::chrono::steady_clock::now() + route->max_duration;
        try {
          ctx->m_header.set_field(web::kStreamMarker,
                                  fmt::format("{} {}", route->max_bytes, deadline.time_since_epoch().count()));
        } catch (const std::exception&) {
          return -1;
        }
        // The body is read next; ReserveDeclaredBody is not called for streams, so their bytes are
        // reserved chunk by chunk in TakeStreamBytes.
        return 0;
      }
    }
    // ULLONG_MAX is http_parser's value when no Content-Length was sent; such bodies are bounded
    // per chunk by ReserveChunkedBody in on_body instead.
    if (parser->content_length != ULLONG_MAX && parser->content_length > ctx->m_limits.max_body_size()) {
      ctx->m_leading_headers_completed = true;
      try {
        ctx->m_header.set_field(web::kOversizeMarker, std::to_string(parser->content_length));
      } catch (const std::exception&) {
        return -1;
      }
      // The marker carries the declared length; Handle answers 413 and closes the connection,
      // since the unread body would still follow on it.
      return 1;  // no body: the message completes here
    }
    // Any nonzero result is passed to the parser unchanged.
    if (auto r = web::ReserveDeclaredBody(parser, ctx); r != 0) return r;
    return restinio_headers_complete_cb(parser);
  };
  s.on_body = [](http_parser* parser, const char* at, size_t length) -> int {
    auto* ctx = reinterpret_cast<norvane::web::ParserContext*>(parser->data);
    // Only requests marked in on_headers_complete carry this field, so every chunk of a stream
    // goes through TakeStreamBytes.
    if (auto bounds = ctx->m_header.try_get_field(norvane::web::kStreamMarker))
      return norvane::web::TakeStreamBytes(parser, ctx, *bounds, at, length);
    // Negative aborts the parse; positive ends the message here without appending this chunk.
    if (int r = norvane::web::ReserveChunkedBody(parser, ctx, length); r != 0)
      return r < 0 ? r : restinio_message_complete_cb<norvane::web::GatewayHttpMethods>(parser);
    return restinio_body_cb(parser, at, length);
  };
  return s;
}

}  // namespace restinio::impl

#include "web/server_traits.h"

namespace norvane::web {

namespace {

using Server = restinio::http_server_t<ServerTraits>;

// Covers only the listed codes; any other status still goes out with its own number but with the
// text "Status" (418 gives "418 Status").
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// "http://host:port" -> "host:port"; empty when it has no scheme.
std::string OriginHost(std::string_view origin) {
  auto p = origin.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = origin.substr(p + 3);
  auto slash = rest.find('/');
  if (slash != std::string_view::npos) rest = rest.substr(0, slash);
  return std::string(rest);
}

WebResponse NotFound() { return WebResponse::Text(404, "404 page not found"); }

// Asks the client to retry after 2 seconds.
WebResponse BodyBudgetFull() {
  WebResponse r = WebResponse::Text(503, "server busy: too many request bodies in flight, retry later");
  r.headers.emplace_back("Retry-After", "2");
  return r;
}

// HTTP_MAX_CONNECTIONS (lowered to fit the open-file limit, raised to its hard limit here),
// HTTP_MAX_CONNECTIONS_PER_ADDRESS, HTTP_MAX_INFLIGHT_BODY_BYTES, HTTP_HEADER_TIMEOUT_SECONDS.
void ApplyClientBoundSettings(HttpServerOptions& o) {
  auto caps = ConnectionCapsFromSettings(RaiseOpenFileLimit());
  o.max_connections = caps.max_total;
  o.max_connections_per_address = caps.max_per_address;
  // Defaults to 64 << 20 = 67108864 bytes (64 MiB); anything below 1 is raised to 1. The header
  // time-out defaults to 10 seconds, also at least 1.
  o.max_inflight_body_bytes = static_cast<size_t>(settings::IntAtLeast("HTTP_MAX_INFLIGHT_BODY_BYTES", 64 << 20, 1));
  o.header_timeout = std::chrono::seconds(settings::IntAtLeast("HTTP_HEADER_TIMEOUT_SECONDS", 10, 1));
  Logf("[HTTP] Client bounds: {} connections ({} per address), {} body bytes in flight, header time-out {}",
       o.max_connections, o.max_connections_per_address, o.max_inflight_body_bytes, FormatDuration(o.header_timeout));
}

// The bounds on what clients can hold take effect for the server being started.
std::shared_ptr<ConnectionLimits> InstallClientBounds(const HttpServerOptions& o) {
  // The same limits object feeds the AddressGate and ConnectionCounter built in Start.
  auto limits = std::make_shared<ConnectionLimits>(ConnectionCaps{o.max_connections, o.max_connections_per_address});
  auto& g = Guards();
  // Kept as nanoseconds in an atomic so parser threads can read it without g.mu.
  g.header_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(o.header_timeout).count());
  {
    std::lock_guard lock(g.mu);
    g.budget = std::make_shared<BodyBudget>(o.max_inflight_body_bytes);
  }
  return limits;
}

// systemd's watchdog heartbeat from the server's own loop, so a loop that stops running
// gets the process restarted. Nothing when systemd asks for no heartbeat.
std::unique_ptr<asio::steady_timer> StartWatchdogHeartbeat(asio::io_context& io) {
  auto every = WatchdogHeartbeatInterval();
  if (!every) return nullptr;
  auto timer = std::make_unique<asio::steady_timer>(io);
  // t stays valid for as long as the returned timer lives, which Impl keeps in heartbeat.
  auto* t = timer.get();
  // The callback captures only a weak_ptr to itself to avoid a reference cycle; each pending
  // async_wait holds the strong reference, so the callback lives exactly as long as a wait is
  // pending.
  auto beat = std::make_shared<std::function<void(const asio::error_code&)>>();
  *beat = [t, period = *every, weak = std::weak_ptr(beat)](const asio::error_code& ec) {
    // A cancelled or aborted wait ends the chain, and the last strong reference drops with it.
    if (ec) return;
    SdNotify("WATCHDOG=1");
    t->expires_after(period);
    if (auto b = weak.lock()) t->async_wait([b](const asio::error_code& e) { (*b)(e); });
  };
  // The first heartbeat is sent at once, then one every period.
  t->expires_after(std::chrono::milliseconds(0));
  t->async_wait([beat](const asio::error_code& ec) { (*beat)(ec); });
  return timer;
}

// A stream is cut when bytes arrive after its time bound; one silent for longer than this
// past the bound is closed by the connection's read limit instead.
constexpr Duration kStreamCutGrace = 10s;

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const RouteTable> routes;
  HttpServerOptions options;
  asio::io_context io;
  std::unique_ptr<Server> server;
  std::unique_ptr<Executor> management;
  std::vector<std::thread> threads;
  bool stopped = false;
  // Set before any deliberate shutdown so I/O threads that run out of work do not trigger
  // ExitForRestart.
  std::atomic<bool> stopping_on_purpose{false};
  // Once set, Handle answers 503 and closes the connection.
  std::atomic<bool> intake_stopped{false};
  // Counts events-lane handlers running inline on I/O threads, so StopIntake can wait for them to
  // finish.
  std::atomic<int> running_event_handlers{0};
  std::shared_ptr<ConnectionLimits> connection_limits;
  std::unique_ptr<asio::steady_timer> heartbeat;

  // Answers a request whose route is known; may run on any thread.
  void Respond(const restinio::request_handle_t& req, const WebRequest& wr, WebResponse resp,
               std::chrono::steady_clock::time_point start, bool close = false) {
    auto out = req->create_response(restinio::http_status_line_t(
        restinio::http_status_code_t(static_cast<std::uint16_t>(resp.status)), ReasonPhrase(resp.status)));
    if (!resp.content_type.empty()) out.append_header(restinio::http_field::content_type, resp.content_type);
    std::string origin = wr.Header("Origin");
    // Runs before resp.headers are copied, so anything it changes in resp is sent.
    InstallerAuth::Finish(resp);
    // Only the page's own origin is ever named: a foreign page can read nothing.
    if (!origin.empty() && WebRequest::EqualFold(OriginHost(origin), wr.Header("Host"))) {
      out.append_header("Access-Control-Allow-Origin", origin);
      out.append_header("Access-Control-Allow-Credentials", "true");
      out.append_header("Vary", "Origin");
    }
    // Copied after the CORS headers; a handler header with the same name adds a second field
    // instead of replacing the first.
    for (auto& [k, v] : resp.headers) out.append_header(k, v);
    // Used for 413, 503 and cut streams, where unread request bytes may still be on the
    // connection.
    if (close) out.connection_close();
    out.set_body(std::move(resp.body));
    out.done();
    if (options.access_log) {
      // Measured from Handle's start, so it includes any wait in the management queue.
      auto latency = std::chrono::steady_clock::now() - start;
      PrintLine(fmt::format("[HTTP] {} | {:3d} | {:>12} | {:>15} | {:<7} \"{}\"",
                            Time::Now().Format("%Y/%m/%d - %H:%M:%S"), resp.status,
                            FormatDuration(std::chrono::duration_cast<Duration>(latency)), wr.remote_ip, wr.method,
                            wr.path));
    }
  }

  // Any exception becomes a bare 500 with an empty body; the method and path are logged.
  static WebResponse Run(const Route& route, const WebRequest& wr) {
    try {
      return route.handler(wr);
    } catch (const std::exception& e) {
      Logf("[HTTP] handler of {} {} failed: {}", wr.method, wr.path, e.what());
    } catch (...) {
      Logf("[HTTP] handler of {} {} failed", wr.method, wr.path);
    }
    return WebResponse{500, "", "", {}};
  }

  restinio::request_handling_status_t Handle(restinio::request_handle_t req) {
    auto start = std::chrono::steady_clock::now();
    WebRequest wr;
    const auto& h = req->header();
    wr.method = h.method().c_str();
    wr.path = std::string(h.path());
    wr.query = std::string(h.query());
    bool oversize = false, cut = false, busy = false;
    // Filled from kBodyKeyMarker. On the events lane it is released when Handle returns; on the
    // management lane it moves into the task and lives until the handler has answered.
    BodyHold body_hold;
    // Marker fields are consumed and not passed to handlers, except the cut header, which sets cut
    // and is still passed through.
    h.for_each_field([&](const restinio::http_header_field_t& f) {
      if (WebRequest::EqualFold(f.name(), kOversizeMarker)) {
        oversize = true;
        return;
      }
      if (WebRequest::EqualFold(f.name(), kBodyKeyMarker)) {
        body_hold = HoldBodyOf(f.value());
        return;
      }
      if (WebRequest::EqualFold(f.name(), kBusyMarker)) {
        busy = true;
        return;
      }
      if (WebRequest::EqualFold(f.name(), kStreamMarker)) return;
      if (WebRequest::EqualFold(f.name(), kStreamCutHeader)) cut = true;
      wr.headers.emplace_back(f.name(), f.value());
    });
    // If the endpoint cannot be read, remote_ip stays empty and the request goes on.
    try {
      wr.remote_ip = req->remote_endpoint().address().to_string();
    } catch (...) {
    }

    // Checked in this order: shutdown, then oversize, then busy, and each answer closes the
    // connection. An oversize request arriving during shutdown therefore gets 503, not 413.
    if (intake_stopped.load()) {
      Respond(req, wr, WebResponse::Text(503, "shutting down"), start, /*close=*/true);
      return restinio::request_accepted();
    }
    if (oversize) {
      Respond(req, wr, WebResponse::Text(413, "request body too large"), start, /*close=*/true);
      return restinio::request_accepted();
    }
    if (busy) {
      Respond(req, wr, BodyBudgetFull(), start, /*close=*/true);
      return restinio::request_accepted();
    }
    // The body moves rather than copies: the parser's buffer is never read again.
    wr.body = std::move(const_cast<std::string&>(req->body()));

    std::string origin = wr.Header("Origin");
    if (wr.method == "OPTIONS" && !origin.empty()) {
      if (!WebRequest::EqualFold(OriginHost(origin), wr.Header("Host"))) {
        Respond(req, wr, WebResponse::Text(403, "cross-origin request refused"), start);
        return restinio::request_accepted();
      }
      // Max-Age 43200 seconds lets browsers cache the preflight for 12 hours.
      WebResponse pre{204, "", "", {}};
      pre.headers = {{"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH"},
                     {"Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization,X-CSRF-Token"},
                     {"Access-Control-Max-Age", "43200"}};
      Respond(req, wr, std::move(pre), start);
      return restinio::request_accepted();
    }
    // Only non-GET requests to "/api" or paths under "/api/" that carry a foreign Origin are
    // refused; "/apix" does not match, and requests without an Origin pass.
    if (wr.method != "GET" && !origin.empty() && (wr.path == "/api" || wr.path.starts_with("/api/")) &&
        !WebRequest::EqualFold(OriginHost(origin), wr.Header("Host"))) {
      OrderedJson j = OrderedJson::object();
      j["error"] = true;
      j["message"] = "cross-origin request refused";
      Respond(req, wr, WebResponse::Json(403, j), start);
      return restinio::request_accepted();
    }

    RouteMatch m = routes->Find(wr.method, wr.path);
    if (m.kind == RouteMatch::kNotFound) {
      Respond(req, wr, NotFound(), start);
      return restinio::request_accepted();
    }
    if (m.kind == RouteMatch::kRedirect) {
      // The query string is carried over to the new location.
      std::string location = m.location + (wr.query.empty() ? "" : "?" + wr.query);
      WebResponse r{m.redirect_status, "", "", {{"Location", location}}};
      if (wr.method == "GET") {
        r.content_type = "text/html; charset=utf-8";
        std::string href;
        // Escapes the characters that could end the attribute or start markup. The link text says
        // "Moved Permanently" whatever redirect_status is.
        for (char c : location) {
          switch (c) {
            case '<': href += "&lt;"; break;
            case '>': href += "&gt;"; break;
            case '&': href += "&amp;"; break;
            case '"': href += "&#34;"; break;
            case '\'': href += "&#39;"; break;
            default: href += c;
          }
        }
        r.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
      }
      Respond(req, wr, std::move(r), start);
      return restinio::request_accepted();
    }
    wr.params = std::move(m.params);
    const Route* route = m.route;
    // A refusal is answered before any lane is chosen, and it closes the connection when the
    // stream was cut.
    if (options.auth)
      if (auto refused = options.auth->Admit(wr, *route)) {
        Respond(req, wr, std::move(*refused), start, cut);
        return restinio::request_accepted();
      }
    // A cut stream's remaining bytes are never read: its connection ends with the answer.
    if (route->lane == Lane::kEvents) {
      ++running_event_handlers;
      // Checked again under the count, so StopIntake's wait sees every handler that passes.
      if (intake_stopped.load()) {
        --running_event_handlers;
        Respond(req, wr, WebResponse::Text(503, "shutting down"), start, /*close=*/true);
        return restinio::request_accepted();
      }
      WebResponse r = Run(*route, wr);
      --running_event_handlers;
      // The counter is already decremented, so StopIntake does not wait for deferred answers; the
      // final answer is sent whenever the handler calls back.
      if (r.deferred) {
        auto deferred = std::move(r.deferred);
        // The server library hands the answer to the connection's own thread.
        deferred([this, req, wr = std::move(wr), start, cut](WebResponse final_answer) mutable {
          Respond(req, wr, std::move(final_answer), start, cut);
        });
        return restinio::request_accepted();
      }
      Respond(req, wr, std::move(r), start, cut);
    } else {
      // The captured req keeps the request alive until the task answers; each task gets a
      // RequestContext for its connection id, and its token goes into wr.context.
      management->Post([this, req, wr = std::move(wr), route, start, cut, hold = std::make_shared<BodyHold>(std::move(body_hold))]() mutable {
        RequestContext context(req->connection_id());
        wr.context = context.token();
        WebResponse r = Run(*route, wr);
        Respond(req, wr, std::move(r), start, cut);
      });
    }
    return restinio::request_accepted();
  }

  void StopIntake() {
    stopping_on_purpose.store(true);  // the I/O threads may run out of work from here on
    // stopping_on_purpose is set first, so every call sets it; only the first call goes on to
    // close the acceptor and wait.
    if (intake_stopped.exchange(true)) return;
    if (server) {
      auto closed = std::make_shared<std::promise<void>>();
      auto done = closed->get_future();
      try {
        server->close_async([closed]() noexcept { closed->set_value(); },
                            [closed](std::exception_ptr) noexcept { closed->set_value(); });
        done.wait_for(2s);  // the acceptor closes on its own executor
      } catch (...) {
      }
    }
    auto until = std::chrono::steady_clock::now() + 5s;
    // Polls every 5 ms for at most 5 seconds; handlers still running after that are not waited
    // for.
    while (running_event_handlers.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
  }

  // Order matters: close the server, stop the io_context, join the I/O threads, then drop the
  // executor and finally the server. The stopped flag makes repeat calls return at once.
  void StopAll() {
    if (stopped) return;
    stopped = true;
    stopping_on_purpose.store(true);
    if (server) {
      try {
        server->close_sync();
      } catch (...) {
      }
    }
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    management.reset();  // runs nothing further; joins its threads
    server.reset();
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Destruction stops everything; both Stop and StopIntake do nothing once impl_ is null.
HttpServer::~HttpServer() { Stop(); }
void HttpServer::Stop() {
  if (impl_) impl_->StopAll();
}
void HttpServer::StopIntake() {
  if (impl_) impl_->StopIntake();
}

HttpServerOptions ServerOptionsFromSettings() {
  HttpServerOptions o;
  o.port = settings::ApiServicePort();
  // Defaults to 16 << 20 = 16777216 bytes, at least 1.
  o.max_body_bytes = static_cast<size_t>(settings::IntAtLeast("API_MAX_BODY_BYTES", 16 << 20, 1));
  ApplyClientBoundSettings(o);
  o.exit_when_threads_end = true;
  // Applies the same Dahua size and time bounds to every stream route already present in the
  // default options.
  for (auto& stream : o.stream_routes) {
    stream.max_bytes = static_cast<size_t>(settings::DahuaStreamMaxBytes());
    stream.max_duration = settings::DahuaStreamMaxTime();
  }
  return o;
}

Result<std::unique_ptr<HttpServer>> HttpServer::Start(std::shared_ptr<const RouteTable> routes,
                                                      HttpServerOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->routes = std::move(routes);
  impl->options = options;
  const std::string where = options.address + ":" + options.port;

  uint16_t port = 0;
  {
    const std::string& p = options.port;
    // Accepts one to five digits, so "", "+80" and "123456" are refused before stoul, and it
    // cannot throw here. "65536" passes this test but fails the bound below; "0" passes both.
    bool ok = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
    unsigned long v = ok ? std::stoul(p) : 0;
    if (!ok || v > 65535) return Fail(Errorf("listen tcp {}: address {}: invalid port", where, p));
    port = static_cast<uint16_t>(v);
  }

  // The connection's read limit covers a whole request, so a stream needs room to reach its
  // own time bound and be cut there.
  Duration read_limit = options.idle_timeout;
  // With an idle time-out of 60 s and a stream bound of 300 s, the read limit becomes 310 s.
  for (const auto& stream : options.stream_routes)
    read_limit = std::max<Duration>(read_limit, stream.max_duration + kStreamCutGrace);
  // Process-wide, because the parser settings are; installed before the server is built, so its
  // parser sees them.
  SetStreamRoutes(options.stream_routes);
  impl->connection_limits = InstallClientBounds(options);

  Impl* self = impl.get();
  // One request at a time per connection; responses must be written within 60 s.
  auto server_settings = restinio::server_settings_t<ServerTraits>{}
                             .address(options.address)
                             .port(port)
                             .max_pipelined_requests(1)
                             .concurrent_accepts_count(options.io_threads)
                             .read_next_http_message_timelimit(read_limit)
                             .handle_request_timeout(options.handler_timeout)
                             .write_http_response_timelimit(60s)
                             .incoming_http_msg_limits(
                                 restinio::incoming_http_msg_limits_t{}.max_body_size(options.max_body_bytes))
                             .ip_blocker(std::make_shared<AddressGate>(AddressGate{impl->connection_limits}))
                             .connection_state_listener(
                                 std::make_shared<ConnectionCounter>(ConnectionCounter{impl->connection_limits}))
                             .request_handler([self](restinio::request_handle_t req) {
                               // An exception escaping Handle turns into a rejected request
                               // instead of leaving the callback.
                               try {
                                 return self->Handle(std::move(req));
                               } catch (...) {
                                 return restinio::request_rejected();
                               }
                             });
  try {
    impl->server = std::make_unique<Server>(restinio::external_io_context(impl->io), std::move(server_settings));
  } catch (const std::exception& e) {
    return Fail(Errorf("listen tcp {}: {}", where, e.what()));
  }

  // Retries open_sync every bind_retry_every until bind_retry_for has passed, logging only the
  // first failure. Once the deadline passes, the last error is returned and the server is dropped.
  auto deadline = std::chrono::steady_clock::now() + options.bind_retry_for;
  bool noted = false;
  while (true) {
    try {
      impl->server->open_sync();
      break;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() >= deadline) {
        std::string cause = e.what();
        impl->server.reset();
        return Fail(Errorf("listen tcp {}: {}", where, cause));
      }
      if (!noted) {
        Logf("[HTTP] Port {} is not available ({}); retrying for {}", options.port, e.what(),
             FormatDuration(options.bind_retry_for));
        noted = true;
      }
      std::this_thread::sleep_for(options.bind_retry_every);
    }
  }

  // Created only after binding succeeds, so a failed start leaves no executor threads behind.
  impl->management = std::make_unique<Executor>(options.management_threads);
  impl->heartbeat = StartWatchdogHeartbeat(impl->io);
  // Counts live I/O threads; at least one thread is started even when io_threads is 0.
  auto threads_left = std::make_shared<std::atomic<size_t>>(std::max<size_t>(1, options.io_threads));
  for (size_t i = 0; i < std::max<size_t>(1, options.io_threads); ++i)
    impl->threads.emplace_back([self, threads_left] {
      while (true) {
        try {
          // run returns when stopped or out of work; an exception is logged and run is entered
          // again.
          self->io.run();
          break;
        } catch (const std::exception& e) {
          Logf("[HTTP] server thread error: {}", e.what());
        }
      }
      // Without its I/O threads the server takes nothing more, while the process lives on.
      if (--*threads_left == 0 && !self->stopping_on_purpose.load() && self->options.exit_when_threads_end)
        ExitForRestart("HTTP server threads ended");
    });
  // Readiness is signalled only after the port is bound and the I/O threads have started.
  SdNotify("READY=1");
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

// Records the request under mu_, so a server that finishes starting later still has its intake
// stopped.
void BackgroundHttpServer::StopIntake() {
  std::lock_guard lock(mu_);
  intake_stopped_ = true;
  if (server_) server_->StopIntake();
}

std::shared_ptr<BackgroundHttpServer> StartHttpServerInBackground(std::shared_ptr<const RouteTable> routes,
                                                                  HttpServerOptions options) {
  auto handle = std::make_shared<BackgroundHttpServer>();
  // The detached thread owns a copy of the handle, so the handle outlives the caller's reference.
  std::thread([handle, routes = std::move(routes), options = std::move(options)]() mutable {
    Logf("Server is starting on port {}", options.port);
    auto server = HttpServer::Start(std::move(routes), std::move(options));
    // A failed start is only logged; the handle's server_ stays null.
    if (!server) {
      Logf("HTTP Server Error: {}\n", server.error());
      return;
    }
    // Serves for the life of the process.
    std::lock_guard lock(handle->mu_);
    handle->server_ = std::move(*server);
    // Applies a StopIntake that arrived while the server was still starting.
    if (handle->intake_stopped_) handle->server_->StopIntake();
  }).detach();
  return handle;
}

}  // namespace norvane::web
