/*
 * Turns access and licence-plate events into the core's records and forwards them, either through
 * a bounded in-memory worker pool or, when an outbox is given, through that outbox.
 * PushDataToDestination records the event's arrival on the status model, moves the event into a
 * job, and hands the job to Pool::Submit, which refuses it past the count or byte bound. Pool
 * workers run the job, which calls the adapter. The adapter stores any capture images first and
 * then publishes over MQTT when a client is present, or POSTs over HTTP otherwise. Stats, WaitIdle
 * and Drain read the pool's counters under its mutex.
 */
#include "services/push_data_service.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/signature.h"
#include "services/event_outbox.h"
#include "core/log.h"
#include "core/settings.h"
#include "services/status_model.h"
#include "storage/storage.h"

namespace norvane {

namespace {

// Only ASCII a to z are changed, and all other bytes pass through untouched, so "face" becomes
// "FACE".
std::string ToUpperAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Go's uuid.Parse error texts for the two common cases.
Result<Uuid> ParseTenant(const std::string& text) {
  if (auto u = Uuid::Parse(text)) return *u;
  // For the four lengths listed the text has a plausible size but bad content, so the format
  // message is used. Any other length, such as 10, is reported by its number.
  size_t n = text.size();
  if (n != 36 && n != 32 && n != 38 && n != 45) return Fail(Errorf("invalid TenantID format: invalid UUID length: {}", n));
  return Fail(Errorf("invalid TenantID format: invalid UUID format"));
}

// The envelope of an event publication: only tenantId, gatewayId (when it parses) and data,
// with the record's own key order kept.
OrderedJson EventEnvelope(const Uuid& tenant, const std::string& gateway_id, OrderedJson data) {
  // The tenant is written in Uuid::ToString form rather than as configured. gatewayId is left out
  // entirely when the configured value does not parse.
  OrderedJson env = OrderedJson::object();
  env["tenantId"] = tenant.ToString();
  if (auto g = Uuid::Parse(gateway_id)) env["gatewayId"] = g->ToString();
  env["data"] = std::move(data);
  return env;
}

}  // namespace

// Copies the event's fields one to one, except for two derived values: AccessMethod "card" becomes
// "CARD" and an empty one becomes "UNKNOWN".
AccessRecordSchema BuildAccessRecord(const AccessEventSchema& e, std::string capture_image_path) {
  AccessRecordSchema r;
  r.AccessControlDeviceID = e.DeviceInformation.ID;
  r.PersonID = e.PersonInformation.ID;
  r.PersonCode = e.PersonInformation.Code;
  // The two names are always joined with one space, so an empty first name gives " Smith".
  r.PersonName = e.PersonInformation.FirstName + " " + e.PersonInformation.LastName;
  r.CardNumber = e.CardNumber;
  r.LicensePlateText = e.LicensePlateText;
  r.AccessMethod = e.AccessMethod.empty() ? "UNKNOWN" : ToUpperAscii(e.AccessMethod);
  r.Result = e.Result;
  r.RecordTime = e.RecordTime;
  r.CaptureImagePath = std::move(capture_image_path);
  return r;
}

// A null `http` is replaced by a private client, so `http_` is never null afterwards.
AccessRecordAdapterImpl::AccessRecordAdapterImpl(MqttLinkPtr link, std::shared_ptr<HttpClient> http)
    : link_(std::move(link)), http_(http ? std::move(http) : std::make_shared<HttpClient>(Duration(10s))) {}

// The config and tenant must be valid before anything is uploaded; either error ends the call with
// nothing sent. A failed image upload only logs, and the record then goes out with an empty
// CaptureImagePath.
Result<void> AccessRecordAdapterImpl::PushAccessEventData(const AccessEventSchema& event) {
  auto cached = config_.Read();
  if (!cached) return Fail(cached.error());
  const AppConfig* config = cached->get();
  auto tenant = ParseTenant(config->TenantID);
  if (!tenant) return Fail(tenant.error());

  std::string image_path;
  if (settings::UploadCaptureImage()) {
    if (!event.CaptureImageBytes.data.empty()) {
      auto stored = UploadFileFromBytes(*tenant, event.CaptureImageBytes.data, "FACE_CAPTURE_IMAGE");
      if (!stored) {
        Logf("[ACCESS-EVENT] \u274c Upload access snapshot image failed: {}", stored.error());
      } else {
        image_path = *stored;
        if (!image_path.empty()) Logf("[ACCESS-EVENT] \U0001f4f8 Uploaded access snapshot image -> {}", image_path);
      }
    }
  } else {
    LogLine("[ACCESS-EVENT] \u23e9 Skipped snapshot image upload (UPLOAD_CAPTURE_IMAGE is disabled)");
  }

  AccessRecordSchema record = BuildAccessRecord(event, std::move(image_path));
  // MQTT is taken whenever the link currently holds a client. The call then returns success
  // without any HTTP fallback.
  if (auto client = CurrentClient(link_)) {
    LogLine("[ACCESS-EVENT] Publishing access scan event via MQTT (Topic: core/event/access-scan)");
    mqtt::Publish(client, "core/event/access-scan", EventEnvelope(*tenant, config->GatewayID, ToJson(record)));
    return {};
  }
  Logf("[ACCESS-EVENT] Pushing access scan record to Core API via HTTP (Result: {}, Image: {})", record.Result,
       record.CaptureImagePath);
  return sendAccessRecordHTTP(*config, ToJson(record));
}

// Follows the same path as PushAccessEventData, but wraps a config error, and uploads the capture
// and plate images independently, so one can fail while the other's path is kept.
Result<void> AccessRecordAdapterImpl::PushLicensePlateRecognitionEvent(const LicensePlateRecognitionEventSchema& event) {
  auto cached = config_.Read();
  if (!cached) return Fail(Wrap("failed to get app config", cached.error()));
  const AppConfig* config = cached->get();
  auto tenant = ParseTenant(config->TenantID);
  if (!tenant) return Fail(tenant.error());

  LicensePlateRecordSchema record;
  if (settings::UploadCaptureImage()) {
    if (!event.CaptureImageBytes.data.empty()) {
      auto stored = UploadFileFromBytes(*tenant, event.CaptureImageBytes.data, "VEHICLE_CAPTURE_IMAGE");
      if (stored) record.CaptureImagePath = *stored;
      else Logf("[IMPORT ERROR] Upload access record failed : {}\n", stored.error());
    }
    if (!event.LicensePlateImageBytes.data.empty()) {
      auto stored = UploadFileFromBytes(*tenant, event.LicensePlateImageBytes.data, "LICENSE_PLATE_IMAGE");
      if (stored) record.LicensePlateImagePath = *stored;
      else Logf("[IMPORT ERROR] Upload access record failed : {}\n", stored.error());
    }
  } else {
    LogLine("[LPR-EVENT] \u23e9 Skipped image upload (UPLOAD_CAPTURE_IMAGE is disabled)");
  }
  record.LicensePlateText = event.LicensePlateText;
  record.AccessControlDeviceID = event.AccessControlDeviceID;
  record.Result = event.Result;
  record.RecordTime = event.RecordTime;

  if (auto client = CurrentClient(link_)) {
    mqtt::Publish(client, "core/event/license-plate", EventEnvelope(*tenant, config->GatewayID, ToJson(record)));
    return {};
  }
  return sendAccessRecordHTTP(*config, ToJson(record));
}

// Any failure is returned to the worker job, which records it on the status model; the body is
// logged so the record can be replayed by hand.
Result<void> AccessRecordAdapterImpl::sendAccessRecordHTTP(const AppConfig& config, const OrderedJson& record) {
  std::string body;
  try {
    // DumpJson may throw, for example on invalid UTF-8, and this converts that into an error
    // result instead of letting it escape the worker.
    body = DumpJson(record);
  } catch (const std::exception& e) {
    return Fail(Errorf("failed to marshal access record: {}", e.what()));
  }
  HttpRequest req;
  req.method = "POST";
  req.url = settings::CoreApiBaseUrl() + "/api/public/access-scan";
  req.same_origin_redirects = true;  // the signature headers must not reach another host
  req.headers.emplace_back("Content-Type", "application/json");
  SetPublicAPIAuthHeaders(req.headers, config.TenantID, config.GatewayID);
  req.body = body;
  req.max_response_bytes = 1 << 20;  // the answer is never read

  auto resp = http_->Do(req);
  if (!resp) {
    Logf("[HTTP-PUSH] Failed to push access scan record: {}", resp.error());
    Logf("[HTTP-PUSH] Undelivered record (not retried): {}", body);
    return Fail(resp.error());
  }
  // Only 200 to 299 count as delivered; a 3xx left after redirect handling is a failure.
  if (resp->status >= 200 && resp->status <= 299) {
    LogLine("[HTTP-PUSH] Successfully pushed access scan record to Core API");
    return {};
  }
  Logf("[HTTP-PUSH] Core returned non-2xx status: {}", resp->status);
  Logf("[HTTP-PUSH] Undelivered record (not retried): {}", body);
  return Fail(Errorf("core API returned status: {}", resp->status));
}

// ---------------------------------------------------------------------------------------

PushDataOptions PushDataOptionsFromSettings() {
  // Reads the three bounds from settings, with the same defaults as PushDataOptions.
  PushDataOptions o;
  o.workers = static_cast<size_t>(settings::IntAtLeast("EVENT_FORWARD_WORKERS", 8, 1));
  o.max_queued_events = static_cast<size_t>(settings::IntAtLeast("EVENT_QUEUE_MAX_EVENTS", 10000, 1));
  o.max_queued_bytes = static_cast<size_t>(settings::IntAtLeast("EVENT_QUEUE_MAX_BYTES", 256 << 20, 1));
  return o;
}

// Fixed worker threads share one FIFO job deque. `queued` and `queued_bytes` are raised in Submit
// and lowered only after a job has finished running, so the bounds cover running jobs as well as
// waiting ones.
struct PushDataServiceImpl::Pool {
  struct Job {
    std::function<void()> work;
    size_t bytes = 0;
    int64_t enqueued_ms = 0;  // for the status page's oldest age
  };

  PushDataOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;            // work available or stopping
  mutable std::condition_variable idle;  // queued reached 0
  std::deque<Job> jobs;
  size_t queued = 0, queued_bytes = 0;  // waiting plus running
  uint64_t accepted = 0, forwarded = 0, overflow = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  explicit Pool(PushDataOptions o) : options(o) {
    // A zero worker count still yields one thread, so submitted work always runs.
    for (size_t i = 0; i < std::max<size_t>(1, options.workers); ++i) threads.emplace_back([this] { Run(); });
  }
  // Workers exit only once `jobs` is empty, so everything already queued is run before the joins
  // return.
  ~Pool() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
  }

  bool Submit(std::function<void()> work, size_t bytes) {
    uint64_t refused = 0;
    size_t now_queued = 0, now_bytes = 0;
    {
      std::lock_guard lock(mu);
      // With max_queued_events 10000 and 10000 queued, 10001 > 10000 refuses the event. An event
      // whose own bytes exceed max_queued_bytes is refused even when the queue is empty.
      if (queued + 1 > options.max_queued_events || queued_bytes + bytes > options.max_queued_bytes) {
        refused = ++overflow;
        now_queued = queued;
        now_bytes = queued_bytes;
      } else {
        ++queued;
        queued_bytes += bytes;
        ++accepted;
        jobs.push_back(Job{std::move(work), bytes, UnixMillisNow()});
      }
    }
    // `refused` is the new overflow count, which is at least 1, so it also serves as the refusal
    // flag. Logging happens after the lock is released.
    if (refused) {
      Logf("[ACCESS-EVENT] \u26a0\ufe0f Event forwarding queue is full ({} events, {} bytes waiting); event refused "
           "(overflow count: {})",
           now_queued, now_bytes, refused);
      return false;
    }
    cv.notify_one();
    return true;
  }

  void Run() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu);
        // The predicate guards against spurious wake-ups. When stopping, the wait returns while
        // jobs remain, and the worker keeps draining them.
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping with nothing left
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Exceptions are swallowed so that one failing event cannot kill the worker or skip the
      // counter update below.
      try {
        job.work();
      } catch (const std::exception& e) {
        Logf("[ACCESS-EVENT] forwarding failed: {}", e.what());
      } catch (...) {
      }
      job.work = nullptr;  // frees the event before the bytes are given back
      {
        std::lock_guard lock(mu);
        // `forwarded` counts every finished job, failures included. `idle` wakes WaitIdle and
        // Drain once the last job finishes.
        --queued;
        queued_bytes -= job.bytes;
        ++forwarded;
        if (queued == 0) idle.notify_all();
      }
    }
  }
};

// With an outbox, the pool gets one worker and the default bounds. Only the outbox path is used
// after that.
PushDataServiceImpl::PushDataServiceImpl(std::shared_ptr<AccessRecordAdapter> adapter, PushDataOptions options,
                                         std::shared_ptr<EventOutbox> outbox)
    : adapter_(std::move(adapter)),
      pool_(std::make_unique<Pool>(outbox ? PushDataOptions{.workers = 1} : options)),
      outbox_(std::move(outbox)) {}

// Without an outbox, the answer is given synchronously by the in-memory path. With one, `done`
// fires from the outbox callback and the status model records the event as received or refused.
void PushDataServiceImpl::PushDataDeferred(std::any data, std::string_view kind, PushDone done) {
  if (!outbox_) {
    done(PushDataToDestination(std::move(data), kind));
    return;
  }
  // `done` is moved into the returned callback, so at most one answer_for call may happen per
  // invocation; only one branch reaches it.
  auto answer_for = [&done](std::string device, std::string result) {
    return [done = std::move(done), device = std::move(device), result = std::move(result)](bool accepted) {
      StatusHook([&](StatusModel& s) {
        if (accepted) s.RecordEventReceived(device, result);
        else s.RecordEventRefused(device);
      });
      done(accepted ? kProcessingComplete : kEventQueueFull);
    };
  };
  if (kind == "face-recognition") {
    if (auto* event = std::any_cast<AccessEventSchema>(&data))
      return outbox_->Accept(*event, answer_for(event->DeviceInformation.ID, event->Result));
  } else if (kind == "license-plate-recognition") {
    if (auto* event = std::any_cast<LicensePlateRecognitionEventSchema>(&data))
      return outbox_->Accept(*event, answer_for(event->AccessControlDeviceID, event->Result));
  }
  // An unknown kind or record type is answered as complete at once, matching
  // PushDataToDestination.
  auto answer = [done = std::move(done)](bool) { done(kProcessingComplete); };
  answer(true);
}

PushDataServiceImpl::~PushDataServiceImpl() = default;

std::string PushDataServiceImpl::PushDataToDestination(std::any data, std::string_view kind) {
  if (outbox_) {
    // Blocks the caller until the outbox answers. The answer may come from another thread, or at
    // once for unknown kinds.
    std::promise<std::string> result;
    auto future = result.get_future();
    PushDataDeferred(std::move(data), kind, [&result](std::string_view r) { result.set_value(std::string(r)); });
    return future.get();
  }
  std::function<void()> work;
  size_t bytes = 0;
  std::string device_id;
  auto adapter = adapter_;
  // The outcome of a forwarding, for the status page.
  auto record = [](const std::string& device, const Result<void>& sent) {
    StatusHook([&](StatusModel& s) {
      if (sent) s.RecordEventForwarded(device);
      else s.RecordEventFailed(device, sent.error().message());
    });
  };
  if (kind == "face-recognition") {
    auto* event = std::any_cast<AccessEventSchema>(&data);
    if (!event) return std::string(kProcessingComplete);
    // The byte estimate is the struct size plus the image payloads. For example, a 200 KiB capture
    // adds 204800 to sizeof(AccessEventSchema).
    bytes = sizeof(AccessEventSchema) + event->CaptureImageBytes.data.size();
    device_id = event->DeviceInformation.ID;
    // The event is marked received before the queue decides; a refusal is then recorded separately
    // below.
    StatusHook([&](StatusModel& s) { s.RecordEventReceived(device_id, event->Result); });
    // The event, image bytes included, is moved out of `data` into the job. `adapter` is held by
    // value so the job keeps it alive.
    work = [adapter, record, e = std::move(*event)] { record(e.DeviceInformation.ID, adapter->PushAccessEventData(e)); };
  } else if (kind == "license-plate-recognition") {
    auto* event = std::any_cast<LicensePlateRecognitionEventSchema>(&data);
    if (!event) return std::string(kProcessingComplete);
    bytes = sizeof(LicensePlateRecognitionEventSchema) + event->CaptureImageBytes.data.size() +
            event->LicensePlateImageBytes.data.size();
    device_id = event->AccessControlDeviceID;
    StatusHook([&](StatusModel& s) { s.RecordEventReceived(device_id, event->Result); });
    work = [adapter, record, e = std::move(*event)] {
      record(e.AccessControlDeviceID, adapter->PushLicensePlateRecognitionEvent(e));
    };
  } else {
    return std::string(kProcessingComplete);
  }
  // When refused, the work and its event are dropped here and are not retried.
  if (!pool_->Submit(std::move(work), bytes)) {
    StatusHook([&](StatusModel& s) { s.RecordEventRefused(device_id); });
    return std::string(kEventQueueFull);
  }
  return std::string(kProcessingComplete);
}

// jobs.front() is the oldest waiting job because jobs are appended at the back. Running jobs have
// left the deque, so they do not count toward the oldest age.
PushDataStats PushDataServiceImpl::Stats() const {
  std::lock_guard lock(pool_->mu);
  PushDataStats stats{pool_->accepted, pool_->forwarded, pool_->overflow, pool_->queued, pool_->queued_bytes};
  if (!pool_->jobs.empty()) stats.oldest_waiting_ms = pool_->jobs.front().enqueued_ms;
  return stats;
}

// Returns at once when nothing is queued; the predicate is checked before waiting.
bool PushDataServiceImpl::WaitIdle(Duration timeout) const {
  std::unique_lock lock(pool_->mu);
  return pool_->idle.wait_for(lock, timeout, [&] { return pool_->queued == 0; });
}

// In outbox mode, the returned outcome is all zeros because the outbox does its own draining.
DrainOutcome PushDataServiceImpl::Drain(Duration bound) const {
  DrainOutcome out;
  if (outbox_) {
    // What is not delivered in time stays on disk for the next start.
    outbox_->Drain(bound);
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(pool_->mu);
    out.queued_at_start = pool_->queued;
    const uint64_t forwarded_before = pool_->forwarded;
    pool_->idle.wait_for(lock, bound, [&] { return pool_->queued == 0; });
    // This counts jobs finished while waiting. For example, 5 queued at the start and 3 finished
    // gives delivered 3 and still_queued 2.
    out.delivered = static_cast<size_t>(pool_->forwarded - forwarded_before);
    out.still_queued = pool_->queued;
  }
  // Nothing is logged when the queue was already empty.
  if (out.queued_at_start > 0) {
    Duration took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    Logf("[SHUTDOWN] Event forwarding drained: {} of {} queued events forwarded in {}, {} still queued", out.delivered,
         out.queued_at_start, FormatDuration(took), out.still_queued);
  }
  return out;
}

}  // namespace norvane
