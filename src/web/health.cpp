#include "web/health.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/config_store.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "services/outbox_status.h"

namespace norvane::web {

namespace {

// The core probe, shared by every health request: one probe at a time on a thread of its
// own, its result reused while fresh, and no request waiting on it past a short bound, so
// parallel health calls against a silent core neither queue probes nor hold up the
// management lane.
struct CoreProbe {
  HttpClient http;
  Duration max_age, wait_bound;
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  uint64_t generation = 0;  // completed probes
  bool ok = false;
  OrderedJson component;
  std::chrono::steady_clock::time_point at;

  CoreProbe(Duration timeout, Duration age, Duration wait) : http(timeout), max_age(age), wait_bound(wait) {}
};

// Its health address, else its base; any answer at all counts as reachable.
std::pair<bool, OrderedJson> ProbeCoreApi(HttpClient& http);

}  // namespace

struct HealthHandler::Impl {
  MqttLinkPtr link;
  std::shared_ptr<CoreProbe> core;
  Impl(MqttLinkPtr l, Duration timeout, Duration max_age, Duration wait_bound)
      : link(std::move(l)), core(std::make_shared<CoreProbe>(timeout, max_age, wait_bound)) {}

  // The core API component (true when reachable): the last result while fresh, else a new
  // probe's, waited for at most the wait bound, else the last result however old.
  std::pair<bool, OrderedJson> CoreStatus() {
    auto probe = core;
    std::unique_lock lock(probe->mu);
    auto now = std::chrono::steady_clock::now();
    if (probe->generation > 0 && now - probe->at < probe->max_age) return {probe->ok, probe->component};
    uint64_t seen = probe->generation;
    if (!probe->running) {
      probe->running = true;
      std::thread([probe] {
        auto [ok, component] = ProbeCoreApi(probe->http);
        std::lock_guard lock(probe->mu);
        probe->ok = ok;
        probe->component = std::move(component);
        probe->at = std::chrono::steady_clock::now();
        ++probe->generation;
        probe->running = false;
        probe->cv.notify_all();
      }).detach();
    }
    probe->cv.wait_for(lock, probe->wait_bound, [&] { return probe->generation != seen; });
    if (probe->generation > 0) return {probe->ok, probe->component};
    OrderedJson d = OrderedJson::object();
    d["baseUrl"] = settings::CoreApiBaseUrl();
    OrderedJson c = OrderedJson::object();
    c["status"] = "disconnected";
    c["details"] = std::move(d);
    c["error"] = "no answer from the core API within " + FormatDuration(probe->wait_bound);
    return {false, c};
  }
};

HealthHandler::HealthHandler(MqttLinkPtr link, Duration core_timeout, Duration max_age, Duration wait_bound)
    : impl_(std::make_unique<Impl>(std::move(link), core_timeout, max_age, wait_bound)) {}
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

std::pair<bool, OrderedJson> ProbeCoreApi(HttpClient& http) {
  const std::string base = settings::CoreApiBaseUrl();
  auto start = std::chrono::steady_clock::now();
  auto resp = http.Get(base + "/api/v1/health");
  if (!resp) resp = http.Get(base);
  OrderedJson d = OrderedJson::object();
  d["baseUrl"] = base;
  if (!resp) return {false, Component("disconnected", std::move(d), resp.error().message())};
  d["statusCode"] = resp->status;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return {true, Component("connected", std::move(d), {}, ms.count())};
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

  {
    auto [reachable, component] = impl_->CoreStatus();
    checks["coreApi"] = std::move(component);
    if (!reachable) degraded = true;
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

WebResponse HealthHandler::CheckHealth(const WebRequest& r) const {
  OrderedJson report = Report();
  if (!r.anonymous) return WebResponse::Json(200, report);
  // Without the installer's session: how things stand, never whom or where (ids, tenant,
  // broker, client id, addresses).
  OrderedJson out = OrderedJson::object();
  out["status"] = report["status"];
  out["timestamp"] = report["timestamp"];
  OrderedJson checks = OrderedJson::object();
  for (const auto& [name, check] : report["checks"].items()) checks[name] = {{"status", check["status"]}};
  out["checks"] = std::move(checks);
  return WebResponse::Json(200, out);
}

}  // namespace norvane::web
