#pragma once
// Event forwarding: vendor endpoints hand an access or licence-plate event to the
// PushDataService, which answers at once and forwards it to the core in the background
// (capture images stored first, then an MQTT publication or a signed POST).
//
// The event record, image bytes included, moves into the background work. That work runs
// on a bounded pool with a queue bounded by count and by bytes; past either bound the event
// is refused (the endpoint answers 503), counted and logged, so a burst or a slow object
// store never exhausts memory or threads.

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/mqtt_client.h"
#include "core/config_store.h"
#include "core/http_client.h"
#include "core/records.h"

namespace norvane {

inline constexpr std::string_view kProcessingComplete = "Processing complete";
inline constexpr std::string_view kEventQueueFull = "event queue is full";

class PushDataService {
 public:
  virtual ~PushDataService() = default;
  // `data` holds an AccessEventSchema ("face-recognition") or a
  // LicensePlateRecognitionEventSchema ("license-plate-recognition"); any other kind or
  // record type is ignored. Returns kProcessingComplete, or kEventQueueFull when the
  // forwarding queue has no room for the event.
  virtual std::string PushDataToDestination(std::any data, std::string_view kind) = 0;
  // As PushDataToDestination, but the outcome may come later, from another thread: with the
  // durable outbox an event counts as taken only once it is on disk.
  using PushDone = std::function<void(std::string_view result)>;
  virtual void PushDataDeferred(std::any data, std::string_view kind, PushDone done) {
    done(PushDataToDestination(std::move(data), kind));
  }
};

class EventOutbox;

// The core's access record, keys in this order.
struct AccessRecordSchema {
  std::string AccessControlDeviceID, PersonID, PersonCode, PersonName, CardNumber, LicensePlateText, AccessMethod,
      Result;
  Time RecordTime;
  std::string CaptureImagePath;
  static auto JsonFields() {
    using T = AccessRecordSchema;
    return std::make_tuple(Key("accessControlDeviceId", &T::AccessControlDeviceID), Key("personId", &T::PersonID),
                           Key("personCode", &T::PersonCode), Key("personName", &T::PersonName),
                           Key("cardNumber", &T::CardNumber), Key("licensePlateText", &T::LicensePlateText),
                           Key("accessMethod", &T::AccessMethod), Key("result", &T::Result),
                           Key("recordTime", &T::RecordTime), Key("captureImagePath", &T::CaptureImagePath));
  }
};

// The core's licence-plate record, keys in this order.
struct LicensePlateRecordSchema {
  std::string LicensePlateText, AccessControlDeviceID, Result;
  Time RecordTime;
  std::string CaptureImagePath, LicensePlateImagePath;
  static auto JsonFields() {
    using T = LicensePlateRecordSchema;
    return std::make_tuple(Key("licensePlateText", &T::LicensePlateText),
                           Key("accessControlDeviceId", &T::AccessControlDeviceID), Key("result", &T::Result),
                           Key("recordTime", &T::RecordTime), Key("captureImagePath", &T::CaptureImagePath),
                           Key("licensePlateImagePath", &T::LicensePlateImagePath));
  }
};

// Builds the outbound record from an event and its stored image path.
AccessRecordSchema BuildAccessRecord(const AccessEventSchema& event, std::string capture_image_path);

// Delivers events to the core: MQTT when the link holds a client, else HTTP.
class AccessRecordAdapter {
 public:
  virtual ~AccessRecordAdapter() = default;
  virtual Result<void> PushAccessEventData(const AccessEventSchema& event) = 0;
  virtual Result<void> PushLicensePlateRecognitionEvent(const LicensePlateRecognitionEventSchema& event) = 0;
};

class AccessRecordAdapterImpl : public AccessRecordAdapter {
 public:
  // `http` defaults to a client with a 10 s whole-request time-out.
  explicit AccessRecordAdapterImpl(MqttLinkPtr link, std::shared_ptr<HttpClient> http = nullptr);
  Result<void> PushAccessEventData(const AccessEventSchema& event) override;
  Result<void> PushLicensePlateRecognitionEvent(const LicensePlateRecognitionEventSchema& event) override;

 private:
  // POSTs to <core>/api/public/access-scan with the signature headers; not retried. A
  // failed delivery is logged with the whole record as one JSON line for replay.
  Result<void> sendAccessRecordHTTP(const AppConfig& config, const OrderedJson& record);
  MqttLinkPtr link_;
  std::shared_ptr<HttpClient> http_;
  // Tenant and gateway ids per event without parsing config.json each time; a save is
  // seen by the next event.
  CachedConfigReader config_;
};

struct PushDataOptions {
  size_t workers = 8;                  // EVENT_FORWARD_WORKERS
  size_t max_queued_events = 10000;    // EVENT_QUEUE_MAX_EVENTS (waiting and running)
  size_t max_queued_bytes = 256u << 20;  // EVENT_QUEUE_MAX_BYTES (image bytes held)
};
PushDataOptions PushDataOptionsFromSettings();

struct PushDataStats {
  uint64_t accepted = 0;   // events queued
  uint64_t forwarded = 0;  // forwarding finished (delivered or failed, as logged)
  uint64_t overflow = 0;   // refused for want of room
  size_t queued = 0;       // waiting or running now
  size_t queued_bytes = 0;
  int64_t oldest_waiting_ms = 0;  // Unix ms the oldest event still waiting arrived; 0 when none waits
};

// What a bounded drain on shutdown achieved.
struct DrainOutcome {
  size_t queued_at_start = 0;  // waiting or running when the drain began
  size_t delivered = 0;        // forwarding finished during the drain
  size_t still_queued = 0;     // waiting or running when the drain ended
};

class PushDataServiceImpl : public PushDataService {
 public:
  // With an `outbox`, events are committed to it and forwarded from there (the adapter and
  // the in-memory queue are then unused).
  PushDataServiceImpl(std::shared_ptr<AccessRecordAdapter> adapter, PushDataOptions options = {},
                      std::shared_ptr<EventOutbox> outbox = nullptr);
  ~PushDataServiceImpl() override;  // finishes queued work, then joins the workers
  std::string PushDataToDestination(std::any data, std::string_view kind) override;
  void PushDataDeferred(std::any data, std::string_view kind, PushDone done) override;
  PushDataStats Stats() const;
  // Waits until nothing is queued or running (tests and benchmarks); false on time-out.
  bool WaitIdle(Duration timeout) const;
  // On shutdown, once no new events can arrive: lets the workers forward what is queued for
  // at most `bound`, then logs one line with the outcome (none when nothing was queued).
  // Events still queued at the bound are left to end with the process.
  DrainOutcome Drain(Duration bound) const;

 private:
  struct Pool;
  std::shared_ptr<AccessRecordAdapter> adapter_;
  std::unique_ptr<Pool> pool_;
  std::shared_ptr<EventOutbox> outbox_;
};

}  // namespace norvane
