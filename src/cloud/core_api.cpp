// HTTP calls to the core's public API and the envelope publications.

#include <fmt/format.h>

#include "cloud/access_control_device_adapter.h"
#include "cloud/access_control_server_adapter.h"
#include "cloud/envelope.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/signature.h"
#include "cloud/transaction_response_adapter.h"
#include "core/config_store.h"
#include "core/http_cancel.h"
#include "core/log.h"
#include "core/net.h"
#include "core/settings.h"
#include "core/text.h"

namespace norvane {

using namespace std::chrono_literals;

// An empty base_url falls back to the configured core API address; otherwise trailing slashes are
// trimmed, so appending a path that starts with "/" gives a single slash between them.
std::string CoreApiTarget::BaseUrl() const {
  return base_url.empty() ? settings::CoreApiBaseUrl() : TrimRight(base_url, "/");
}

// An empty secret_key falls back to the configured core API secret key. The result is what
// SendSigned receives as the signing key.
std::string CoreApiTarget::Key() const { return secret_key.empty() ? settings::CoreApiSecretKey() : secret_key; }

namespace coreapi {
// Callers run this first, before loading config or sending anything, so a stop already requested
// yields "context canceled" with no network traffic.
Result<void> CheckContext(const std::stop_token& ctx) {
  if (ctx.stop_requested()) return Fail("context canceled");
  return {};
}

// Reads the stored app config on every call, so each request uses the current tenant and gateway
// IDs rather than values captured at construction.
Result<AppConfig> LoadConfig() {
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  return cfg;
}

// Builds one request carrying the signature headers for tenant_id, item_id and key. The method
// comes from the call as given.
Result<HttpResponse> SendSigned(const HttpClient& http, const SignedCall& call) {
  HttpRequest req;
  req.method = call.method;
  req.url = call.url;
  req.same_origin_redirects = true;  // the signature headers must not reach another host
  SetPublicAPIAuthHeaders(req.headers, call.tenant_id, call.item_id, call.key);
  // A call with a body is sent as JSON with Content-Type only. A call without one gets only an
  // Accept header.
  if (call.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *call.body;
  } else {
    req.headers.emplace_back("Accept", "application/json");
  }
  return http.Do(req);
}
}  // namespace coreapi

namespace {

// A null client is replaced by a new one with `timeout`. An injected client is kept as is, so
// `timeout` does not apply to it.
std::shared_ptr<HttpClient> OrDefault(std::shared_ptr<HttpClient> http, Duration timeout) {
  return http ? std::move(http) : std::make_shared<HttpClient>(timeout);
}

// Used for both Content-Type and Accept on the unsigned activation request.
const std::string kJson = "application/json";

}  // namespace

// ---- AccessControlDeviceAdapter ----

CoreApiConnection::CoreApiConnection(MqttLinkPtr link, std::shared_ptr<HttpClient> http, Duration timeout,
                                     CoreApiTarget target)
    : link_(std::move(link)), http_(OrDefault(std::move(http), timeout)), target_(std::move(target)) {}

// Shares CoreApiConnection with the other adapters; this one supplies a 15 s default time-out.
AccessControlDeviceAdapter::AccessControlDeviceAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http,
                                                       CoreApiTarget target)
    : CoreApiConnection(std::move(link), std::move(http), 15s, std::move(target)) {}

namespace {
// The signed by-gateway list calls share everything but the path, the texts and the
// handling of a 404 answer.
template <class Response>
Result<decltype(Response::Data)> FetchGatewayList(const HttpClient& http, const CoreApiTarget& target,
                                                  std::stop_token ctx, std::string_view path, std::string_view what,
                                                  bool empty_on_status) {
  // Checks run in a fixed order: cancellation, then config, then tenant. A missing tenant fails
  // before any request is built.
  if (auto ok = coreapi::CheckContext(ctx); !ok) return Fail(ok.error());
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  if (cfg->TenantID.empty()) return Fail("tenant ID is empty");

  // Held until the function returns, so it spans the SendSigned call below.
  ScopedRequestCancel cancel(ctx);
  // For BaseUrl "B", the device path and GatewayID "gw", the URL is
  // "B/api/public/access-control-devices?gatewayId=gw". The gateway ID is also the signed item ID.
  auto resp = coreapi::SendSigned(http, {.url = fmt::format("{}{}?gatewayId={}", target.BaseUrl(), path, cfg->GatewayID),
                                         .tenant_id = cfg->TenantID,
                                         .item_id = cfg->GatewayID,
                                         .key = target.Key()});
  if (!resp) return Fail(Wrap(fmt::format("failed to execute get {} request", what), resp.error()));
  // A transport failure and a non-success status both return errors. The status error carries the
  // response body.
  if (!coreapi::IsSuccess(resp->status)) {
    // Only "none here" is an empty list; any other failure must not pass for one, or the
    // caller would replace the stored list with nothing.
    if (empty_on_status && resp->status == 404) return decltype(Response::Data){};
    return Fail(Errorf("core api returned status {}: {}", resp->status, resp->body));
  }
  // Only the Data member of the parsed envelope is returned; any other envelope fields are
  // dropped.
  auto parsed = Unmarshal<Response>(resp->body);
  if (!parsed) return Fail(Wrap(fmt::format("failed to parse {} response", what), parsed.error()));
  return std::move(parsed->Data);
}
}  // namespace

// Passes false, so a 404 here is an error, unlike the servers list below.
Result<std::vector<AccessControlDevice>> AccessControlDeviceAdapter::FetchDevicesHTTP(std::stop_token ctx) {
  return FetchGatewayList<CoreAPIDevicesResponse>(*http_, target_, ctx, "/api/public/access-control-devices",
                                                  "devices", false);
}

// Same signed by-gateway call as the device list, but with the servers path and response type.
Result<std::vector<AccessControlServer>> AccessControlDeviceAdapter::FetchServersHTTP(std::stop_token ctx) {
  return FetchGatewayList<CoreAPIServersResponse>(*http_, target_, ctx, "/api/public/access-control-servers",
                                                  "servers", true);
}

// Does not check for cancellation or an empty tenant. Once the config loads it always returns
// success, whatever Publish does.
Result<void> AccessControlDeviceAdapter::PublishDeviceStatus(const std::vector<DeviceStatusResult>& devices) {
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  // OrderedJson keeps insertion order, so "devices" is serialised before "gatewayId" inside the
  // envelope's data.
  OrderedJson data = OrderedJson::object();
  data["devices"] = ToJson(devices);
  data["gatewayId"] = cfg->GatewayID;
  OrderedJson envelope = BuildEnvelope({.tenant_id = cfg->TenantID, .gateway_id = cfg->GatewayID, .data = data});
  util::Publish(CurrentClient(link_), "core/gateway/device-status/" + cfg->GatewayID, envelope);
  return {};
}

// ---- AccessControlServerAdapter ----

AccessControlServerAdapter::AccessControlServerAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http,
                                                       CoreApiTarget target)
    : CoreApiConnection(std::move(link), std::move(http), 15s, std::move(target)) {}

// Asks by tenantId instead of gatewayId, with a plain Get: no signature headers and no
// ScopedRequestCancel. Cancellation is checked only before the request.
Result<std::vector<AccessControlServer>> AccessControlServerAdapter::FetchServersHTTP(std::stop_token ctx) {
  if (auto ok = coreapi::CheckContext(ctx); !ok) return Fail(ok.error());
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  if (cfg->TenantID.empty()) return Fail("tenant ID is empty");

  auto resp = http_->Get(fmt::format("{}/api/public/access-control-servers?tenantId={}", target_.BaseUrl(),
                                     cfg->TenantID));
  if (!resp) return Fail(Wrap("failed to execute http request", resp.error()));
  // Any status other than exactly 200 fails here, including 201 and 204. The signed calls instead
  // go through IsSuccess.
  if (resp->status != 200) return Fail(Errorf("unexpected status code {}: {}", resp->status, resp->body));
  auto parsed = Unmarshal<CoreAPIServersResponse>(resp->body);
  if (!parsed) return Fail(Wrap("failed to decode response", parsed.error()));
  return std::move(parsed->Data);
}

// ---- IntegrationGatewayAdapter ----

IntegrationGatewayAdapter::IntegrationGatewayAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http,
                                                     CoreApiTarget target)
    : CoreApiConnection(std::move(link), std::move(http), 15s, std::move(target)) {}

// Reads no stored config and sends no signature headers. The only credentials are whatever
// `request` itself carries.
Result<GatewayActivationData> IntegrationGatewayAdapter::ActivateGateway(std::stop_token ctx,
                                                                         const std::string& base_url,
                                                                         const ActivateGatewayRequest& request) {
  if (auto ok = coreapi::CheckContext(ctx); !ok) return Fail(ok.error());
  // A base_url of "X/" becomes "X". An empty one uses the target's base URL.
  std::string base = base_url.empty() ? target_.BaseUrl() : TrimRight(base_url, "/");
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/public/integration-gateways/activate";
  req.headers = {{"Content-Type", kJson}, {"Accept", kJson}};
  req.body = Marshal(request);
  ScopedRequestCancel cancel(ctx);
  auto resp = http_->Do(req);
  if (!resp) return Fail(Wrap("failed to execute activation request", resp.error()));
  if (!coreapi::IsSuccess(resp->status))
    return Fail(Errorf("activation failed with status {}: {}", resp->status, resp->body));
  auto parsed = Unmarshal<ActivateGatewayResponse>(resp->body);
  // The parse error text includes the raw body, so a malformed answer shows up in full in the
  // error.
  if (!parsed) {
    return Fail(WrapText(parsed.error(), "failed to parse activation response: {} (raw: {})",
                         parsed.error().message(), resp->body));
  }
  // A success status with Success false in the body still fails, with the core's Message.
  if (!parsed->Success) return Fail(Errorf("activation returned unsuccessful: {}", parsed->Message));
  return std::move(parsed->Data);
}

// Needs both tenant and gateway IDs. There is no ScopedRequestCancel here, so a stop requested
// after the start check does not affect the POST.
Result<void> IntegrationGatewayAdapter::SendHeartbeatHTTP(std::stop_token ctx, const HeartbeatRequest& heartbeat) {
  if (auto ok = coreapi::CheckContext(ctx); !ok) return Fail(ok.error());
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  if (cfg->TenantID.empty() || cfg->GatewayID.empty())
    return Fail("gateway is not paired (missing tenantId or gatewayId)");
  auto resp = coreapi::SendSigned(*http_, {.method = "POST",
                                           .url = target_.BaseUrl() + "/api/public/integration-gateways/keep-alive",
                                           .tenant_id = cfg->TenantID,
                                           .item_id = cfg->GatewayID,
                                           .key = target_.Key(),
                                           .body = Marshal(heartbeat)});
  // A transport failure is logged and returned. A non-success status is returned without logging
  // and without the response body.
  if (!resp) {
    Logf("[HEARTBEAT-HTTP] Failed to send heartbeat: {}", resp.error());
    return Fail(resp.error());
  }
  if (!coreapi::IsSuccess(resp->status)) return Fail(Errorf("heartbeat returned status: {}", resp->status));
  return {};
}

// An unpaired config (either ID empty) returns success without contacting the core. The body "{}"
// makes SendSigned send it as JSON.
Result<void> IntegrationGatewayAdapter::UnpairGatewayHTTP(std::stop_token ctx) {
  if (auto ok = coreapi::CheckContext(ctx); !ok) return Fail(ok.error());
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  if (cfg->TenantID.empty() || cfg->GatewayID.empty()) return {};
  ScopedRequestCancel cancel(ctx);
  auto resp = coreapi::SendSigned(*http_, {.method = "POST",
                                           .url = target_.BaseUrl() + "/api/public/integration-gateways/unpair",
                                           .tenant_id = cfg->TenantID,
                                           .item_id = cfg->GatewayID,
                                           .key = target_.Key(),
                                           .body = "{}"});
  // Only a transport failure is an error. A non-success status from the core is logged as a
  // warning, and the call still returns success.
  if (!resp) {
    Logf("[UNPAIR-HTTP] Warning: Failed to notify core of unpair: {}", resp.error());
    return Fail(resp.error());
  }
  if (!coreapi::IsSuccess(resp->status))
    Logf("[UNPAIR-HTTP] Warning: Core returned status {} on unpair", resp->status);
  return {};
}

// Requires a tenant ID but not a gateway ID. The envelope is published on the fixed topic
// "core/gateway/keep-alive".
Result<void> IntegrationGatewayAdapter::PublishKeepAlive(const KeepAliveSchema& keep_alive) {
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  if (cfg->TenantID.empty()) return Fail("tenant ID is empty");
  util::Publish(CurrentClient(link_), "core/gateway/keep-alive",
                BuildEnvelope({.tenant_id = cfg->TenantID, .gateway_id = cfg->GatewayID, .data = ToJson(keep_alive)}));
  return {};
}

// The envelope's tenant comes from the argument, not the config, so it can differ from the stored
// tenant. The config is read only for the gateway ID, and neither ID is checked for emptiness.
Result<void> IntegrationGatewayAdapter::PublishIntegrationGatewayDiscoverable(const Uuid& tenant_id,
                                                                              const IntegrationGatewayStatus& status) {
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  util::Publish(CurrentClient(link_), "core/gateway/visible",
                BuildEnvelope({.tenant_id = tenant_id.ToString(), .gateway_id = cfg->GatewayID,
                               .data = ToJson(status)}));
  return {};
}

// ---- IntegrationResponseAdapter ----

IntegrationResponseAdapter::IntegrationResponseAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http,
                                                       CoreApiTarget target)
    : CoreApiConnection(std::move(link), std::move(http), 10s, std::move(target)) {}

Result<void> IntegrationResponseAdapter::PublishProcessResult(const std::string& transaction_id,
                                                              const std::optional<std::string>& session_id,
                                                              const std::vector<ProcessResultItem>& results) {
  // An empty results list publishes nothing and returns success, without even reading the config.
  if (results.empty()) return {};
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  ProcessResultData data{session_id, results};
  OrderedJson envelope = BuildEnvelope({.transaction_id = transaction_id,
                                        .tenant_id = cfg->TenantID,
                                        .gateway_id = cfg->GatewayID,
                                        .data = ToJson(data)});
  // With no current MQTT client, the same envelope goes to the core by signed HTTP instead. With a
  // client, the publish is not checked and success is returned.
  auto client = CurrentClient(link_);
  if (!client) return sendProcessResultHTTP(*cfg, envelope);
  util::Publish(client, "core/process/result", envelope);
  return {};
}

// Serialising the envelope can throw; the exception is turned into a wrapped error instead of
// propagating to the caller.
Result<void> IntegrationResponseAdapter::sendProcessResultHTTP(const AppConfig& config, const OrderedJson& envelope) {
  std::string body;
  try {
    body = DumpJson(envelope);
  } catch (const std::exception& e) {
    return Fail(Wrap("failed to marshal process result", Error(e.what())));
  }
  auto resp = coreapi::SendSigned(*http_, {.method = "POST",
                                           .url = target_.BaseUrl() + "/api/public/process-person-sync-result",
                                           .tenant_id = config.TenantID,
                                           .item_id = config.GatewayID,
                                           .key = target_.Key(),
                                           .body = std::move(body)});
  if (!resp) {
    Logf("[HTTP-PROCESS-RESULT] Failed to send process result to Core: {}", resp.error());
    return Fail(resp.error());
  }
  // A non-2xx answer is both logged and returned as an error, unlike unpair, which only logs it.
  if (!coreapi::IsSuccess(resp->status)) {
    Logf("[HTTP-PROCESS-RESULT] Core API returned non-2xx status: {}", resp->status);
    return Fail(Errorf("core API returned status: {}", resp->status));
  }
  LogLine("[HTTP-PROCESS-RESULT] Successfully sent process result chunk via HTTP");
  return {};
}

// ---- TransactionResponseAdapter ----

namespace {
// Why the broker would take a publication on `topic` as a protocol violation and drop the
// connection (and with it every later attempt), or empty text when it would not: wildcards,
// NUL, control characters, Unicode non-characters, malformed UTF-8, or more than 65535 bytes.
// The topic comes from the command, so anyone who can publish a command could otherwise cut
// the gateway off.
std::string UnpublishableTopicReason(std::string_view topic) {
  // 65535 is the largest length an MQTT UTF-8 string's two-byte prefix can state.
  if (topic.size() > 65535) return "longer than 65535 bytes";
  for (size_t i = 0; i < topic.size();) {
    auto c = static_cast<unsigned char>(topic[i]);
    // Tested on the raw byte. This also covers multi-byte text, because continuation bytes are
    // always 0x80 or above and can never equal '+' or '#'.
    if (c == '+' || c == '#') return "contains a wildcard";
    if (c == 0) return "contains NUL";
    // Reads the sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
    // gives 3 and 11110xxx gives 4. A stray continuation byte or 0xF8 and above gives 0, and so
    // does a sequence cut off at the end.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > topic.size()) return "is not valid UTF-8";
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4. For C3
    // A9, cp starts as 0x03 and becomes 0x03<<6 | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      auto b = static_cast<unsigned char>(topic[i + k]);
      if ((b & 0xC0) != 0x80) return "is not valid UTF-8";
      cp = cp << 6 | (b & 0x3F);
    }
    // The minimum per length rejects overlong forms; for example C0 80 decodes to 0, which is
    // below 0x80. Code points above 0x10FFFF and the surrogates D800–DFFF are rejected too.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "is not valid UTF-8";
    // This covers the C0 controls, DEL and the C1 range 0x80–0x9F. NUL never reaches this line
    // because it was already rejected above.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "contains a control character";
    // Rejects FDD0–FDEF and the last two code points of every plane. For example, 0x1FFFF & 0xFFFE
    // == 0xFFFE.
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return "contains a Unicode non-character";
    i += n;
  }
  // Empty text means the topic passed every check above.
  return {};
}
}  // namespace

Result<void> TransactionResponseAdapter::PublishTransactionResponse(const std::string& response_topic,
                                                                    const std::string& transaction_id, bool success,
                                                                    const std::string& message,
                                                                    const OrderedJson& data) {
  // The topic is checked before the config is read. A rejected topic is logged and reported as
  // success, so nothing is published on it.
  if (auto reason = UnpublishableTopicReason(response_topic); !reason.empty()) {
    Logf("[PUBLISHER] ERROR: Response topic {} {}; answer to transaction {} not published", Quote(response_topic),
         reason, Quote(transaction_id));
    return {};
  }
  auto cfg = coreapi::LoadConfig();
  if (!cfg) return Fail(cfg.error());
  // The only envelope here that carries success and message alongside the transaction ID.
  util::Publish(CurrentClient(link_), response_topic,
                BuildEnvelope({.transaction_id = transaction_id,
                               .tenant_id = cfg->TenantID,
                               .gateway_id = cfg->GatewayID,
                               .success = success,
                               .message = message,
                               .data = data}));
  return {};
}

// ---- PersonAdapter ----

PersonAdapter::PersonAdapter(std::string base_url, std::string secret_key, std::shared_ptr<HttpClient> http)
    : base_url_(TrimRight(base_url, "/")), secret_key_(std::move(secret_key)), http_(OrDefault(std::move(http), 30s)) {}

// The base URL is chosen in order: an explicitly set core API base URL, then the destination host
// address, then the built-in default when that is empty.
std::shared_ptr<PersonAdapter> NewPersonAdapter() {
  std::string base = settings::CoreApiBaseUrlIsSet() ? settings::CoreApiBaseUrl() : settings::DestinationHostAddress();
  if (base.empty()) base = settings::kDefaultCoreApiBaseUrl;
  return std::make_shared<PersonAdapter>(base, settings::CoreApiSecretKey());
}

namespace {
// Fields are added in a fixed order and only when set: Page and Limit when positive, texts when
// non-empty, all only when true. Page 2, Limit 0 and PersonName "a" give page=2 and personName=a.
std::vector<std::pair<std::string, std::string>> PeopleQuery(const GetPeopleQueryParams& q) {
  std::vector<std::pair<std::string, std::string>> v;
  if (q.Page > 0) v.emplace_back("page", std::to_string(q.Page));
  if (q.Limit > 0) v.emplace_back("limit", std::to_string(q.Limit));
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) v.emplace_back(key, value);
  };
  text("personName", q.PersonName);
  text("personCode", q.PersonCode);
  text("personType", q.PersonType);
  text("personCategoryId", q.PersonCategoryID);
  text("status", q.Status);
  text("company", q.Company);
  text("department", q.Department);
  text("mobileNumber", q.MobileNumber);
  text("accessControlRuleId", q.AccessControlRuleID);
  text("include", q.Include);
  if (q.All) v.emplace_back("all", "true");
  return v;
}
}  // namespace

Result<CoreAPIPeopleResponse> PersonAdapter::FetchPeople(std::stop_token ctx, const std::string& tenant_id,
                                                         const GetPeopleQueryParams& query) {
  // The tenant comes from the argument, not the config, and is checked even before cancellation.
  if (tenant_id.empty()) return Fail("tenant ID cannot be empty");
  if (auto ok = coreapi::CheckContext(ctx); !ok) return Fail(ok.error());
  std::string item_id;
  // A config read failure is tolerated: item_id stays empty and the request is still signed and
  // sent.
  if (auto cfg = GetAppConfig()) item_id = cfg->GatewayID;

  std::string url = base_url_ + "/api/public/people";
  // Only the base URL and path are validated, before the query is added. A URL without a host
  // fails with the quoted URL in the message.
  auto parts = ParseUrl(url);
  if (!parts || parts->host.empty())
    return Fail(Wrap("invalid base url", Error(fmt::format("parse {}: invalid URL", Quote(url)))));
  std::string query_text = FormEncode(PeopleQuery(query));
  // No query parameters means no trailing "?".
  if (!query_text.empty()) url += "?" + query_text;

  // There is no ScopedRequestCancel here, so cancellation is only checked before the request.
  auto resp = coreapi::SendSigned(*http_, {.url = url, .tenant_id = tenant_id, .item_id = item_id, .key = secret_key_});
  if (!resp) return Fail(Wrap("failed to execute request to core api", resp.error()));
  if (!coreapi::IsSuccess(resp->status))
    return Fail(Errorf("core api returned status {}: {}", resp->status, resp->body));
  auto parsed = Unmarshal<CoreAPIPeopleResponse>(resp->body);
  if (!parsed) return Fail(Wrap("failed to unmarshal response", parsed.error()));
  // Returns the whole parsed response, including its paging data, which FetchAllPeople relies on.
  return parsed;
}

Result<std::vector<Person>> PersonAdapter::FetchAllPeople(std::stop_token ctx, const std::string& tenant_id,
                                                          const std::optional<GetPeopleQueryParams>& query) {
  // A Limit of zero or below becomes 100. Page is always reset to 1, whatever the caller passed.
  GetPeopleQueryParams q = query.value_or(GetPeopleQueryParams{});
  if (q.Limit <= 0) q.Limit = 100;
  q.Page = 1;
  std::vector<Person> all;
  for (;;) {
    auto page = FetchPeople(ctx, tenant_id, q);
    // A failure on any page discards everything gathered so far.
    if (!page) return Fail(page.error());
    bool empty = page->Data.empty();
    for (auto& p : page->Data) all.push_back(std::move(p));
    // Stops once the current page reaches TotalPage, or at the first empty page. With TotalPage 3,
    // pages 1 to 3 are fetched; with TotalPage 0, only page 1 is. The empty-page test ends the
    // loop even when TotalPage overstates the real count.
    if (q.Page >= page->Page.TotalPage || empty) break;
    ++q.Page;
  }
  return all;
}

}  // namespace norvane
