#include "web/health.h"

#include <chrono>

#include "core/config_store.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "services/outbox_status.h"

namespace norvane::web {

struct HealthHandler::Impl {
  MqttLinkPtr link;
  HttpClient http;
  Impl(MqttLinkPtr l, Duration timeout) : link(std::move(l)), http(timeout) {}
};

HealthHandler::HealthHandler(MqttLinkPtr link, Duration core_timeout)
    : impl_(std::make_unique<Impl>(std::move(link), core_timeout)) {}
HealthHandler::~HealthHandler() = default;

namespace {

OrderedJson Component(const std::string& status, OrderedJson details = nullptr, const std::string& error = {},
                      int64_t latency_ms = 0) {
  OrderedJson c = OrderedJson::object();
  c["status"] = status;
  if (!details.is_null()) c["details"] = std::move(details);
  if (!error.empty()) c["error"] = error;
  if (latency_ms != 0) c["latencyMs"] = latency_ms;
  return c;
}

// The event outbox: what waits and what went wrong. Degraded while an entry has waited over
// a minute, while pictures cannot be stored, and while the broker leaves a publication
// unanswered past the ping time-out.
OrderedJson OutboxComponent(const OutboxStatus& s, bool& degraded) {
  OrderedJson d = OrderedJson::object();
  d["depth"] = s.depth;
  d["bytes"] = s.bytes;
  d["oldestAgeSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(s.oldest_age).count();
  d["lastDelivery"] = s.last_delivery ? s.last_delivery->ToRFC3339() : "";
  d["delivered"] = s.delivered;
  d["refused"] = s.refused;
  d["expired"] = s.expired;
  d["failed"] = s.failed;
  d["picturesFailing"] = s.pictures_failing;
  d["brokerSilent"] = s.broker_silent;
  std::string error;
  if (s.oldest_age > std::chrono::minutes(1)) error = "events have waited for delivery over a minute";
  else if (s.pictures_failing) error = "capture pictures cannot be stored";
  else if (s.broker_silent) error = "the broker has not acknowledged a publication within the ping time-out";
  if (!error.empty()) degraded = true;
  return Component(error.empty() ? "ok" : "degraded", std::move(d), error);
}

}  // namespace

OrderedJson HealthHandler::Report() const {
  AppConfig config;
  if (auto c = GetAppConfig()) config = std::move(*c);
  bool degraded = false;
  OrderedJson checks = OrderedJson::object();

  // Broker link.
  if (auto client = CurrentClient(impl_->link); !client) {
    checks["mqtt"] = Component("disabled");
  } else if (client->IsConnected()) {
    OrderedJson d = OrderedJson::object();
    d["broker"] = settings::MqttBrokerAddress();
    d["port"] = settings::MqttBrokerPortText();
    d["clientId"] = settings::MqttClientId();
    checks["mqtt"] = Component("connected", std::move(d));
  } else {
    checks["mqtt"] = Component("disconnected", nullptr, "MQTT client is disconnected from broker");
    degraded = true;
  }

  // Core API: its health address, else its base; any answer at all counts as reachable.
  {
    const std::string base = settings::CoreApiBaseUrl();
    auto start = std::chrono::steady_clock::now();
    auto resp = impl_->http.Get(base + "/api/v1/health");
    if (!resp) resp = impl_->http.Get(base);
    OrderedJson d = OrderedJson::object();
    d["baseUrl"] = base;
    if (!resp) {
      checks["coreApi"] = Component("disconnected", std::move(d), resp.error().message());
      degraded = true;
    } else {
      d["statusCode"] = resp->status;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      checks["coreApi"] = Component("connected", std::move(d), {}, ms.count());
    }
  }

  // Object storage settings, read from the settings as loaded at start.
  {
    std::string bucket = settings::S3BucketName(), key = settings::S3AccessKeyId();
    if (!bucket.empty() && !key.empty()) {
      OrderedJson d = OrderedJson::object();
      d["bucket"] = bucket;
      d["endpoint"] = settings::S3Endpoint();
      checks["storageS3"] = Component("configured", std::move(d));
    } else {
      checks["storageS3"] = Component("unconfigured", nullptr, "S3 Storage is not fully configured");
    }
  }

  // Configured devices (not contacted).
  {
    OrderedJson d = OrderedJson::object();
    d["totalCount"] = config.Devices.size();
    if (config.Devices.empty()) {
      checks["devices"] = Component("none", std::move(d));
    } else {
      OrderedJson list = OrderedJson::array();
      for (const auto& dev : config.Devices) {
        OrderedJson item = OrderedJson::object();
        item["id"] = dev.ID;
        item["model"] = dev.Model;
        item["ipAddress"] = dev.IPAddress;
        item["port"] = dev.Port;
        item["protocol"] = dev.Protocol;
        list.push_back(std::move(item));
      }
      d["list"] = std::move(list);
      checks["devices"] = Component("configured", std::move(d));
    }
  }

  if (auto outbox = CurrentOutboxStatus()) checks["outbox"] = OutboxComponent(*outbox, degraded);

  OrderedJson out = OrderedJson::object();
  out["status"] = degraded ? "degraded" : "healthy";
  out["mode"] = settings::CommunicationModeText();
  out["timestamp"] = Time::FromUnix(Time::Now().Unix(), 0, Time::Now().Offset()).ToRFC3339();
  out["gatewayId"] = config.GatewayID;
  if (!config.TenantID.empty()) out["tenantId"] = config.TenantID;
  out["checks"] = std::move(checks);
  return out;
}

WebResponse HealthHandler::CheckHealth(const WebRequest&) const { return WebResponse::Json(200, Report()); }

}  // namespace norvane::web
