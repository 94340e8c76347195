/*
 * Keeps access-scan and license-plate events in a disk store and forwards them to the core, either
 * by MQTT publishes that wait for a broker acknowledgement or by an HTTP POST fallback. Accept
 * builds an entry, the store appends it, and the store's callback drops it into a small inbox. One
 * forwarding thread (Run) moves the inbox into per-device lanes under `mu` and takes each lane
 * head through expiry, picture upload, then publish or post. Upload and Post run on a worker pool,
 * write their result back under `mu`, then Wake the thread, while MQTT acknowledgements arrive
 * through OnAck. An entry leaves the disk only when it is delivered or expires; Open replays what
 * is left from a previous run before starting the thread.
 */
#include "services/event_outbox.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "cloud/signature.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/worker_pool.h"
#include "services/outbox_store.h"
#include "services/push_data_service.h"
#include "services/status_model.h"
#include "storage/storage.h"

namespace norvane {

namespace {

using Clock = std::chrono::steady_clock;

// Stored in OutboxEntry::kind; only kPlate changes the topic and the picture category, and TopicOf
// treats every other value as an access event.
enum Kind { kAccess = 1, kPlate = 2 };

const char* TopicOf(int kind) { return kind == kPlate ? "core/event/license-plate" : "core/event/access-scan"; }

// Wall-clock milliseconds since the epoch, compared with created_ms, so ages of replayed entries
// keep counting across a restart; retry scheduling uses the steady Clock instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The envelope of an event publication (tenantId, gatewayId when it parses, data), built
// from the stored record text, so every attempt sends the same bytes.
std::string Payload(const OutboxEntry& e) {
  std::string p;
  // The reserve covers the record plus a fixed margin for the envelope text and ids; it only
  // avoids reallocations.
  p.reserve(e.record.size() + 110);
  p += "{\"tenantId\":\"";
  p += e.tenant;
  p += '"';
  // A gateway that does not parse as a UUID is left out, so an empty gateway gives
  // {"tenantId":"…","data":{…}}.
  if (auto g = Uuid::Parse(e.gateway)) {
    p += ",\"gatewayId\":\"";
    p += g->ToString();
    p += '"';
  }
  p += ",\"data\":";
  // The record is inserted as raw text, so it must already be a JSON value.
  p += e.record;
  p += '}';
  return p;
}

// kUploading and kPosting mean a pool task owns the next step and Run stops at that lane head;
// kHeld means the MQTT client holds the publish, the id is popped from its lane and the item stays
// in `items` until acknowledged.
enum class Phase { kWaiting, kUploading, kHeld, kPosting };

// A zero next_try means ready now; a zero backoff means no failure yet, which makes Retry start
// from retry_first.
struct Item {
  OutboxEntry e;
  Phase phase = Phase::kWaiting;
  Clock::time_point next_try{};
  Duration backoff{};
};

}  // namespace

// Each numeric setting falls back to its default and is clamped to at least 1; the age limit is
// given in whole days, so OUTBOX_MAX_AGE_DAYS=7 gives 168 hours.
OutboxOptions OutboxOptionsFromSettings() {
  OutboxOptions o;
  if (auto p = settings::Get("OUTBOX_PATH"); !p.empty()) o.path = p;
  o.max_bytes = settings::IntAtLeast("OUTBOX_MAX_BYTES", o.max_bytes, 1);
  o.max_age = std::chrono::hours(24 * settings::IntAtLeast("OUTBOX_MAX_AGE_DAYS", 30, 1));
  o.http_fallback_after = std::chrono::seconds(settings::IntAtLeast("OUTBOX_HTTP_FALLBACK_SECONDS", 60, 1));
  o.workers = static_cast<size_t>(settings::IntAtLeast("EVENT_FORWARD_WORKERS", 4, 1));
  o.mqtt_mode = settings::CommunicationMode() == settings::Mode::kMqtt;
  o.ping_timeout = std::chrono::seconds(settings::MqttPingTimeoutSeconds());
  return o;
}

// Only the exact texts "false" and "0" disable the outbox; an unset value or anything else,
// including "FALSE", leaves it on.
bool OutboxEnabled() {
  std::string v = settings::Get("OUTBOX_ENABLED");
  return v != "false" && v != "0";
}

// Shared ownership lets pool tasks keep the state alive through shared_from_this, while the writer
// callback and the MQTT ack handler hold only weak references.
struct EventOutbox::Impl : std::enable_shared_from_this<EventOutbox::Impl> {
  OutboxOptions options;
  MqttLinkPtr link;
  std::shared_ptr<HttpClient> http;
  std::unique_ptr<OutboxStore> store;
  CachedConfigReader config;

  // Hand-offs to the forwarding thread (new entries, acknowledgements, wake-ups) go through
  // this small inbox, so neither the writer nor the network thread waits for a forwarding
  // pass that holds `mu`.
  mutable std::mutex inbox_mu;
  std::condition_variable inbox_cv;
  std::vector<OutboxEntry> incoming;
  std::vector<uint64_t> acked;
  // Set by Wake and cleared at the start of each pass, so a wake-up sent while a pass runs still
  // ends the next wait.
  bool wake_flag = false;
  bool stop_requested = false;

  mutable std::mutex mu;  // everything below
  // Keyed by entry id and ordered, so begin() is the lowest id, which Status reports as the oldest
  // entry.
  std::map<int64_t, Item> items;
  std::unordered_map<std::string, std::deque<int64_t>> lanes;  // entries not yet handed over, in order
  // Compared with the link's current client each pass so the ack handler is registered again after
  // the client is replaced.
  MqttClientPtr ack_client;  // the client whose acknowledgements come here
  bool stop = false;
  uint64_t delivered = 0, refused = 0, expired = 0, failed = 0;
  std::optional<Time> last_delivery;
  // Mirrors only the outcome of the most recent Upload, whatever entry it was for.
  bool pictures_failing = false;
  std::thread thread;
  std::unique_ptr<WorkerPool> pool;  // last: its tasks use everything above

  // The flag is set under inbox_mu before notifying, so the wait predicate sees it even if the
  // notify comes before Run starts waiting.
  void Wake() {
    {
      std::lock_guard lock(inbox_mu);
      wake_flag = true;
    }
    inbox_cv.notify_one();
  }

  // Called with mu held.
  void Add(OutboxEntry e) {
    int64_t id = e.id;
    std::string lane = e.lane;
    items.emplace(id, Item{std::move(e)});
    lanes[lane].push_back(id);
  }

  // Called with mu held: the entry has reached the core.
  void Delivered(std::map<int64_t, Item>::iterator it) {
    ++delivered;
    last_delivery = Time::Now();
    StatusHook([&](StatusModel& s) { s.RecordEventForwarded(it->second.e.lane); });
    store->Remove(it->first, it->second.e.bytes);
    items.erase(it);
  }

  // Runs on the MQTT client's thread and only queues the id, so it never waits for a forwarding
  // pass holding `mu`.
  void OnAck(uint64_t id) {
    {
      std::lock_guard lock(inbox_mu);
      acked.push_back(id);
    }
    inbox_cv.notify_one();
  }

  // Moves what the inbox holds into the forwarder's state; called with mu held. Returns the
  // log lines of the acknowledgements.
  void TakeInbox(std::vector<OutboxEntry>& in, std::vector<uint64_t>& acks, std::vector<std::string>& lines) {
    for (auto& e : in) Add(std::move(e));
    in.clear();
    for (uint64_t id : acks) {
      auto it = items.find(static_cast<int64_t>(id));
      if (it == items.end()) continue;
      lines.push_back(fmt::format("[PUBLISHER] SUCCESS. Topic: {}, QoS: 1", TopicOf(it->second.e.kind)));
      Delivered(it);
    }
    acks.clear();
  }

  // The inbox and `items` are checked under their own locks one after the other, never both held
  // at once.
  bool Empty() const {
    {
      std::lock_guard lock(inbox_mu);
      if (!incoming.empty() || !acked.empty()) return false;
    }
    std::lock_guard lock(mu);
    return items.empty();
  }

  // `failed` counts attempts, not events. The backoff doubles up to retry_max: with retry_first 1s
  // and retry_max 60s the waits are 1, 2, 4, 8, 16, 32, 60, 60 seconds.
  void Retry(Item& item, const char* what) {
    ++failed;
    item.phase = Phase::kWaiting;
    item.backoff = item.backoff == Duration{} ? options.retry_first
                                              : std::min<Duration>(item.backoff * 2, options.retry_max);
    item.next_try = Clock::now() + item.backoff;
    Logf("[OUTBOX] {} of event {} failed; trying again in {}", what, item.e.id, FormatDuration(item.backoff));
  }

  void StartUpload(Item& item) {
    item.phase = Phase::kUploading;
    // A copy is taken under `mu` because the pool task runs without the lock; the item itself
    // stays in `items`.
    OutboxEntry e = item.e;  // the record and names; the pictures are read from disk
    pool->Post([self = shared_from_this(), e = std::move(e)]() mutable { self->Upload(std::move(e)); });
  }

  // Each picture that got a path is marked stored even if the other failed, so a retry uploads
  // only the ones still pending; `ok` is false if any upload failed or the pictures could not be
  // read.
  void Upload(OutboxEntry e) {
    bool ok = true;
    bool stored1 = false, stored2 = false;
    std::string record = e.record;
    if (settings::UploadCaptureImage()) {
      auto images = store->Images(e.id);
      if (!images) {
        Logf("[OUTBOX] {}", images.error());
        ok = false;
      } else {
        auto tenant = Uuid::Parse(e.tenant);
        // Parsing without exceptions yields a non-object on bad text, in which case the paths are
        // not written and the record is sent unchanged.
        OrderedJson out = OrderedJson::parse(record, nullptr, false);
        const struct {
          bool has;
          const std::string& bytes;
          const char* category;
          const char* key;
          bool* stored;
          int n;
        } pictures[] = {
            {e.has_image1, images->first, e.kind == kPlate ? "VEHICLE_CAPTURE_IMAGE" : "FACE_CAPTURE_IMAGE",
             "captureImagePath", &stored1, 1},
            {e.has_image2, images->second, "LICENSE_PLATE_IMAGE", "licensePlateImagePath", &stored2, 2},
        };
        for (const auto& pic : pictures) {
          if (!pic.has) continue;
          // A stable name: a store retried after a crash writes the same object again.
          auto path = UploadFileFromBytes(tenant, pic.bytes, pic.category, fmt::format("{}-{}.jpg", e.uid, pic.n));
          if (!path) {
            if (e.kind == kPlate) Logf("[IMPORT ERROR] Upload access record failed : {}\n", path.error());
            else Logf("[ACCESS-EVENT] \u274c Upload access snapshot image failed: {}", path.error());
            ok = false;
            continue;
          }
          if (e.kind == kAccess && !path->empty())
            Logf("[ACCESS-EVENT] \U0001f4f8 Uploaded access snapshot image -> {}", *path);
          if (out.is_object()) out[pic.key] = *path;
          *pic.stored = true;
        }
        if (out.is_object()) record = DumpJson(out);
      }
    } else {
      // Picture storing was switched off since the event came in.
      stored1 = e.has_image1;
      stored2 = e.has_image2;
    }
    {
      std::lock_guard lock(mu);
      auto it = items.find(e.id);
      // An entry no longer tracked drops the result; Run never expires an item while it is
      // uploading.
      if (it == items.end()) return;
      Item& item = it->second;
      if (stored1 || stored2) {
        item.e.record = record;
        if (stored1) item.e.has_image1 = false;
        if (stored2) item.e.has_image2 = false;
        // The disk copy is updated too, so a restart does not upload pictures that were already
        // stored.
        store->UpdateRecord(e.id, record, stored1, stored2);
      }
      // Clearing backoff and next_try lets the next pass publish or post the entry at once.
      if (ok) {
        pictures_failing = false;
        item.phase = Phase::kWaiting;
        item.backoff = {};
        item.next_try = {};
      } else {
        pictures_failing = true;
        Retry(item, "Storing the pictures");
      }
    }
    Wake();
  }

  void StartPost(Item& item) {
    item.phase = Phase::kPosting;
    OutboxEntry e = item.e;
    pool->Post([self = shared_from_this(), e = std::move(e)] { self->Post(e); });
  }

  // A transport error and any status outside 200–299 are both retried with backoff; the response
  // body is capped at 1 MiB.
  void Post(const OutboxEntry& e) {
    HttpRequest req;
    req.method = "POST";
    req.url = settings::CoreApiBaseUrl() + "/api/public/access-scan";
    req.headers.emplace_back("Content-Type", "application/json");
    SetPublicAPIAuthHeaders(req.headers, e.tenant, e.gateway);
    req.body = e.record;
    req.max_response_bytes = 1 << 20;
    auto resp = http->Do(req);
    bool ok = false;
    if (!resp) {
      Logf("[HTTP-PUSH] Failed to push access scan record: {}", resp.error());
    } else if (resp->status >= 200 && resp->status <= 299) {
      LogLine("[HTTP-PUSH] Successfully pushed access scan record to Core API");
      ok = true;
    } else {
      Logf("[HTTP-PUSH] Core returned non-2xx status: {}", resp->status);
    }
    {
      std::lock_guard lock(mu);
      auto it = items.find(e.id);
      if (it == items.end()) return;
      if (ok) {
        auto lane = lanes.find(e.lane);
        // Run left this id at the lane head when it started the post, so normally it is popped
        // here; the check avoids popping another entry.
        if (lane != lanes.end() && !lane->second.empty() && lane->second.front() == e.id) lane->second.pop_front();
        Delivered(it);
      } else {
        Retry(it->second, "Posting to the core");
      }
    }
    Wake();
  }

  // Holds `mu` for a whole pass and releases it only while waiting. Within a lane only the head
  // advances, so an entry held up by backoff, an upload, a post or the fallback delay blocks later
  // entries of the same device but not other devices.
  void Run() {
    std::vector<OutboxEntry> in;
    std::vector<uint64_t> acks;
    std::vector<std::string> lines;
    std::unique_lock lock(mu);
    while (!stop) {
      {
        std::lock_guard inbox(inbox_mu);
        in.swap(incoming);
        acks.swap(acked);
        wake_flag = false;
      }
      TakeInbox(in, acks, lines);
      auto client = CurrentClient(link);
      if (client && client != ack_client) {
        ack_client = client;
        // The handler holds a weak pointer, so the client never keeps the outbox state alive.
        client->SetHeldAckHandler([weak = weak_from_this()](uint64_t id) {
          if (auto self = weak.lock()) self->OnAck(id);
        });
      }
      // Publishing is tried only in MQTT mode with a connected client; otherwise entries wait for
      // the HTTP fallback.
      const bool broker_up = options.mqtt_mode && client && client->IsConnected();
      const auto now = Clock::now();
      const int64_t now_ms = NowMs();
      const int64_t max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.max_age).count();
      const int64_t fallback_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(options.http_fallback_after).count();
      // The wait is at most 200 ms and is shortened to the nearest next_try or fallback time found
      // in the pass.
      auto wake = now + std::chrono::milliseconds(200);
      bool no_room = false;
      std::vector<int> published;  // kinds, logged after the pass
      for (auto lane = lanes.begin(); lane != lanes.end();) {
        auto& q = lane->second;
        while (!q.empty()) {
          auto it = items.find(q.front());
          if (it == items.end()) {
            q.pop_front();
            continue;
          }
          Item& item = it->second;
          if (item.phase == Phase::kUploading || item.phase == Phase::kPosting) break;
          const int64_t age_ms = now_ms - item.e.created_ms;
          // Expiry is checked before backoff, so an entry that keeps failing is still dropped once
          // it passes max_age.
          if (age_ms > max_age_ms) {
            ++expired;
            Logf("[OUTBOX] WARNING: event {} of device {} is older than {} days and was never delivered; dropped "
                 "(expired count: {})",
                 item.e.id, item.e.lane, std::chrono::duration_cast<std::chrono::hours>(options.max_age).count() / 24,
                 expired);
            store->Remove(it->first, item.e.bytes);
            items.erase(it);
            q.pop_front();
            continue;
          }
          if (item.next_try > now) {
            wake = std::min(wake, item.next_try);
            break;
          }
          // Pictures are stored before anything is sent, so the sent record carries their paths.
          if (item.e.has_image1 || item.e.has_image2) {
            StartUpload(item);
            break;
          }
          if (broker_up) {
            // After one refused PublishHeld no lane publishes again this pass; an acknowledgement
            // frees room and wakes the thread.
            if (no_room) break;
            // The entry id is the acknowledgement token that later reaches OnAck and TakeInbox.
            if (client->PublishHeld(TopicOf(item.e.kind), Payload(item.e), static_cast<uint64_t>(it->first))) {
              item.phase = Phase::kHeld;
              published.push_back(item.e.kind);
              q.pop_front();
              continue;
            }
            no_room = true;  // an acknowledgement wakes this thread
            break;
          }
          // HTTP is used when not in MQTT mode or once the entry is older than the fallback delay:
          // with a 60 s delay and a 45 s old entry, the thread instead wakes 15 s later.
          if (!options.mqtt_mode || age_ms >= fallback_ms) {
            StartPost(item);
            break;
          }
          wake = std::min(wake, now + std::chrono::milliseconds(fallback_ms - age_ms));
          break;
        }
        // Empty lanes are erased; Add creates them again for the next entry of that device.
        if (q.empty()) lane = lanes.erase(lane);
        else ++lane;
      }
      for (int kind : published)
        if (kind == kAccess)
          lines.emplace_back("[ACCESS-EVENT] Publishing access scan event via MQTT (Topic: core/event/access-scan)");
      // Logging happens with `mu` released so slow output does not block pool tasks or Status.
      lock.unlock();
      if (!lines.empty()) LogLines(lines);
      lines.clear();
      {
        std::unique_lock inbox(inbox_mu);
        inbox_cv.wait_until(inbox, wake, [&] {
          return stop_requested || wake_flag || !incoming.empty() || (!acked.empty());
        });
      }
      lock.lock();
    }
  }

  // The `stop` flag makes repeated calls return early; stop_requested is set under inbox_mu so the
  // wait predicate sees it, and the join happens with no lock held.
  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stop) return;
      stop = true;
    }
    {
      std::lock_guard lock(inbox_mu);
      stop_requested = true;
    }
    inbox_cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  // depth includes entries still in the inbox; broker_silent is set when MQTT messages have waited
  // for an acknowledgement longer than ping_timeout.
  OutboxStatus Status() const {
    OutboxStatus s;
    s.enabled = true;
    s.bytes = store->Bytes();
    size_t arriving = 0;
    {
      std::lock_guard lock(inbox_mu);
      arriving = incoming.size();
    }
    {
      std::lock_guard lock(mu);
      s.depth = items.size() + arriving;
      if (!items.empty())
        s.oldest_age = std::chrono::milliseconds(std::max<int64_t>(0, NowMs() - items.begin()->second.e.created_ms));
      s.last_delivery = last_delivery;
      s.delivered = delivered;
      s.refused = refused;
      s.expired = expired;
      s.failed = failed;
      s.pictures_failing = pictures_failing;
    }
    if (auto client = CurrentClient(link); client && options.mqtt_mode) {
      auto held = client->Held();
      s.broker_silent = held.count > 0 && held.oldest_wait > options.ping_timeout;
    }
    return s;
  }

  // The callback runs on the store's writer thread; once the outbox state is gone it only reports
  // whether the append succeeded. A failed append counts as refused and reports false.
  void Accept(OutboxEntry e, Done done) {
    // Weak: the writer thread must never hold the last reference (it would join itself).
    // Stop flushes the writer, so no commit outlives the outbox.
    store->Append(std::move(e), [weak = weak_from_this(), done = std::move(done)](Result<OutboxEntry> r) {
      auto self = weak.lock();
      if (!self) {
        if (done) done(r.has_value());
        return;
      }
      if (!r) {
        uint64_t n;
        {
          std::lock_guard lock(self->mu);
          n = ++self->refused;
        }
        Logf("[ACCESS-EVENT] \u26a0\ufe0f Event refused: {} (refused count: {})", r.error(), n);
        if (done) done(false);
        return;
      }
      {
        std::lock_guard lock(self->inbox_mu);
        self->incoming.push_back(std::move(*r));
      }
      self->inbox_cv.notify_one();
      if (done) done(true);
    });
  }

  // The tenant and gateway ids of an event; nullopt for an unpaired gateway.
  std::optional<std::pair<std::string, std::string>> Ids() {
    auto cached = config.Read();
    if (!cached) return std::nullopt;
    auto tenant = Uuid::Parse((*cached)->TenantID);
    if (!tenant) return std::nullopt;
    return std::make_pair(tenant->ToString(), (*cached)->GatewayID);
  }
};

EventOutbox::EventOutbox(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The thread is stopped before the flush, so no forwarding pass runs while the store writes out.
EventOutbox::~EventOutbox() {
  impl_->Stop();
  impl_->store->Flush();
}

// Without a given client a 10 s HttpClient is made, and at least one worker is used; a store open
// or load error returns before any thread starts.
Result<std::shared_ptr<EventOutbox>> EventOutbox::Open(OutboxOptions options, MqttLinkPtr link,
                                                       std::shared_ptr<HttpClient> http) {
  auto store = OutboxStore::Open(options.path, options.max_bytes);
  if (!store) return Fail(store.error());
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->link = std::move(link);
  impl->http = http ? std::move(http) : std::make_shared<HttpClient>(Duration(10s));
  impl->store = std::move(*store);
  impl->pool = std::make_unique<WorkerPool>(std::max<size_t>(1, impl->options.workers),
                                            "[OUTBOX] All {} picture and HTTP workers are busy");
  auto left = impl->store->LoadAll();
  if (!left) return Fail(left.error());
  if (!left->empty()) Logf("[OUTBOX] Replaying {} events left from the last run", left->size());
  for (auto& e : *left) impl->Add(std::move(e));  // before the thread starts: no lock needed
  // The thread gets a raw pointer, so the state must live until Stop joins it, which the
  // destructor and Drain do.
  impl->thread = std::thread([p = impl.get()] { p->Run(); });
  return std::shared_ptr<EventOutbox>(new EventOutbox(std::move(impl)));
}

void EventOutbox::Accept(const AccessEventSchema& event, Done done) {
  auto ids = impl_->Ids();
  // For an unpaired gateway the event is not stored and `done` still reports true.
  if (!ids) {
    if (done) done(true);
    return;
  }
  OutboxEntry e;
  e.lane = event.DeviceInformation.ID;
  e.kind = kAccess;
  e.created_ms = NowMs();
  e.uid = NewUuidString();
  e.tenant = std::move(ids->first);
  e.gateway = std::move(ids->second);
  e.record = DumpJson(ToJson(BuildAccessRecord(event, {})));
  // Whether pictures travel is decided now; Upload checks the setting again later.
  if (settings::UploadCaptureImage()) {
    e.has_image1 = !event.CaptureImageBytes.data.empty();
    if (e.has_image1) e.image1 = event.CaptureImageBytes.data;
  } else {
    LogLine("[ACCESS-EVENT] \u23e9 Skipped snapshot image upload (UPLOAD_CAPTURE_IMAGE is disabled)");
  }
  // A size estimate used by the store for its limit and by Remove: a 300-byte record, a 50000-byte
  // picture and a 36-byte lane give 50536.
  e.bytes = static_cast<int64_t>(e.record.size() + e.image1.size() + e.lane.size() + 200);
  impl_->Accept(std::move(e), std::move(done));
}

void EventOutbox::Accept(const LicensePlateRecognitionEventSchema& event, Done done) {
  auto ids = impl_->Ids();
  if (!ids) {
    if (done) done(true);
    return;
  }
  OutboxEntry e;
  e.lane = event.AccessControlDeviceID;
  e.kind = kPlate;
  e.created_ms = NowMs();
  e.uid = NewUuidString();
  e.tenant = std::move(ids->first);
  e.gateway = std::move(ids->second);
  // Only these four fields of the plate event go into the record.
  LicensePlateRecordSchema record;
  record.LicensePlateText = event.LicensePlateText;
  record.AccessControlDeviceID = event.AccessControlDeviceID;
  record.Result = event.Result;
  record.RecordTime = event.RecordTime;
  e.record = DumpJson(ToJson(record));
  if (settings::UploadCaptureImage()) {
    e.has_image1 = !event.CaptureImageBytes.data.empty();
    e.has_image2 = !event.LicensePlateImageBytes.data.empty();
    if (e.has_image1) e.image1 = event.CaptureImageBytes.data;
    if (e.has_image2) e.image2 = event.LicensePlateImageBytes.data;
  } else {
    LogLine("[LPR-EVENT] \u23e9 Skipped image upload (UPLOAD_CAPTURE_IMAGE is disabled)");
  }
  // Same estimate as for access events, adding the second picture's size.
  e.bytes = static_cast<int64_t>(e.record.size() + e.image1.size() + e.image2.size() + e.lane.size() + 200);
  impl_->Accept(std::move(e), std::move(done));
}

OutboxStatus EventOutbox::Status() const { return impl_->Status(); }

// Polls every 5 ms; entries published but not yet acknowledged still count as pending, so it
// returns true only after their acknowledgements.
bool EventOutbox::WaitEmpty(Duration timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (!impl_->Empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits up to `bound` and then stops whether or not the outbox emptied; `left` adds entries still
// in the inbox, and the summary is logged only if there was work before or after.
void EventOutbox::Drain(Duration bound) {
  size_t before;
  uint64_t delivered_before;
  {
    std::lock_guard lock(impl_->mu);
    before = impl_->items.size();
    delivered_before = impl_->delivered;
  }
  WaitEmpty(bound);
  impl_->Stop();
  size_t left;
  uint64_t delivered;
  {
    std::lock_guard lock(impl_->mu);
    left = impl_->items.size();
    delivered = impl_->delivered - delivered_before;
  }
  {
    std::lock_guard lock(impl_->inbox_mu);
    left += impl_->incoming.size();
  }
  impl_->store->Flush();
  if (before > 0 || left > 0)
    Logf("[SHUTDOWN] Outbox drained: {} events delivered, {} left on disk for the next start", delivered, left);
}

// Returns nullptr when disabled or when opening fails; the status source holds a weak pointer and
// gives a default status once the outbox is gone.
std::shared_ptr<EventOutbox> OpenEventOutbox(MqttLinkPtr link) {
  if (!OutboxEnabled()) {
    LogLine("[OUTBOX] Disabled (OUTBOX_ENABLED); accepted events are kept in memory only");
    return nullptr;
  }
  auto options = OutboxOptionsFromSettings();
  auto outbox = EventOutbox::Open(options, std::move(link));
  if (!outbox) {
    Logf("[OUTBOX] WARNING: {}; accepted events are kept in memory only", outbox.error());
    return nullptr;
  }
  std::weak_ptr<EventOutbox> weak = *outbox;
  SetOutboxStatusSource([weak] {
    auto o = weak.lock();
    return o ? o->Status() : OutboxStatus{};
  });
  return *outbox;
}

}  // namespace norvane
