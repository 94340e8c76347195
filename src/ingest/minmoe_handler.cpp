/*
 * Handles one MinMoe push in a fixed order: decode, classify, check for a repeat, map, then
 * forward. Only access events reach forwarding. A serial number already forwarded from the same
 * device within the window is answered without being forwarded again. The seen_ map, guarded by
 * mu_, is written by Repeat before forwarding and rolled back when forwarding refuses the record.
 * The counters are separate atomics, so GetCounts reads each one alone and not all four as one
 * snapshot.
 */
#include "ingest/minmoe_handler.h"

#include "core/log.h"
#include "core/settings.h"
#include "ingest/minmoe_events.h"

namespace norvane {

namespace {
// Cap on remembered (device, serial) pairs, so memory stays bounded when many serials arrive
// inside one window.
constexpr size_t kMaxRemembered = 4096;
}

MinMoeHandler::MinMoeHandler(std::shared_ptr<PushDataService> push, Keep keep, std::chrono::seconds dedupe_window)
    : push_(std::move(push)), keep_(std::move(keep)), window_(dedupe_window) {}

// Uses steady_clock, so wall-clock changes do not move the window. With the default 120 s window,
// a pair seen 119 s ago is a repeat; at 120 s it is stored again with a fresh time.
bool MinMoeHandler::Repeat(const std::string& device, int64_t serial) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto key = std::make_pair(device, serial);
  if (auto it = seen_.find(key); it != seen_.end() && now - it->second < window_) return true;
  // When the map is full, every entry older than the window is dropped first. If all entries are
  // still young, the next line drops the one with the smallest key (lowest device text, then
  // serial), so the new pair always fits.
  if (seen_.size() >= kMaxRemembered)
    std::erase_if(seen_, [&](const auto& e) { return now - e.second >= window_; });
  if (seen_.size() >= kMaxRemembered) seen_.erase(seen_.begin());
  seen_[key] = now;
  return false;
}

web::WebResponse MinMoeHandler::AccessEvent(const web::WebRequest& request) {
  const std::string device = request.Param("id");
  auto event = minmoe::DecodePush(request.Header("Content-Type"), request.body, settings::LocationTimeZone());
  if (!event) {
    ++undecodable_;
    Logf("[MINMOE] Push from device {} could not be decoded: {}", device, event.error());
    if (keep_) keep_(request);
    return web::WebResponse::Message(400, "event could not be decoded");
  }
  auto c = minmoe::Classify(event->major, event->sub);
  // Door, exception, operation and unknown events still get the empty 200, so the terminal is
  // satisfied, and the request goes to keep_.
  if (c.kind != minmoe::Kind::kAccess) {
    ++not_access_;
    if (keep_) keep_(request);
    return web::WebResponse{200, "", "", {}};
  }
  // Only events that carry serialNo can be checked for repeats; without one, every push is
  // forwarded.
  if (event->serial_no && Repeat(device, *event->serial_no)) {
    ++duplicates_;
    return web::WebResponse{200, "", "", {}};
  }
  AccessEventSchema record = minmoe::MapEvent(*event, c, device);
  if (!event->current_event)
    Logf("[MINMOE] Buffered event {} from device {} recorded at {}", event->serial_no.value_or(-1), device,
         record.RecordTime.ToRFC3339());
  if (push_->PushDataToDestination(std::move(record), "face-recognition") != kProcessingComplete) {
    // Repeat stored the pair before forwarding, so without this erase the resend inside the window
    // would be counted as a duplicate and never forwarded.
    if (event->serial_no) {
      std::lock_guard lock(mu_);
      seen_.erase({device, *event->serial_no});  // the terminal sends it again
    }
    return web::WebResponse::Message(503, "Event queue is full, try again later");
  }
  ++forwarded_;
  return web::WebResponse{200, "", "", {}};
}

MinMoeHandler::Counts MinMoeHandler::GetCounts() const {
  return {forwarded_.load(), not_access_.load(), duplicates_.load(), undecodable_.load()};
}

}  // namespace norvane
