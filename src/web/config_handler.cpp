// DeviceHandler's configuration side: the management and docs pages, config.json updates
// from the page, pairing by code, the docs data and the pages' own static files.

#include <arpa/inet.h>

#include <fmt/format.h>

#include "core/config_store.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "web/device_handler.h"
#include "web/web_assets.h"

namespace norvane::web {

namespace {

// The body of a config update from the page: Action picks which one of the other fields
// UpdateConfig reads, and JsonFields pairs each JSON key with the member it fills.
struct ConfigUpdateRequest {
  std::string DeviceName, GatewayID, IPAddress, SubnetMask, Gateway, Action;
  static auto JsonFields() {
    using T = ConfigUpdateRequest;
    return std::make_tuple(Key("deviceName", &T::DeviceName), Key("gatewayId", &T::GatewayID),
                           Key("ipAddress", &T::IPAddress), Key("subnetMask", &T::SubnetMask),
                           Key("gateway", &T::Gateway), Key("action", &T::Action));
  }
};

struct GatewayActivateRequest {
  std::string CoreURL, PairingCode, GatewayName;
  static auto JsonFields() {
    using T = GatewayActivateRequest;
    return std::make_tuple(Key("coreUrl", &T::CoreURL), Key("pairingCode", &T::PairingCode),
                           Key("gatewayName", &T::GatewayName));
  }
};

// The {"error", "message"} body every endpoint here answers with, error set first and message
// second.
WebResponse Answer(int status, bool error, std::string_view message) {
  OrderedJson j = OrderedJson::object();
  j["error"] = error;
  j["message"] = message;
  return WebResponse::Json(status, j);
}

// Pages may load only what the gateway itself serves, and no other site may frame them.
constexpr const char* kPageCsp = "default-src 'self'; frame-ancestors 'none'";

bool IsIpAddress(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// An activation error up to the first text that came from the remote side; of an error
// answer only the core's own "message" (a JSON text) is kept, cut short.
std::string ActivationFailureText(const std::string& error) {
  // The markers are tried in this order and the first one present decides. For "request failed
  // with status 400: {"message":"code expired"}" with no " (raw:", the text up to the colon is
  // kept and ": code expired" is added. A body that is not JSON, or has no string message, leaves
  // only the part before the colon. With no colon after "status ", the whole error comes back
  // unchanged.
  for (const char* cut : {" (raw:", "status ", ": {"}) {
    auto at = error.find(cut);
    if (at == std::string::npos) continue;
    if (std::string_view(cut) == "status ") {
      // "... with status 400: <body>" keeps the status.
      auto colon = error.find(':', at);
      if (colon == std::string::npos) return error;
      std::string text = error.substr(0, colon);
      auto body = ParseJson(std::string_view(error).substr(colon + 1));
      if (body && body->is_object() && body->contains("message") && (*body)["message"].is_string())
        text += ": " + (*body)["message"].get<std::string>().substr(0, 200);
      return text;
    }
    return error.substr(0, at);
  }
  return error;
}

// A rendering failure reaches only the log; the browser gets a fixed 500 text. Rendered pages
// carry the CSP and nosniff headers.
WebResponse Html(Result<std::string> page) {
  if (!page) {
    Logf("[WEB] Error rendering page: {}", page.error());
    return WebResponse::Text(500, "page not available");
  }
  WebResponse r{200, "text/html; charset=utf-8", std::move(*page), {}};
  r.headers.emplace_back("Content-Security-Policy", kPageCsp);
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// One field of config.json changed from the page: a fresh read, the change, one save.
WebResponse ChangeConfig(const std::function<void(AppConfig&)>& change, const char* save_log,
                         const char* save_failed, const char* success) {
  // An unreadable config.json answers 500 before any change is tried.
  if (!GetAppConfig()) return Answer(500, true, "Failed to read config file");
  // The change itself cannot fail inside the update, so only the save can. save_log has one {} for
  // the error and goes through fmt::runtime because it is not a compile-time format string.
  auto saved = UpdateAppConfig([&](AppConfig& c) -> Result<void> {
    change(c);
    return {};
  });
  if (!saved) {
    Logf(fmt::runtime(save_log), saved.error());
    return Answer(500, true, save_failed);
  }
  return Answer(200, false, success);
}

// The name falls back to "Norvane Gateway" when config.json has none or cannot be read; the other
// fields then stay empty.
struct IdentityView {
  std::string name = "Norvane Gateway", tenant, gateway_id, ip;
  std::vector<AccessControlDevice> devices;
  std::vector<AccessControlServer> servers;
};

IdentityView ReadIdentity() {
  IdentityView v;
  if (auto cfg = GetAppConfig()) {
    if (!cfg->GatewayName.empty()) v.name = cfg->GatewayName;
    v.tenant = cfg->TenantID;
    v.gateway_id = cfg->GatewayID;
    v.ip = cfg->IPAddress;
    v.devices = cfg->Devices;
    v.servers = cfg->Servers;
  }
  return v;
}

void AddPairing(Json& j, const IdentityView& v) {
  // Pairing is judged by the tenant alone: a non-empty TenantID means paired whatever the gateway
  // id. Empty ids are shown as "-".
  bool paired = !v.tenant.empty();
  j["PairingStatus"] = paired ? "paired" : "not pairing";
  j["Paired"] = paired;
  j["StatusColor"] = paired ? "text-emerald-500 bg-emerald-50" : "text-red-500 bg-red-50";
  j["TenantID"] = v.tenant.empty() ? "-" : v.tenant;
  j["DeviceID"] = v.gateway_id.empty() ? "-" : v.gateway_id;
}

}  // namespace

// Builds the management page's data from config.json and settings. Device rows pass their fields
// through as stored. Server rows also get display fields.
Json DeviceHandler::ConfigPageData() {
  IdentityView v = ReadIdentity();
  Json j = Json::object();
  j["DeviceName"] = v.name;
  AddPairing(j, v);
  j["IPAddress"] = v.ip;
  Json devices = Json::array();
  for (const auto& d : v.devices)
    devices.push_back({{"id", d.ID}, {"ipAddress", d.IPAddress}, {"port", d.Port}, {"protocol", d.Protocol},
                       {"model", d.Model}, {"username", d.Username}, {"firmwareVersion", d.FirmwareVersion},
                       {"macAddress", d.MACAddress}, {"serialNumber", d.SerialNumber},
                       {"usernameShown", d.Username.empty() ? "-" : d.Username}});
  // The token itself never reaches the page: only whether there is one.
  Json servers = Json::array();
  // Server display fallbacks: an empty protocol shows as HTTP and port 0 as "-". usernameShown
  // prefers the username, else "Token" when only an API token is set, else "-".
  for (const auto& s : v.servers)
    servers.push_back({{"id", s.ID}, {"name", s.Name}, {"ipAddress", s.IPAddress}, {"port", s.Port},
                       {"protocol", s.Protocol.empty() ? "HTTP" : s.Protocol}, {"model", s.Model},
                       {"username", s.Username}, {"hasApiToken", !s.APIToken.empty()},
                       {"macAddress", s.MACAddress}, {"serialNumber", s.SerialNumber}, {"status", s.Status},
                       {"nameShown", s.Name.empty() ? "-" : s.Name},
                       {"portShown", s.Port == 0 ? "-" : std::to_string(s.Port)},
                       {"usernameShown", !s.Username.empty() ? s.Username : !s.APIToken.empty() ? "Token" : "-"}});
  // Counts and flags are taken before the arrays are moved into j, since a moved-from array can no
  // longer be relied on.
  j["DeviceCount"] = devices.size();
  j["ServerCount"] = servers.size();
  j["HasDevices"] = !devices.empty();
  j["HasServers"] = !servers.empty();
  j["Devices"] = std::move(devices);
  j["Servers"] = std::move(servers);
  std::string mode = settings::CommunicationModeText();
  j["CommMode"] = mode;
  // Only the exact text "MQTT" sets IsMQTT.
  j["IsMQTT"] = mode == "MQTT";
  // The core URL is redacted before it reaches the page, and the signing key is reported only as
  // whether it is still the default.
  j["CoreAPIURL"] = RedactUrl(settings::CoreApiBaseUrl());
  j["DefaultSigningKey"] = settings::CoreApiSecretKeyIsDefault();
  return j;
}

WebResponse DeviceHandler::ServeConfigPage(const WebRequest& r) const {
  Json data = ConfigPageData();
  // Where the capture console listens, as devices would reach it: the recorded gateway
  // address, else the address the installer's browser used, with the real port.
  std::string base = GatewayPushBaseAddress();
  bool recorded = false;
  // An IPAddress of only whitespace counts as not recorded. Then a non-empty Host header replaces
  // the base. With neither, GatewayPushBaseAddress stays.
  if (auto cfg = GetAppConfig()) recorded = !Trim(cfg->IPAddress).empty();
  if (!recorded && !r.Header("Host").empty()) base = "http://" + r.Header("Host");
  data["CaptureUrl"] = base + "/api/debug/inspect";
  return Html(RenderPage("config.html", data));
}

WebResponse DeviceHandler::ServeDocsPage(const WebRequest&) const {
  // The docs page needs only the pairing fields.
  Json j = Json::object();
  AddPairing(j, ReadIdentity());
  return Html(RenderPage("docs.html", j));
}

WebResponse DeviceHandler::ServeDocsDataJSON(const WebRequest&) const {
  // doc_data_ is sent as is; when empty the answer is a 500.
  if (doc_data_.empty()) return Answer(500, true, "Doc data not available");
  return WebResponse{200, "application/json; charset=utf-8", doc_data_, {}};
}

WebResponse DeviceHandler::ServeStatic(const WebRequest& r) const {
  std::string path = r.Param("path");
  // Only the embedded files of static/; nothing here touches the disk.
  auto file = path.find("..") == std::string::npos ? EmbeddedWebFile("static" + path) : std::nullopt;
  // The lookup name is "static" followed by the path as given, e.g. "/app.css" becomes
  // "static/app.css". Any ".." skips the lookup. A path under two characters gets 404 even if a
  // file was found.
  if (!file || path.size() < 2) return WebResponse::Text(404, "404 page not found");
  // The type comes from the suffix; anything other than .css, .js or .svg is sent as
  // application/octet-stream.
  std::string type = "application/octet-stream";
  if (path.ends_with(".css")) type = "text/css; charset=utf-8";
  else if (path.ends_with(".js")) type = "text/javascript; charset=utf-8";
  else if (path.ends_with(".svg")) type = "image/svg+xml";
  WebResponse resp{200, type, std::string(*file), {}};
  resp.headers.emplace_back("Cache-Control", "no-cache");
  resp.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return resp;
}

WebResponse DeviceHandler::UpdateConfig(const WebRequest& r) const {
  // A body that does not unmarshal answers 400 before any action is looked at. An unknown action
  // falls through to the last 400.
  auto req = Unmarshal<ConfigUpdateRequest>(r.body);
  if (!req) return Answer(400, true, "Invalid request format");
  const std::string& action = req->Action;
  if (action == "name") {
    if (req->DeviceName.empty()) return Answer(400, true, "Device name cannot be empty");
    return ChangeConfig([&](AppConfig& c) { c.GatewayName = req->DeviceName; }, "Error writing config.json: {}",
                        "Failed to update device name", "Device name updated successfully");
  }
  if (action == "gatewayId") {
    // Emptiness is checked first, then the shared identifier validator, whose own message goes
    // back to the page.
    if (req->GatewayID.empty()) return Answer(400, true, "Gateway ID cannot be empty");
    // The id becomes an MQTT subscription at every start; a malformed one must never be stored.
    if (auto ok = ValidateExternalIdentifier("gateway ID", req->GatewayID); !ok)
      return Answer(400, true, ok.error().message());
    return ChangeConfig([&](AppConfig& c) { c.GatewayID = req->GatewayID; }, "Error writing config.json: {}",
                        "Failed to update Gateway ID", "Gateway ID updated successfully");
  }
  if (action == "unpair") {
    // Without the gateway service, unpair fails with the same generic 500 as a failed call. The
    // real error only reaches the log.
    if (!gateway_) return Answer(500, true, "Failed to unpair gateway");
    if (auto ok = gateway_->UnpairGateway(r.context); !ok) {
      Logf("Error during unpair: {}", ok.error());
      return Answer(500, true, "Failed to unpair gateway");
    }
    return Answer(200, false, "Gateway unpaired successfully");
  }
  if (action == "ip") {
    if (req->IPAddress.empty()) return Answer(400, true, "IP address cannot be empty");
    // Terminals are told to push events to this address: an address and nothing else.
    if (!IsIpAddress(req->IPAddress)) return Answer(400, true, "IP address must be an IPv4 or IPv6 address");
    return ChangeConfig([&](AppConfig& c) { c.IPAddress = req->IPAddress; }, "Error writing config.json for IP: {}",
                        "Failed to update IP address in config",
                        "Gateway IP address updated in config.json successfully.");
  }
  if (action == "reset") {
    // The unpair result is discarded, so reset goes on when unpairing fails or there is no
    // service. Only TenantID and Devices are cleared; name, GatewayID, IPAddress and Servers stay.
    if (gateway_) (void)gateway_->UnpairGateway(r.context);
    return ChangeConfig(
        [](AppConfig& c) {
          c.TenantID.clear();
          c.Devices.clear();
        },
        "Error writing config.json during reset: {}", "Failed to reset configuration",
        "Configuration reset successfully. Gateway is now unpaired.");
  }
  return Answer(400, true, "Invalid action");
}

WebResponse DeviceHandler::ActivateGateway(const WebRequest& r) {
  auto req = Unmarshal<GatewayActivateRequest>(r.body);
  if (!req) return Answer(400, true, "Invalid request body");
  // Checks run in order: a readable body, a pairing code, the service, then the core address.
  if (req->PairingCode.empty()) return Answer(400, true, "Pairing code (6 digits) is required");
  if (!gateway_) return Answer(400, true, "IntegrationGatewayService is not initialized");
  // Pairing hands the gateway's identity to the core it talks to: only the configured one.
  if (!req->CoreURL.empty() && TrimRight(req->CoreURL, "/") != settings::CoreApiBaseUrl())
    return Answer(400, true, "coreUrl does not match the configured core address (CORE_API_BASE_URL)");
  auto identity = gateway_->ActivateGateway(r.context, "", req->PairingCode, req->GatewayName);
  if (!identity) {
    // The core's own answer stays in the log, out of the page.
    Logf("[ACTIVATION] Pairing failed: {}", identity.error());
    // The page gets the error cut by ActivationFailureText; the full error is in the log line
    // above.
    return Answer(400, true, ActivationFailureText(identity.error().message()));
  }
  if (devices_) {
    // The first device pull runs on the background queue, so the answer does not wait for it. Its
    // stop_token never asks to stop, and a failure is only logged.
    background_->Post([devices = devices_] {
      if (auto ok = devices->SyncDevicesFromCloud(std::stop_token{}); !ok)
        Logf("[ACTIVATION] Warning: Initial device pull after pairing failed: {}", ok.error());
    });
  }
  // The secret key received from the core stays out of the answer.
  OrderedJson j = OrderedJson::object();
  j["error"] = false;
  j["message"] = "Gateway activated and paired successfully!";
  // Only the id, the tenant and the name are returned.
  j["data"] = {{"gatewayId", identity->GatewayID}, {"tenantId", identity->TenantID}, {"name", identity->Name}};
  return WebResponse::Json(200, j);
}

}  // namespace norvane::web
