/*
 * Accepts B3R server reports by decoding them on the request thread and handing person look-up and
 * forwarding to a two-worker pool, so the sender is answered at once. Resolve finds the sending
 * server in the config, takes the person from the description or from a cached server look-up by
 * face token then image ID, fills an access event and pushes it. Reports naming no person go to
 * NoPerson instead. One mutex guards both the look-up cache and the per-server log throttle, while
 * an atomic counter caps the queued work.
 */
#include "ingest/b3r_handler.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/net.h"
#include "core/text.h"
#include "hardware/server/b3r_adapter.h"
#include "hardware/server/server_adapter.h"
#include "ingest/b3r_reports.h"

namespace norvane {

namespace {

constexpr int kMaxInFlight = 256;
// On reaching this size the cache is emptied entirely rather than trimmed, so every later token is
// looked up on the server again.
constexpr size_t kMaxCached = 10000;
constexpr auto kCacheLife = std::chrono::minutes(10);
constexpr auto kNoPersonLogEvery = std::chrono::minutes(1);

bool IsB3RModel(const std::string& model) {
  std::string m = ToUpper(Trim(model));
  return m == "B3" || m == "B3R" || m == "MEGBOX" || m == "MEGBOX_B3R" || m == "MEGVII_B3R";
}

std::string HostOf(const std::string& address) {
  std::string a = Trim(address);
  if (!a.starts_with("http://") && !a.starts_with("https://")) a = "http://" + a;
  auto url = ParseUrl(a);
  return url ? url->host : std::string();
}

// The reporting server: the B3R server at the sender's address, else the only one there is.
std::optional<AccessControlServer> ServerOf(const AppConfig& cfg, const std::string& remote_ip) {
  // A match by address returns at once; otherwise exactly one B3R server in the config is taken as
  // the sender, and two or more with no match leave the sender unknown.
  std::optional<AccessControlServer> only;
  int count = 0;
  for (const auto& s : cfg.Servers) {
    if (!IsB3RModel(s.Model)) continue;
    if (HostOf(s.IPAddress) == remote_ip) return s;
    ++count;
    only = s;
  }
  return count == 1 ? only : std::nullopt;
}

void SetName(PersonInformation& info, const std::string& name) {
  std::string n = Trim(name);
  // Splits at the first space: "Ana de la Cruz" gives first name "Ana" and last name "de la Cruz";
  // a single word leaves LastName unset.
  if (auto space = n.find(' '); space != std::string::npos) {
    info.FirstName = n.substr(0, space);
    info.LastName = Trim(n.substr(space + 1));
  } else {
    info.FirstName = n;
  }
}

}  // namespace

B3RReportHandler::B3RReportHandler(std::shared_ptr<PushDataService> push, Keep keep)
    : push_(std::move(push)), keep_(std::move(keep)) {}

web::WebResponse B3RReportHandler::Report(const web::WebRequest& request) {
  auto report = b3r::DecodeReport(request.Header("Content-Type"), request.body);
  // Undecodable bodies are answered 400 and never queued, so they do not count toward the
  // in-flight limit.
  if (!report) {
    Logf("[B3R] Report from {} could not be decoded: {}", request.remote_ip, report.error());
    if (keep_) keep_(request);
    return web::WebResponse::Message(400, "report could not be decoded");
  }
  // fetch_add returns the count before this report, so up to 256 reports wait or run at once; on
  // rejection the increment is undone.
  if (in_flight_.fetch_add(1) >= kMaxInFlight) {
    --in_flight_;
    return web::WebResponse::Message(503, "Report queue is full, try again later");
  }
  auto shared = std::make_shared<b3r::Report>(std::move(*report));
  // The request is copied into the task because it outlives this call; the counter drops only
  // after Resolve returns.
  pool_.Post([this, request, shared]() mutable {
    Resolve(std::move(request), std::move(shared));
    --in_flight_;
  });
  return web::WebResponse::Message(200, "Report received");
}

std::optional<Person> B3RReportHandler::LookUp(const AccessControlServer& server, const std::string& token) {
  const std::string key = server.ID + "|" + token;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now - it->second.at < kCacheLife) return it->second.person;
  }
  // The lock is not held during adapter creation and the server call, so other workers are not
  // blocked; two workers may then look up the same token and both write the entry.
  auto adapter = NewServerAdapter(server);
  if (!adapter) return std::nullopt;
  auto found = (*adapter)->GetPersonByID(token);
  // A failed call and an unknown person both return nothing and neither is cached, so the next
  // report with that token asks the server again.
  if (!found.ok() || !found.value) return std::nullopt;
  Person person = *found.value;
  std::lock_guard lock(mu_);
  if (cache_.size() >= kMaxCached) cache_.clear();
  cache_[key] = {person, now};
  return person;
}

void B3RReportHandler::NoPerson(const web::WebRequest& request, const std::string& server_id,
                                const b3r::Report& report) {
  if (keep_) keep_(request);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    auto& last = last_no_person_[server_id];
    // A zero time point marks a server never logged; reports within a minute of the last log line
    // are still kept but not logged.
    if (last.time_since_epoch().count() != 0 && now - last < kNoPersonLogEvery) return;
    last = now;
  }
  Logf("[B3R] Report from server {} names no person; not forwarded (top-level keys: {})",
       server_id.empty() ? request.remote_ip : server_id, Join(report.top_keys, ", "));
}

void B3RReportHandler::Resolve(web::WebRequest request, std::shared_ptr<b3r::Report> report) {
  auto cfg = GetAppConfig();
  // Without config or an identifiable server, the description is still used but the server look-up
  // is skipped and the event carries an empty device ID.
  std::optional<AccessControlServer> server = cfg ? ServerOf(*cfg, request.remote_ip) : std::nullopt;
  const std::string server_id = server ? server->ID : std::string();

  std::string person_id, name;
  if (!report->description.empty()) {
    auto [id, n] = b3r::ParseDescription(report->description, report->face_token);
    person_id = id;
    name = n;
  }
  if (person_id.empty() && server) {
    // The face token is tried before the image ID, and the first one that finds a person wins.
    for (const std::string* token : {&report->face_token, &report->image_id}) {
      if (token->empty()) continue;
      if (auto p = LookUp(*server, *token)) {
        person_id = p->ID;
        name = p->FullName;
        break;
      }
    }
  }
  if (person_id.empty()) return NoPerson(request, server_id, *report);

  AccessEventSchema event;
  event.AccessMethod = "face";
  event.Result = "success";
  // A report without a time is stamped with the moment it is resolved, which can be later than the
  // capture.
  event.RecordTime = report->time.IsZero() ? Time::Now() : report->time;
  event.PersonInformation.ID = person_id;
  SetName(event.PersonInformation, name);
  event.CaptureImageBytes.data = std::move(report->picture);
  event.DeviceInformation.ID = server_id;
  // The server itself stands as the device unless one of its devices has the report's channel
  // number.
  if (cfg && server) {
    event.DeviceInformation.Name = server->Name;
    // The camera among the server's devices, by its channel.
    if (report->channel)
      for (const auto& d : cfg->Devices)
        if (d.AccessControlServerID && *d.AccessControlServerID == server->ID && d.ChannelNo == *report->channel) {
          event.DeviceInformation.ID = d.ID;
          event.DeviceInformation.Name = d.Name;
          break;
        }
  }
  // The event is dropped, not retried, because the server was already answered 200.
  if (push_->PushDataToDestination(std::move(event), "face-recognition") != kProcessingComplete)
    Logf("[B3R] Report for person {} dropped: event queue is full", person_id);
}

}  // namespace norvane
