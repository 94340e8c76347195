#pragma once
// The local server's routes: method + path pattern -> handler, with the router rules the
// clients rely on (trailing-slash redirects, 404 text). `NewRouter` holds the gateway's whole
// route table in one place; a route whose handler slot is empty is simply absent (404), so
// endpoints land one at a time by filling their slot.
//
// Patterns: literal segments, ":name" for one segment, "*name" for the rest of the path
// (may be empty; the parameter keeps its leading '/'). Method "ANY" matches every method.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/push_paths.h"
#include "web/http_types.h"

namespace norvane::web {

// Where a route's work runs. Terminal and camera pushes only decode and queue, so they are
// answered on the server's I/O threads; management, health and pages may block (device
// logins, core probes) and run on a pool of their own, so they never hold up a door.
enum class Lane { kEvents, kManagement };

// Who may call a route (see web/auth.h). Every route needs the installer's session unless
// its row says otherwise, so a route added later is guarded without anyone remembering to.
enum class Access {
  kSession,  // the installer's session; CSRF token on state-changing methods
  kPublic,   // login, setup, minimal health, the pages' static files: no session needed
  kDevice,   // the capture console's target: whatever a device sends, from anywhere
  kPush,     // vendor event pushes: only from configured device and server addresses
};

struct Route {
  std::string method;   // "GET", "POST", ..., or "ANY"
  std::string pattern;
  WebHandler handler;
  Lane lane = Lane::kManagement;
  Access access = Access::kSession;
};

struct RouteMatch {
  enum Kind { kFound, kRedirect, kNotFound } kind = kNotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
  std::string location;  // kRedirect: the registered form of the path (query not included)
  int redirect_status = 0;
};

class RouteTable {
 public:
  void Add(std::string method, std::string pattern, WebHandler handler, Lane lane = Lane::kManagement,
           Access access = Access::kSession);
  // An exact match, else a redirect when the path with or without its trailing slash has a
  // route for this method (301 for GET, 307 otherwise, which keeps method and body), else
  // not found (also when the path exists for other methods only).
  RouteMatch Find(std::string_view method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  const Route* Match(std::string_view method, std::string_view path, std::map<std::string, std::string>& params) const;
  std::vector<Route> routes_;
};

// One slot per route of the gateway; see NewRouter for the table.
struct RouteHandlers {
  // Vendor event pushes.
  WebHandler dahua_face_recognition, dahua_face_recognition_picture;
  WebHandler hikvision_face_recognition, hikvision_license_plate_recognition;
  WebHandler shenxing_access_event, ufacex_access_event;
  WebHandler minmoe_access_event, b3r_report;
  // Capture console.
  WebHandler get_debug_logs, clear_debug_logs, console_print;
  // Configuration and identity.
  WebHandler update_config, activate_gateway, serve_config_page, serve_docs_page, serve_docs_data_json;
  // The pages' own style sheet, script and icons (GET /static/*path): no CDN on site networks.
  WebHandler serve_static;
  // Device and server management.
  WebHandler test_device_api, execute_device_function, clear_device_persons, sync_device_ntp,
      sync_all_devices_ntp, set_callback_trigger, get_device_info;
  WebHandler test_server_api, execute_server_function, set_server_callback_trigger, get_server_info;
  // Synchronisation triggers and self-update.
  WebHandler sync_people_trigger, stop_sync_trigger, sync_devices_trigger, sync_servers_trigger, update_gateway;
  // Health.
  WebHandler check_health;
  // The installer's login and the push-source refusals (web/auth.h).
  WebHandler auth_login, auth_setup, auth_logout, auth_session, event_sources;
  // Live status for the dashboard, and Prometheus metrics.
  WebHandler get_status, get_metrics;
  // The push watchdog's last check of each device and server.
  WebHandler get_push_checks;
};

// Every slot that has a row in the table (tests fill them all to check each route's access).
std::vector<WebHandler RouteHandlers::*> RouteSlots();

// The handler slot that serves a push family; null for a family nothing serves.
WebHandler RouteHandlers::*PushSlot(PushFamily family);

// The gateway's route table built from the handlers present.
std::shared_ptr<const RouteTable> NewRouter(const RouteHandlers& handlers);

}  // namespace norvane::web
