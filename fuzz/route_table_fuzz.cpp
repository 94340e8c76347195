// The gateway's route table with every endpoint wired to recording fake services, driven by
// arbitrary requests: method, path with query, headers and body. Besides crashes (deep or
// huge JSON, odd multipart, broken XML), it checks the router's answers stay HTTP statuses.
//
// Input: the method up to the first newline, the path (with query) up to the next, then
// "Name: value" header lines up to an empty line; the rest is the body.
//
//   scripts/fuzz.sh route_table_fuzz 1000000 -close_fd_mask=3
// (-close_fd_mask=3 silences the handlers' log lines; sanitizer reports still show.)
// It runs in a temporary directory of its own: configuration writes land there.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/config_store.h"
#include "ingest/camera_endpoints.h"
#include "ingest/terminal_events.h"
#include "services/push_data_service.h"
#include "web/debug_console.h"
#include "web/device_handler.h"
#include "web/route_table.h"
#include "../tests/support/fake_services.h"

namespace {

using namespace norvane;
using namespace norvane::web;
using namespace norvane::testing;

class NullPush : public PushDataService {
 public:
  std::string PushDataToDestination(std::any, std::string_view) override { return "processing complete"; }
};

std::shared_ptr<const RouteTable> Routes() {
  static std::shared_ptr<const RouteTable> routes = [] {
    char dir[] = "/tmp/route-fuzz-XXXXXX";
    if (::mkdtemp(dir) && ::chdir(dir) == 0) {
      AppConfig c = configstore::DefaultAppConfig();
      c.GatewayID = "gw";
      AccessControlDevice d;
      d.ID = "d1";
      d.IPAddress = "127.0.0.1";
      d.Port = 1;
      c.Devices = {d};
      (void)SaveAppConfig(c);
    }
    auto push = std::make_shared<NullPush>();
    auto shenxing = std::make_shared<ShenxingHandler>(push);
    auto ufacex = std::make_shared<UfaceXHandler>(push);
    auto hikvision = std::make_shared<HikVisionHandler>(push);
    auto dahua = std::make_shared<DahuaCameraFaceRecognitionHandler>(push);
    auto debug = std::make_shared<DebugHandler>(50);
    RouteHandlers h;
    h.shenxing_access_event = [shenxing](const WebRequest& r) { return shenxing->AccessEvent(r); };
    h.ufacex_access_event = [ufacex](const WebRequest& r) { return ufacex->AccessEvent(r); };
    h.hikvision_face_recognition = [hikvision](const WebRequest& r) { return hikvision->AccessEvent(r); };
    h.hikvision_license_plate_recognition = [hikvision](const WebRequest& r) {
      return hikvision->LicensePlateRecognition(r);
    };
    h.dahua_face_recognition = [dahua](const WebRequest& r) { return dahua->FaceRecognitionEvent(r); };
    h.dahua_face_recognition_picture = [dahua](const WebRequest& r) { return dahua->FaceRecognitionImageEvent(r); };
    h.get_debug_logs = [debug](const WebRequest& r) { return debug->GetDebugLogs(r); };
    h.clear_debug_logs = [debug](const WebRequest& r) { return debug->ClearDebugLogs(r); };
    h.console_print = [debug](const WebRequest& r) { return debug->ConsolePrint(r); };
    AddManagementRoutes(h, std::make_shared<FakeAccessControlDeviceService>(),
                        std::make_shared<FakeAccessControlServerService>(),
                        std::make_shared<FakeIntegrationGatewayService>(), std::make_shared<FakePersonService>());
    return NewRouter(h);
  }();
  return routes;
}

std::string_view TakeLine(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto routes = Routes();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  WebRequest r;
  r.method = std::string(TakeLine(in));
  std::string_view target = TakeLine(in);
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  while (!in.empty()) {
    std::string_view line = TakeLine(in);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  r.body = std::string(in);
  r.remote_ip = "127.0.0.1";
  // Server-wide routes that would act on the process are left out: a self-update.
  if (r.path.starts_with("/api/system/")) return 0;
  RouteMatch m = routes->Find(r.method, r.path);
  if (m.kind != RouteMatch::kFound) return 0;
  r.params = std::move(m.params);
  WebResponse resp = m.route->handler(r);
  if (resp.status < 100 || resp.status > 599) __builtin_trap();
  return 0;
}
