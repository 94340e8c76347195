// Serves the management pages on 127.0.0.1 for the browser smoke test: the real handlers,
// pages, login and capture console over recording fakes of the services with canned answers.
// Usage: page_host <port> <work dir>. Prints "READY" once listening; runs until killed.

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/config_store.h"
#include "support/fake_services.h"
#include "web/auth.h"
#include "web/debug_console.h"
#include "web/device_handler.h"
#include "web/http_server.h"
#include "web/status_handler.h"
#include "web/push_checks.h"

using namespace norvane;

namespace {
// The fakes' config.json effects, as the real services have them, so reloads show changes.
class HostDeviceService : public testing::FakeAccessControlDeviceService {
 public:
  Result<void> SyncDevicesFromCloud(std::stop_token ctx) override {
    if (auto r = FakeAccessControlDeviceService::SyncDevicesFromCloud(ctx); !r) return r;
    auto saved = UpdateAppConfig([](AppConfig& c) -> Result<void> {
      AccessControlDevice d;
      d.ID = "dev-" + std::to_string(c.Devices.size() + 1);
      d.Model = "UfaceX";
      d.IPAddress = "127.0.0.30";
      c.Devices.push_back(d);
      return {};
    });
    if (!saved) return Fail(saved.error());
    return {};
  }
};
class HostGatewayService : public testing::FakeIntegrationGatewayService {
 public:
  Result<GatewayActivationData> ActivateGateway(std::stop_token ctx, const std::string& core_base_url,
                                                const std::string& pairing_code,
                                                const std::string& gateway_name) override {
    auto got = FakeIntegrationGatewayService::ActivateGateway(ctx, core_base_url, pairing_code, gateway_name);
    if (!got) return got;
    auto saved = UpdateAppConfig([&](AppConfig& c) -> Result<void> {
      c.TenantID = got->TenantID;
      return {};
    });
    if (!saved) return Fail(saved.error());
    return got;
  }
  Result<void> UnpairGateway(std::stop_token ctx) override {
    if (auto r = FakeIntegrationGatewayService::UnpairGateway(ctx); !r) return r;
    auto saved = UpdateAppConfig([](AppConfig& c) -> Result<void> {
      c.TenantID.clear();
      c.Devices.clear();
      c.Servers.clear();
      return {};
    });
    if (!saved) return Fail(saved.error());
    return {};
  }
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[2]) != 0) {
    std::fprintf(stderr, "usage: page_host <port> <work dir>\n");
    return 2;
  }
  AppConfig c = configstore::DefaultAppConfig();
  c.GatewayID = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";
  c.GatewayName = "Lobby <b>gateway</b>";
  c.TenantID = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
  for (int i = 1; i <= 2; ++i) {
    AccessControlDevice d;
    d.ID = "dev-" + std::to_string(i);
    d.Model = i == 1 ? "SX-100" : "<img src=x onerror=window.x=1>";
    d.IPAddress = "127.0.0." + std::to_string(10 + i);
    d.Port = 8080 + i;
    d.Protocol = "http";
    d.Username = i == 1 ? "admin" : "";
    d.Password = "device-password";
    c.Devices.push_back(d);
  }
  AccessControlServer s;
  s.ID = "srv-1";
  s.Model = "B3R";
  s.IPAddress = "127.0.0.20";
  s.APIToken = "server-token-never-shown";
  c.Servers = {s};
  if (!SaveAppConfig(c)) return 1;

  auto devices = std::make_shared<HostDeviceService>();
  devices->test_report = {"dev-1", "SX-100", true,
                          {{"Login", "SUCCESS", "logged in", 12}, {"GetPersonList", "WARNING", "empty list", 8}}};
  devices->function_result.Success = true;
  devices->function_result.Function = "GetPersonList";
  devices->function_result.ItemCount = 3;
  devices->function_result.LatencyMs = 21;
  devices->function_result.RawResponse = R"({"persons":[{"name":"<b>A</b>"},{"name":"B"},{"name":"C"}]})";
  devices->ntp_report = {2, 2, 0, "10.10.10.2", {}};
  devices->raw = R"({"result":"ok"})";
  auto servers = std::make_shared<testing::FakeAccessControlServerService>();
  servers->test_report = {"srv-1", "B3R", false, {{"Login", "FAILED", "refused", 5}}};
  auto gateway = std::make_shared<HostGatewayService>();
  gateway->activation = {"5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6", "tenant-new", "Lobby", "secret"};
  auto people = std::make_shared<testing::FakePersonService>();

  web::RouteHandlers h;
  web::AddManagementRoutes(h, devices, servers, gateway, people);
  auto debug = std::make_shared<web::DebugHandler>(50);
  h.get_debug_logs = [debug](const web::WebRequest& r) { return debug->GetDebugLogs(r); };
  h.clear_debug_logs = [debug](const web::WebRequest& r) { return debug->ClearDebugLogs(r); };
  h.console_print = [debug](const web::WebRequest& r) { return debug->ConsolePrint(r); };
  // A terminal push that would be accepted, to see refusals from unknown addresses counted.
  h.shenxing_access_event = [](const web::WebRequest&) { return web::WebResponse::Message(200, "accepted"); };

  // The installer's login as the gateway has it: no account yet, so the setup code is
  // printed (the smoke test reads it from the output) and the page starts at setup.
  web::AuthOptions auth_options = web::AuthOptionsFromSettings();
  auth_options.account_file = "installer_account.json";
  auth_options.scrypt_n = 1u << 12;
  auto auth = web::InstallerAuth::Create(auth_options);
  web::AddAuthRoutes(h, auth);

  // The dashboard's live status over a model with one probe behind it.
  auto model = std::make_shared<StatusModel>();
  {
    std::vector<ProbeOutcome> probes;
    for (const auto& d : c.Devices) probes.push_back({d.ID, false, true});
    model->RecordLiveness(probes);
  }
  auto status = std::make_shared<web::StatusHandler>(model);
  h.get_status = [status](const web::WebRequest& r) { return status->GetStatus(r); };

  h.get_push_checks = [](const web::WebRequest&) { return web::GetPushChecks(nullptr); };

  web::HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = argv[1];
  o.access_log = false;
  o.auth = auth;
  auto server = web::HttpServer::Start(web::NewRouter(h), o);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
