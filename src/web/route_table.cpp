/*
 * Matches a request's method and path against the registered routes, and builds the gateway's
 * table from a struct of handler slots. Find calls Match, which tests every route with
 * PatternMatches, collects captures as views and keeps the highest-ranked hit. If nothing matches,
 * Find retries with the trailing slash toggled so it can answer a redirect. BuildRouter walks the
 * push-path list first and then its own fixed rows, adding a route only where a slot holds a
 * handler. RouteSlots runs the same walk over empty handlers just to list the slots.
 */
#include "web/route_table.h"

#include <algorithm>

namespace norvane::web {

namespace {

// Route parameters as views into the pattern and the path; the map is built only for the
// route that wins, so a look-up over the whole table allocates nothing until then.
using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// Walks the pattern and the path one segment at a time, both indexes sitting just past a '/'. Both
// must end on the same segment. "/api/config/" matches only "/api/config/", because its last,
// empty segment must meet an empty one, while "/api/config" ends a segment early and fails.
bool PatternMatches(std::string_view pattern, std::string_view path, Captures& params) {
  if (path.empty() || path[0] != '/' || pattern.empty() || pattern[0] != '/') return false;
  size_t pp = 1, qp = 1;  // just after a '/' in the pattern and in the path
  while (true) {
    if (pp < pattern.size() && pattern[pp] == '*') {
      params.emplace_back(pattern.substr(pp + 1), path.substr(qp - 1));
      return true;
    }
    size_t pe = pattern.find('/', pp);
    if (pe == std::string_view::npos) pe = pattern.size();
    size_t qe = path.find('/', qp);
    if (qe == std::string_view::npos) qe = path.size();
    std::string_view seg = pattern.substr(pp, pe - pp);
    std::string_view got = path.substr(qp, qe - qp);
    // A parameter needs a non-empty segment, so "/api/device/info/" does not match
    // "/api/device/info/:id".
    if (!seg.empty() && seg[0] == ':') {
      if (got.empty()) return false;
      params.emplace_back(seg.substr(1), got);
    } else if (seg != got) {
      return false;
    }
    bool pattern_end = pe == pattern.size(), path_end = qe == path.size();
    // Running out on one side only is a segment-count mismatch and fails.
    if (pattern_end || path_end) return pattern_end && path_end;
    pp = pe + 1;
    qp = qe + 1;
  }
}

}  // namespace

// Maps each push family to the member pointer of its slot; a value the switch does not name falls
// through to null, which BuildRouter skips.
WebHandler RouteHandlers::*PushSlot(PushFamily family) {
  using H = RouteHandlers;
  switch (family) {
    case PushFamily::kDahuaFace: return &H::dahua_face_recognition;
    case PushFamily::kDahuaFacePicture: return &H::dahua_face_recognition_picture;
    case PushFamily::kHikvisionCameraFace: return &H::hikvision_face_recognition;
    case PushFamily::kHikvisionLicensePlate: return &H::hikvision_license_plate_recognition;
    case PushFamily::kShenxing: return &H::shenxing_access_event;
    case PushFamily::kUfaceX: return &H::ufacex_access_event;
    case PushFamily::kMinMoe: return &H::minmoe_access_event;
    case PushFamily::kB3R: return &H::b3r_report;
  }
  return nullptr;
}

void RouteTable::Add(std::string method, std::string pattern, WebHandler handler, Lane lane, Access access) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), lane, access});
}

const Route* RouteTable::Match(std::string_view method, std::string_view path,
                               std::map<std::string, std::string>& params) const {
  // Exact literal routes win over parameter routes (so "/api/device/info" never matches
  // "/api/device/info/:id" and literal siblings of a parameter stay reachable).
  const Route* best = nullptr;
  // p is reused for each candidate and swapped into best_params on a win, so only the winner's
  // captures survive; the stale entries a swap leaves in p are dropped by the next clear.
  Captures p, best_params;
  int best_rank = -1;
  for (const auto& r : routes_) {
    if (r.method != "ANY" && r.method != method) continue;
    p.clear();
    if (!PatternMatches(r.pattern, path, p)) continue;
    // Rank 2 for a pattern with no captures, 1 for parameters only, 0 for a wildcard. The strict
    // comparison keeps the earliest added route among equal ranks.
    int rank = p.empty() ? 2 : (r.pattern.find('*') == std::string::npos ? 1 : 0);
    if (rank > best_rank) {
      best = &r;
      best_rank = rank;
      best_params.swap(p);
    }
  }
  if (best)
    for (const auto& [k, v] : best_params) params[std::string(k)] = std::string(v);
  return best;
}

RouteMatch RouteTable::Find(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (const Route* r = Match(method, path, m.params)) {
    m.kind = RouteMatch::kFound;
    m.route = r;
    return m;
  }
  m.params.clear();
  // A lone "/" has no other form. Otherwise the slash is toggled: GET "/health/" tries "/health",
  // which has a route, so the answer is 301 to "/health".
  if (path.size() > 1) {
    std::string other = path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
    std::map<std::string, std::string> ignored;  // an empty map allocates nothing
    if (Match(method, other, ignored)) {
      m.kind = RouteMatch::kRedirect;
      m.location = std::move(other);
      m.redirect_status = method == "GET" ? 301 : 307;
      return m;
    }
  }
  m.kind = RouteMatch::kNotFound;
  return m;
}

namespace {

// The table, once; `slots` (when given) collects every slot that has a row.
std::shared_ptr<const RouteTable> BuildRouter(const RouteHandlers& h, std::vector<WebHandler RouteHandlers::*>* slots) {
  struct Entry {
    const char* method;
    const char* path;
    WebHandler RouteHandlers::*slot;
    Lane lane;
    Access access = Access::kSession;  // a row that names no access needs the session
  };
  using H = RouteHandlers;
  constexpr Lane E = Lane::kEvents, M = Lane::kManagement;
  constexpr Access Push = Access::kPush, Public = Access::kPublic, Device = Access::kDevice;
  // Several rows share a slot: console_print serves four paths, and get_device_info and
  // check_health two each.
  static const Entry kTable[] = {
      {"GET", "/api/debug/logs", &H::get_debug_logs, M},
      {"DELETE", "/api/debug/logs", &H::clear_debug_logs, M},
      {"ANY", "/api/debug/inspect", &H::console_print, M, Device},
      {"ANY", "/api/debug/inspect/*path", &H::console_print, M, Device},
      {"ANY", "/api/debug/print", &H::console_print, M, Device},
      {"ANY", "/api/debug/print/*path", &H::console_print, M, Device},
      {"POST", "/api/config/", &H::update_config, M},
      {"POST", "/api/device/test", &H::test_device_api, M},
      {"POST", "/api/device/execute-function", &H::execute_device_function, M},
      {"POST", "/api/device/clear-persons", &H::clear_device_persons, M},
      {"POST", "/api/device/sync-ntp", &H::sync_device_ntp, M},
      {"POST", "/api/device/sync-all-ntp", &H::sync_all_devices_ntp, M},
      {"POST", "/api/device/set-callback", &H::set_callback_trigger, M},
      {"GET", "/api/device/info/:id", &H::get_device_info, M},
      {"POST", "/api/device/info", &H::get_device_info, M},
      {"POST", "/api/server/test", &H::test_server_api, M},
      {"POST", "/api/server/execute-function", &H::execute_server_function, M},
      {"POST", "/api/server/set-callback", &H::set_server_callback_trigger, M},
      {"GET", "/api/server/info/:id", &H::get_server_info, M},
      {"POST", "/api/server/info", &H::get_server_info, M},
      {"POST", "/api/gateway/activate", &H::activate_gateway, M},
      {"POST", "/api/sync/people", &H::sync_people_trigger, M},
      {"POST", "/api/sync/people/stop", &H::stop_sync_trigger, M},
      {"POST", "/api/sync/devices", &H::sync_devices_trigger, M},
      {"POST", "/api/sync/servers", &H::sync_servers_trigger, M},
      {"POST", "/api/system/update", &H::update_gateway, M},
      {"GET", "/api/health", &H::check_health, M, Public},  // minimal without a session
      {"GET", "/health", &H::check_health, M, Public},
      {"GET", "/api/status", &H::get_status, M},
      {"GET", "/metrics", &H::get_metrics, M},
      {"GET", "/config", &H::serve_config_page, M},
      {"GET", "/docs", &H::serve_docs_page, M},
      {"GET", "/docs/data.json", &H::serve_docs_data_json, M},
      {"GET", "/static/*path", &H::serve_static, M, Public},
      {"POST", "/api/auth/login", &H::auth_login, M, Public},
      {"POST", "/api/auth/setup", &H::auth_setup, M, Public},
      {"GET", "/api/auth/session", &H::auth_session, M, Public},
      {"POST", "/api/auth/logout", &H::auth_logout, M},
      {"GET", "/api/event-sources", &H::event_sources, M},
      {"GET", "/api/device/push-checks", &H::get_push_checks, M},
  };
  auto table = std::make_shared<RouteTable>();
  // Push routes come from the table the adapters register from; devices reach them without a session.
  for (const auto& p : kPushPaths) {
    // Push routes are added first, as POST on the events lane with push access, so they win ties
    // with later rows of equal rank.
    auto slot = PushSlot(p.family);
    if (slot && h.*slot) table->Add("POST", std::string(p.pattern), h.*slot, E, Push);
    // A slot is listed once, through the linear find, even when its handler is empty.
    if (slot && slots && std::find(slots->begin(), slots->end(), slot) == slots->end()) slots->push_back(slot);
  }
  for (const auto& e : kTable) {
    // An empty std::function leaves the row out, so its path answers not found.
    if (h.*(e.slot)) table->Add(e.method, e.path, h.*(e.slot), e.lane, e.access);
    if (slots && std::find(slots->begin(), slots->end(), e.slot) == slots->end()) slots->push_back(e.slot);
  }
  return table;
}

}  // namespace

std::shared_ptr<const RouteTable> NewRouter(const RouteHandlers& h) { return BuildRouter(h, nullptr); }

std::vector<WebHandler RouteHandlers::*> RouteSlots() {
  std::vector<WebHandler RouteHandlers::*> slots;
  // Empty handlers add no routes; the build runs only to collect the slots.
  BuildRouter(RouteHandlers{}, &slots);
  return slots;
}

}  // namespace norvane::web
