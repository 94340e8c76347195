#pragma once
// The live status of the site as the page and monitoring see it: per device and server,
// reachability (from the liveness probes) with the time of its last change, the last event
// and the events of the last hour, the last push-registration check and the person-sync
// outcomes; for the gateway, the broker link, the outbox, events received, forwarded,
// refused and failed per minute for the last hour, and the last errors.
//
// Fed by one-line hooks where things already happen (see the Status* functions at the
// end); read by GET /api/status and GET /metrics through Snapshot(). Memory is bounded
// whatever arrives: one fixed ring of 60 minute buckets for the gateway and one per peer,
// peers only for configured entries (plus a small allowance for event ids seen before the
// first probe, pruned by the next one), texts capped, 50 errors kept. About 500 bytes per
// device: 2,000 devices after an hour of events hold about 1 MB (bench/status_bench).
//
// Thread-safe: one mutex, held only to copy or bump a few fields.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

inline constexpr size_t kStatusMinutes = 60;
inline constexpr size_t kStatusErrorsKept = 50;

struct MinuteCounts {
  uint32_t received = 0, forwarded = 0, refused = 0, failed = 0;
};

// Where events wait for the core: the forwarding queue today, the durable outbox later.
// Times are Unix milliseconds, 0 when unknown.
struct OutboxSnapshot {
  std::string source = "queue";  // "queue" or "outbox"
  uint64_t depth = 0;            // events waiting or in delivery
  uint64_t bytes = 0;            // bytes they hold
  int64_t oldest_ms = 0;         // when the oldest waiting event arrived
  int64_t last_delivery_ms = 0;  // when an event last reached the core
  uint64_t delivered = 0, refused = 0, expired = 0, failed = 0;  // since start
};

enum class Reach : uint8_t { kUnknown, kReachable, kUnreachable };

// One device or server as read. Times are Unix milliseconds, 0 when never.
struct PeerStatus {
  std::string id;
  bool server = false;
  Reach reach = Reach::kUnknown;
  int64_t since_ms = 0;       // last change of `reach` (first probe counts as one)
  int64_t last_probe_ms = 0;
  int64_t last_event_ms = 0;
  std::string last_event_result;
  uint64_t events_total = 0;
  uint32_t events_last_hour = 0;
  int64_t push_check_ms = 0;
  bool push_ok = false;
  std::string push_text;
  uint64_t sync_success = 0, sync_failure = 0;
  int64_t last_sync_ms = 0;
};

struct StatusError {
  int64_t time_ms = 0;  // the latest occurrence
  std::string area, text;
  uint32_t repeats = 1;  // the same error in a row (an unpaired keep-alive every interval) is one entry
};

struct StatusSnapshot {
  int64_t taken_ms = 0;
  std::string mqtt_state;  // "connected", "disconnected", "disabled" or "" when never told
  int64_t mqtt_since_ms = 0;
  OutboxSnapshot outbox;
  int64_t first_minute_ms = 0;                       // start of minutes[0]
  std::array<MinuteCounts, kStatusMinutes> minutes;  // oldest first; the last is the current minute
  uint64_t received_total = 0, forwarded_total = 0, refused_total = 0, failed_total = 0;
  std::vector<PeerStatus> peers;   // devices then servers, by id
  std::vector<StatusError> errors; // newest first
  uint64_t errors_total = 0;
};

// One probe outcome, as the liveness report gives it.
struct ProbeOutcome {
  std::string id;
  bool server = false;
  bool reachable = false;
};

class StatusModel {
 public:
  using Clock = std::function<int64_t()>;  // Unix milliseconds
  explicit StatusModel(Clock now = {});
  ~StatusModel();

  // Liveness: every configured device and server with its probe result. Peers absent from
  // the report are forgotten (the configuration no longer has them).
  void RecordLiveness(const std::vector<ProbeOutcome>& outcomes);

  // Events, by the device id the push named.
  void RecordEventReceived(std::string_view device_id, std::string_view result);
  void RecordEventForwarded(std::string_view device_id);
  void RecordEventRefused(std::string_view device_id);
  void RecordEventFailed(std::string_view device_id, std::string_view error);

  // Push-registration check of a device, or of a server with `server` (callback registration
  // now; the push watchdog later).
  void RecordPushCheck(std::string_view id, bool ok, std::string_view text, bool server = false);
  // Person-sync outcomes reported for one device.
  void RecordPersonSync(std::string_view device_id, uint64_t successes, uint64_t failures);

  // Broker link: "connected", "disconnected" or "disabled"; a change is timed, and a lost
  // connection also lands among the errors.
  void RecordMqttState(std::string_view state);
  // Polled on each snapshot, so a link that drops between hooks is still seen.
  void SetMqttStateSource(std::function<std::string()> source);

  // The outbox: either pushed (RecordOutbox) or polled on each snapshot (SetOutboxSource).
  void RecordOutbox(const OutboxSnapshot& outbox);
  void SetOutboxSource(std::function<OutboxSnapshot()> source);

  // `area` is a short tag ("mqtt", "event", "keep-alive"); texts carry ids, never secrets.
  void RecordError(std::string_view area, std::string_view text);

  StatusSnapshot Snapshot();
  // Bytes the model holds now (approximate: containers and strings included).
  size_t MemoryBytes() const;

 private:
  struct Peer;
  struct Ring;
  Peer* FindPeer(std::string_view id, bool server);
  Peer* PeerForEvent(std::string_view id);
  void AddMinute(int64_t now, MinuteCounts delta);
  void PushError(int64_t now, std::string_view area, std::string_view text);

  Clock now_;
  mutable std::mutex mu_;
  std::map<std::string, Peer, std::less<>> devices_, servers_;
  size_t unprobed_ = 0;  // device entries made by events, not by a probe
  std::unique_ptr<Ring> gateway_;
  uint64_t received_ = 0, forwarded_ = 0, refused_ = 0, failed_ = 0;
  int64_t last_forwarded_ = 0;  // the outbox's last delivery when its source gives none
  std::string mqtt_state_;
  int64_t mqtt_since_ = 0;
  OutboxSnapshot outbox_;
  std::deque<StatusError> errors_;
  uint64_t errors_total_ = 0;
  std::function<std::string()> mqtt_source_;
  std::function<OutboxSnapshot()> outbox_source_;

};

// The process's model for the hooks; none installed means the hooks do nothing.
StatusModel* CurrentStatusModel();
void InstallStatusModel(StatusModel* model);
// Installs a model while alive (tests), then restores the previous one.
class ScopedStatusModel {
 public:
  explicit ScopedStatusModel(StatusModel* model) : previous_(CurrentStatusModel()) { InstallStatusModel(model); }
  ~ScopedStatusModel() { InstallStatusModel(previous_); }
  ScopedStatusModel(const ScopedStatusModel&) = delete;
  ScopedStatusModel& operator=(const ScopedStatusModel&) = delete;

 private:
  StatusModel* previous_;
};

// Hooks: `StatusHook([&](StatusModel& s) { s.RecordX(...); })` runs only with a model.
template <class F>
inline void StatusHook(F&& f) {
  if (StatusModel* s = CurrentStatusModel()) f(*s);
}

int64_t UnixMillisNow();

}  // namespace norvane
