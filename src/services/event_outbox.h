#pragma once
// Durable event forwarding: an accepted access or licence-plate event is committed to the
// outbox on disk before the device gets its 200, and stays there until the core has it.
//
// One forwarding thread takes entries in arrival order per device (lane). For each lane's
// next entry it stores the pictures first (on the worker pool; a failed store is retried
// with back-off, never dropped, and later entries of that device wait), then publishes the
// record on the broker connection and moves on; the entry is deleted when the broker
// acknowledges it. A publication handed to the connection is never sent again by the
// outbox: the connection keeps it across reconnections and resends it itself (MqttClient::
// PublishHeld). While the broker is away, entries older than the fallback age are posted to
// the core's HTTP API instead; in HTTP mode every entry is posted, one at a time per lane,
// deleted on a 2xx and retried with back-off otherwise. Nothing has an attempt limit; only
// the age bound drops an entry (logged and counted).
//
// After a start the outbox is replayed first: every entry left on disk is forwarded before
// new ones of the same device.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/mqtt_client.h"
#include "core/http_client.h"
#include "core/records.h"
#include "core/time.h"
#include "services/outbox_status.h"

namespace norvane {

struct OutboxOptions {
  std::string path = "outbox.db";       // beside config.json
  int64_t max_bytes = int64_t(1) << 30;  // OUTBOX_MAX_BYTES
  Duration max_age = std::chrono::hours(24 * 30);  // OUTBOX_MAX_AGE_DAYS
  Duration http_fallback_after = 60s;    // OUTBOX_HTTP_FALLBACK_SECONDS
  Duration retry_first = 1s;             // back-off of a failed picture store or HTTP post
  Duration retry_max = 30s;
  size_t workers = 4;                    // picture stores and HTTP posts at once
  bool mqtt_mode = true;                 // false: every entry goes to the core's HTTP API
  Duration ping_timeout = 5s;            // broker silent this long on a publication: degraded
};
// From OUTBOX_PATH, OUTBOX_MAX_BYTES, OUTBOX_MAX_AGE_DAYS, OUTBOX_HTTP_FALLBACK_SECONDS,
// MQTT_PING_TIMEOUT_SECONDS and the communication mode.
OutboxOptions OutboxOptionsFromSettings();
// OUTBOX_ENABLED: on unless "false" or "0".
bool OutboxEnabled();

class EventOutbox {
 public:
  // Opens the file (a damaged one is moved aside) and starts forwarding, replay first.
  static Result<std::shared_ptr<EventOutbox>> Open(OutboxOptions options, MqttLinkPtr link,
                                                   std::shared_ptr<HttpClient> http = nullptr);
  ~EventOutbox();  // stops forwarding; what is left stays on disk
  EventOutbox(const EventOutbox&) = delete;
  EventOutbox& operator=(const EventOutbox&) = delete;

  // Commits the event; `done(true)` once it is on disk, `done(false)` when the outbox is full
  // or the disk refused it (the device should send it again). An event of an unpaired
  // gateway (tenant not a UUID) is not kept and reports true, as it was never forwarded.
  using Done = std::function<void(bool accepted)>;
  void Accept(const AccessEventSchema& event, Done done);
  void Accept(const LicensePlateRecognitionEventSchema& event, Done done);

  OutboxStatus Status() const;
  // Waits until the outbox is empty (tests and benchmarks); false on time-out.
  bool WaitEmpty(Duration timeout) const;
  // On shutdown, once nothing new arrives: forwarding goes on and acknowledgements are
  // awaited for at most `bound`; then forwarding stops and the rest stays on disk. Logs one
  // line with the outcome.
  void Drain(Duration bound);

  struct Impl;

 private:
  explicit EventOutbox(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The process's outbox, opened from the settings and registered for health and metrics.
// Null when OUTBOX_ENABLED turns it off or the file cannot be opened (logged): events are
// then forwarded from memory as before.
std::shared_ptr<EventOutbox> OpenEventOutbox(MqttLinkPtr link);

}  // namespace norvane
