/*
 * Turns a StatusSnapshot plus the configuration into two outputs: a nested JSON document for the
 * dashboard and a text exposition for a metrics scraper. Both walk the same rows, built by
 * ConfiguredRows in configuration order. Each row is paired with its snapshot entry through a
 * PeerIndex keyed by kind and id. Rows and the index hold pointers and views into the config and
 * snapshot, so both must outlive every use within one call. StatusHandler takes a fresh snapshot
 * on each request and falls back to a default configuration when none is available.
 */
#include "web/status_handler.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "core/settings.h"
#include "core/text.h"
#include "core/time.h"

namespace norvane::web {

namespace {

// Converts milliseconds since the Unix epoch to an RFC 3339 string. Zero or negative input, which
// marks a time never set, gives JSON null instead. For 1500 ms, s is 1 and the nanosecond part is
// (1500 - 1000) * 1000000 = 500000000.
Json TimeOrNull(int64_t ms) {
  if (ms <= 0) return nullptr;
  int64_t s = ms / 1000;
  return Time::FromUnix(s, static_cast<int32_t>((ms - s * 1000) * 1000000)).ToRFC3339();
}

// Any value other than the two named ones is reported as "unknown".
const char* ReachText(Reach r) { return r == Reach::kReachable ? "reachable" : r == Reach::kUnreachable ? "unreachable" : "unknown"; }

// Points into the AppConfig it was built from, so it is valid only while that configuration lives.
// The server flag chooses the kind label and which JSON array the row goes to.
struct Row {
  const std::string* id;
  const std::string* name;
  const std::string* model;
  const std::string* ip;
  bool server;
};

// Devices come first, then servers, each in configuration order. A repeated id within one kind
// keeps only its first entry, but a device and a server may share an id.
std::vector<Row> ConfiguredRows(const AppConfig& config) {
  std::vector<Row> rows;
  rows.reserve(config.Devices.size() + config.Servers.size());
  // The sets hold views of the config's id strings, which outlive these sets.
  std::unordered_set<std::string_view> seen_devices, seen_servers;
  for (const auto& d : config.Devices)
    if (seen_devices.insert(d.ID).second) rows.push_back({&d.ID, &d.Name, &d.Model, &d.IPAddress, false});
  for (const auto& s : config.Servers)
    if (seen_servers.insert(s.ID).second) rows.push_back({&s.ID, &s.Name, &s.Model, &s.IPAddress, true});
  return rows;
}

// Snapshot entries by kind and id.
struct PeerIndex {
  // The keys view the snapshot's id strings, so the index must not outlive the snapshot.
  std::unordered_map<std::string_view, const PeerStatus*> devices, servers;
  explicit PeerIndex(const StatusSnapshot& s) {
    // The assignment overwrites, so a repeated id of one kind keeps its last snapshot entry.
    for (const auto& p : s.peers) (p.server ? servers : devices)[p.id] = &p;
  }
  // Returns null when the configured row has no snapshot entry yet.
  const PeerStatus* Find(const Row& r) const {
    const auto& map = r.server ? servers : devices;
    auto it = map.find(*r.id);
    return it == map.end() ? nullptr : it->second;
  }
};

// A configured peer missing from the snapshot still gets a full object, built from a default
// PeerStatus, so the dashboard lists every configured row.
OrderedJson PeerJson(const Row& row, const PeerStatus* p) {
  // Static, so one default instance serves every call.
  static const PeerStatus kNone;
  if (!p) p = &kNone;
  OrderedJson j = OrderedJson::object();
  j["id"] = *row.id;
  j["name"] = *row.name;
  j["model"] = *row.model;
  j["ipAddress"] = *row.ip;
  j["state"] = ReachText(p->reach);
  j["since"] = TimeOrNull(p->since_ms);
  j["lastProbe"] = TimeOrNull(p->last_probe_ms);
  // lastEvent and pushCheck are null rather than objects when their time was never set (zero or
  // less).
  if (p->last_event_ms > 0) {
    OrderedJson e = OrderedJson::object();
    e["time"] = TimeOrNull(p->last_event_ms);
    e["result"] = p->last_event_result;
    j["lastEvent"] = std::move(e);
  } else {
    j["lastEvent"] = nullptr;
  }
  j["eventsLastHour"] = p->events_last_hour;
  j["eventsTotal"] = p->events_total;
  if (p->push_check_ms > 0) {
    OrderedJson c = OrderedJson::object();
    c["time"] = TimeOrNull(p->push_check_ms);
    c["ok"] = p->push_ok;
    c["text"] = p->push_text;
    j["pushCheck"] = std::move(c);
  } else {
    j["pushCheck"] = nullptr;
  }
  OrderedJson sync = OrderedJson::object();
  sync["success"] = p->sync_success;
  sync["failure"] = p->sync_failure;
  sync["lastTime"] = TimeOrNull(p->last_sync_ms);
  j["personSync"] = std::move(sync);
  return j;
}

// Label values: backslash, double quote and line feed escaped.
void AppendLabelValue(fmt::memory_buffer& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out.append(std::string_view("\\\\"));
    else if (c == '"') out.append(std::string_view("\\\""));
    else if (c == '\n') out.append(std::string_view("\\n"));
    else out.push_back(c);
  }
}

// Collects the text exposition in one buffer. Each Family call writes the HELP and TYPE lines,
// which must come before that metric's samples.
class Exposition {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  template <class V>
  void Sample(std::string_view name, V value) {
    fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
  }
  // One sample labelled with a peer (and an optional extra label).
  template <class V>
  void PeerSample(std::string_view name, const Row& row, V value, std::string_view extra = {}) {
    out_.append(name);
    out_.append(std::string_view("{id=\""));
    AppendLabelValue(out_, *row.id);
    out_.append(std::string_view(row.server ? "\",kind=\"server\"" : "\",kind=\"device\""));
    if (!extra.empty()) {
      out_.push_back(',');
      out_.append(extra);
    }
    // The doubled brace is fmt's escape for one literal closing brace.
    fmt::format_to(std::back_inserter(out_), "}} {}\n", value);
  }
  std::string Text() const { return fmt::to_string(out_); }

 private:
  fmt::memory_buffer out_;
};

// Converts milliseconds to fractional seconds, the unit used by the timestamp gauges; for example,
// 1500 becomes 1.5.
double Seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

// Case and surrounding spaces are ignored, so " OFF " disables metrics; any value other than the
// four words keeps them on.
bool MetricsEnabled() {
  std::string v = ToLower(Trim(settings::Get("METRICS_ENABLED")));
  return !(v == "false" || v == "0" || v == "off" || v == "no");
}

OrderedJson StatusJson(const StatusSnapshot& s, const AppConfig& config) {
  OrderedJson out = OrderedJson::object();
  out["generatedAt"] = TimeOrNull(s.taken_ms);

  OrderedJson gw = OrderedJson::object();
  gw["name"] = config.GatewayName;
  gw["gatewayId"] = config.GatewayID;
  gw["mode"] = settings::CommunicationModeText();
  OrderedJson mqtt = OrderedJson::object();
  // An empty state string is reported as "unknown".
  mqtt["state"] = s.mqtt_state.empty() ? "unknown" : s.mqtt_state;
  mqtt["since"] = TimeOrNull(s.mqtt_since_ms);
  gw["mqtt"] = std::move(mqtt);
  out["gateway"] = std::move(gw);

  OrderedJson ob = OrderedJson::object();
  ob["source"] = s.outbox.source;
  ob["depth"] = s.outbox.depth;
  ob["bytes"] = s.outbox.bytes;
  // The age is 0 when the outbox is empty, and it is clamped at zero if the oldest time is later
  // than the snapshot time. For example, taken 10000 ms and oldest 7500 ms give 2.5.
  ob["oldestAgeSeconds"] =
      s.outbox.oldest_ms > 0 && s.outbox.depth > 0 ? std::max<int64_t>(0, s.taken_ms - s.outbox.oldest_ms) / 1000.0 : 0.0;
  ob["lastDelivery"] = TimeOrNull(s.outbox.last_delivery_ms);
  ob["delivered"] = s.outbox.delivered;
  ob["refused"] = s.outbox.refused;
  ob["expired"] = s.outbox.expired;
  ob["failed"] = s.outbox.failed;
  out["outbox"] = std::move(ob);

  OrderedJson ev = OrderedJson::object();
  ev["firstMinute"] = TimeOrNull(s.first_minute_ms);
  // Builds four parallel arrays, one element per entry of s.minutes in order; firstMinute gives
  // the time of the first entry.
  OrderedJson rec = OrderedJson::array(), fwd = OrderedJson::array(), ref = OrderedJson::array(),
              fail = OrderedJson::array();
  for (const auto& m : s.minutes) {
    rec.push_back(m.received);
    fwd.push_back(m.forwarded);
    ref.push_back(m.refused);
    fail.push_back(m.failed);
  }
  ev["received"] = std::move(rec);
  ev["forwarded"] = std::move(fwd);
  ev["refused"] = std::move(ref);
  ev["failed"] = std::move(fail);
  OrderedJson totals = OrderedJson::object();
  totals["received"] = s.received_total;
  totals["forwarded"] = s.forwarded_total;
  totals["refused"] = s.refused_total;
  totals["failed"] = s.failed_total;
  ev["totals"] = std::move(totals);
  out["events"] = std::move(ev);

  PeerIndex index(s);
  OrderedJson devices = OrderedJson::array(), servers = OrderedJson::array();
  // Only configured rows appear; snapshot peers that are not in the configuration are left out.
  for (const auto& row : ConfiguredRows(config)) (row.server ? servers : devices).push_back(PeerJson(row, index.Find(row)));
  out["devices"] = std::move(devices);
  out["servers"] = std::move(servers);

  OrderedJson errors = OrderedJson::array();
  for (const auto& e : s.errors) {
    OrderedJson j = OrderedJson::object();
    j["time"] = TimeOrNull(e.time_ms);
    j["area"] = e.area;
    j["text"] = e.text;
    j["repeats"] = e.repeats;
    errors.push_back(std::move(j));
  }
  out["errors"] = std::move(errors);
  out["errorsTotal"] = s.errors_total;
  return out;
}

// Writes the global counters and gauges first, then the per-peer families. A timestamp gauge that
// was never set is left out entirely, and the status model size appears only when the caller
// passes a non-zero value.
std::string RenderMetrics(const StatusSnapshot& s, const AppConfig& config, size_t model_bytes) {
  Exposition m;
  m.Family("norvane_events_received_total", "counter", "Access and licence-plate events received from devices.");
  m.Sample("norvane_events_received_total", s.received_total);
  m.Family("norvane_events_forwarded_total", "counter", "Events handed on to the core.");
  m.Sample("norvane_events_forwarded_total", s.forwarded_total);
  m.Family("norvane_events_refused_total", "counter", "Events refused because the forwarding queue was full.");
  m.Sample("norvane_events_refused_total", s.refused_total);
  m.Family("norvane_events_failed_total", "counter", "Events whose forwarding to the core failed.");
  m.Sample("norvane_events_failed_total", s.failed_total);

  m.Family("norvane_mqtt_connected", "gauge", "1 while the broker connection is up, 0 otherwise.");
  m.Sample("norvane_mqtt_connected", s.mqtt_state == "connected" ? 1 : 0);
  if (s.mqtt_since_ms > 0) {
    m.Family("norvane_mqtt_state_change_timestamp_seconds", "gauge", "Unix time of the last broker state change.");
    m.Sample("norvane_mqtt_state_change_timestamp_seconds", Seconds(s.mqtt_since_ms));
  }

  m.Family("norvane_outbox_events", "gauge", "Events waiting for delivery to the core.");
  m.Sample("norvane_outbox_events", s.outbox.depth);
  m.Family("norvane_outbox_bytes", "gauge", "Bytes held by the events waiting for delivery.");
  m.Sample("norvane_outbox_bytes", s.outbox.bytes);
  m.Family("norvane_outbox_oldest_age_seconds", "gauge", "Age of the oldest event waiting for delivery.");
  m.Sample("norvane_outbox_oldest_age_seconds",
           s.outbox.oldest_ms > 0 && s.outbox.depth > 0 ? Seconds(std::max<int64_t>(0, s.taken_ms - s.outbox.oldest_ms)) : 0.0);
  if (s.outbox.last_delivery_ms > 0) {
    m.Family("norvane_outbox_last_delivery_timestamp_seconds", "gauge", "Unix time of the last delivery to the core.");
    m.Sample("norvane_outbox_last_delivery_timestamp_seconds", Seconds(s.outbox.last_delivery_ms));
  }
  m.Family("norvane_outbox_delivered_total", "counter", "Events the outbox delivered.");
  m.Sample("norvane_outbox_delivered_total", s.outbox.delivered);
  m.Family("norvane_outbox_refused_total", "counter", "Events the outbox had no room for.");
  m.Sample("norvane_outbox_refused_total", s.outbox.refused);
  m.Family("norvane_outbox_expired_total", "counter", "Events dropped from the outbox for age.");
  m.Sample("norvane_outbox_expired_total", s.outbox.expired);
  m.Family("norvane_outbox_failed_total", "counter", "Events the outbox gave up delivering.");
  m.Sample("norvane_outbox_failed_total", s.outbox.failed);

  m.Family("norvane_errors_total", "counter", "Errors recorded for the status page.");
  m.Sample("norvane_errors_total", s.errors_total);
  if (model_bytes > 0) {
    m.Family("norvane_status_model_bytes", "gauge", "Memory held by the live status model.");
    m.Sample("norvane_status_model_bytes", model_bytes);
  }

  // rows is kept as a named local so the Row pointers stored in peers stay valid through
  // rendering.
  const auto rows = ConfiguredRows(config);
  PeerIndex index(s);
  std::vector<std::pair<const Row*, const PeerStatus*>> peers;
  peers.reserve(rows.size());
  for (const auto& r : rows) peers.emplace_back(&r, index.Find(r));

  // Each per-peer family writes its HELP and TYPE lines even when no peer qualifies for a sample.
  m.Family("norvane_device_up", "gauge", "1 when the last liveness probe reached the device or server, 0 when not.");
  for (auto [r, p] : peers)
    if (p && p->reach != Reach::kUnknown) m.PeerSample("norvane_device_up", *r, p->reach == Reach::kReachable ? 1 : 0);
  m.Family("norvane_device_state_change_timestamp_seconds", "gauge", "Unix time the device's reachability last changed.");
  for (auto [r, p] : peers)
    if (p && p->since_ms > 0) m.PeerSample("norvane_device_state_change_timestamp_seconds", *r, Seconds(p->since_ms));
  m.Family("norvane_device_events_received_total", "counter", "Events received from the device.");
  // Every configured device gets a sample (servers are skipped), 0 when it has no snapshot entry,
  // so the counter series exists from the start.
  for (auto [r, p] : peers)
    if (!r->server) m.PeerSample("norvane_device_events_received_total", *r, p ? p->events_total : 0);
  m.Family("norvane_device_last_event_timestamp_seconds", "gauge", "Unix time of the device's last event.");
  for (auto [r, p] : peers)
    if (p && p->last_event_ms > 0) m.PeerSample("norvane_device_last_event_timestamp_seconds", *r, Seconds(p->last_event_ms));
  m.Family("norvane_device_push_registration_ok", "gauge", "1 when the last push-registration check held, 0 when it failed.");
  for (auto [r, p] : peers)
    if (p && p->push_check_ms > 0) m.PeerSample("norvane_device_push_registration_ok", *r, p->push_ok ? 1 : 0);
  m.Family("norvane_device_push_check_timestamp_seconds", "gauge", "Unix time of the last push-registration check.");
  for (auto [r, p] : peers)
    if (p && p->push_check_ms > 0) m.PeerSample("norvane_device_push_check_timestamp_seconds", *r, Seconds(p->push_check_ms));
  m.Family("norvane_device_person_sync_results_total", "counter", "Person enrolments and removals on the device by outcome.");
  // Writes two series per configured device, one per outcome label, each 0 until the snapshot has
  // an entry for that device.
  for (auto [r, p] : peers) {
    if (r->server) continue;
    m.PeerSample("norvane_device_person_sync_results_total", *r, p ? p->sync_success : 0, "outcome=\"success\"");
    m.PeerSample("norvane_device_person_sync_results_total", *r, p ? p->sync_failure : 0, "outcome=\"failure\"");
  }
  return m.Text();
}

StatusHandler::StatusHandler(std::shared_ptr<StatusModel> model) : model_(std::move(model)) {}

// Falls back to a default-constructed AppConfig when the cached reader yields nothing, so both
// pages still render.
std::shared_ptr<const AppConfig> StatusHandler::Config() {
  if (auto c = config_.Read(); c && *c) return *c;
  return std::make_shared<const AppConfig>();
}

// no-store stops clients and proxies from reusing an earlier snapshot.
WebResponse StatusHandler::GetStatus(const WebRequest&) {
  auto r = WebResponse::Json(200, StatusJson(model_->Snapshot(), *Config()));
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

WebResponse StatusHandler::GetMetrics(const WebRequest&) {
  WebResponse r;
  r.status = 200;
  // The content type names version 0.0.4 of the text format, which scrapers use to choose their
  // parser.
  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
  r.body = RenderMetrics(model_->Snapshot(), *Config(), model_->MemoryBytes());
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace norvane::web
