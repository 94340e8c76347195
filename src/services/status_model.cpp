/*
 * Counts what happens to events, devices, servers, the broker link and the outbox, and hands out a
 * consistent copy on request. Every Record* method reads the clock first, then takes mu_ and bumps
 * a few fields. Per-minute counts live in 60-slot rings indexed by absolute minute modulo 60. The
 * gateway has one ring and each Peer has its own. RecordLiveness rebuilds the peer maps from each
 * probe report. Snapshot first polls the optional sources without the lock, then copies everything
 * under it, advancing the gateway ring so stale minutes read as zero.
 */
#include "services/status_model.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace norvane {

namespace {

// Head value of a ring that has never counted anything. Advance treats it like a gap of an hour or
// more and clears every bucket.
constexpr int64_t kNoMinute = std::numeric_limits<int64_t>::min();
constexpr size_t kMaxIdBytes = 128;       // an event id longer than this is no device of ours
constexpr size_t kMaxResultBytes = 32;
constexpr size_t kMaxPushTextBytes = 200;
constexpr size_t kMaxAreaBytes = 24;
constexpr size_t kMaxErrorBytes = 300;
constexpr size_t kMaxUnprobedDevices = 64;  // event ids seen before a probe listed them
// Used only by the MemoryBytes estimate.
constexpr size_t kMapNodeBytes = 48;        // a std::map node's own bookkeeping, roughly

std::atomic<StatusModel*> g_model{nullptr};

// Returns at most `max` bytes plus "..." when cut. Reading text[max] is in range because size >
// max here. Example: max 3 and "ab" followed by the two bytes 0xC3 0xA9. text[3] is a continuation
// byte (10xxxxxx), so n drops to 2, text[2] starts a character, and "ab..." is returned.
std::string Capped(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // Cut on a UTF-8 boundary so the JSON stays valid.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n)) + "...";
}

// Floor division, so times before the epoch still land in the right minute. -1 ms gives
// (-60000)/60000 = -1, not 0. -60000 gives -119999/60000 = -1.
int64_t MinuteOf(int64_t ms) { return ms >= 0 ? ms / 60000 : (ms - 59999) / 60000; }
// Keeps negative minutes in 0..59: minute -1 maps to slot 59, minute 61 to slot 1.
size_t Slot(int64_t minute) { return static_cast<size_t>(((minute % 60) + 60) % 60); }

// A ring of 60 buckets, one per minute, `head` being the newest bucket's minute. Moving to
// a later minute empties the buckets passed over.
template <class B>
void Advance(int64_t& head, std::array<B, kStatusMinutes>& buckets, int64_t minute) {
  // A jump of 60 minutes or more makes every bucket stale. Example: head 100 and minute 165 clears
  // all. Minute 102 clears only the slots of 101 and 102, then head becomes 102.
  if (head == kNoMinute || minute - head >= static_cast<int64_t>(kStatusMinutes)) {
    buckets.fill(B{});
  } else if (minute > head) {
    for (int64_t m = head + 1; m <= minute; ++m) buckets[Slot(m)] = B{};
  } else {
    // Head stays ahead of the clock, which is why callers count into Slot(min(minute, head)).
    return;  // the clock went back or stayed: keep counting into the newest bucket
  }
  head = minute;
}

// Treats a capacity up to 15 as held inside the string object (no heap block); a larger one adds
// its capacity plus the terminator.
size_t StringBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

// The gateway's ring, kept behind a unique_ptr.
struct StatusModel::Ring {
  int64_t head = kNoMinute;
  std::array<MinuteCounts, kStatusMinutes> buckets{};
};

// State of one device or server. Reach and since are set only by RecordLiveness; the event ring
// and counters are set by the event hooks. A peer made by an event stays Reach::kUnknown until a
// probe lists it.
struct StatusModel::Peer {
  Reach reach = Reach::kUnknown;
  bool probed = false;
  int64_t since = 0, probe = 0, last_event = 0;
  std::string result;
  uint64_t events_total = 0;
  int64_t head = kNoMinute;
  std::array<uint32_t, kStatusMinutes> events{};
  int64_t push_ms = 0;
  bool push_ok = false;
  std::string push_text;
  uint64_t sync_ok = 0, sync_failed = 0;
  int64_t sync_ms = 0;

  void CountEvent(int64_t now) {
    int64_t minute = MinuteOf(now);
    Advance(head, events, minute);
    events[Slot(std::min(minute, head))] += 1;
    ++events_total;
    last_event = now;
  }
  // Const, so it does not advance the ring; it skips buckets older than the hour ending at `now`
  // instead. Example: head 100 and now in minute 130 give oldest 71, so only minutes 100..71 (30
  // buckets) are summed.
  uint32_t LastHour(int64_t now) const {
    if (head == kNoMinute) return 0;
    int64_t oldest = MinuteOf(now) - static_cast<int64_t>(kStatusMinutes) + 1;
    uint32_t sum = 0;
    for (int64_t i = 0; i < static_cast<int64_t>(kStatusMinutes); ++i)
      if (head - i >= oldest) sum += events[Slot(head - i)];
    return sum;
  }
};

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty Clock falls back to the system clock.
StatusModel::StatusModel(Clock now) : now_(now ? std::move(now) : Clock(UnixMillisNow)), gateway_(std::make_unique<Ring>()) {}
StatusModel::~StatusModel() = default;

StatusModel::Peer* StatusModel::FindPeer(std::string_view id, bool server) {
  auto& map = server ? servers_ : devices_;
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

// Unknown ids make an entry only while under the cap. unprobed_ counts those entries and the next
// RecordLiveness resets it. Empty ids or ids over kMaxIdBytes never get one, so a flood of
// invented ids cannot grow the map.
StatusModel::Peer* StatusModel::PeerForEvent(std::string_view id) {
  if (Peer* p = FindPeer(id, false)) return p;
  if (id.empty() || id.size() > kMaxIdBytes || unprobed_ >= kMaxUnprobedDevices) return nullptr;
  ++unprobed_;
  return &devices_.emplace(std::string(id), Peer{}).first->second;
}

void StatusModel::AddMinute(int64_t now, MinuteCounts d) {
  int64_t minute = MinuteOf(now);
  Advance(gateway_->head, gateway_->buckets, minute);
  MinuteCounts& b = gateway_->buckets[Slot(std::min(minute, gateway_->head))];
  b.received += d.received;
  b.forwarded += d.forwarded;
  b.refused += d.refused;
  b.failed += d.failed;
}

// Capping happens before the comparison, so two long texts that differ only past the cap count as
// repeats. errors_total_ counts every occurrence, including folded repeats. The newest entry is at
// the front and the oldest is dropped beyond kStatusErrorsKept.
void StatusModel::PushError(int64_t now, std::string_view area, std::string_view text) {
  ++errors_total_;
  StatusError e{now, Capped(area, kMaxAreaBytes), Capped(text, kMaxErrorBytes)};
  if (!errors_.empty() && errors_.front().area == e.area && errors_.front().text == e.text) {
    errors_.front().time_ms = now;
    ++errors_.front().repeats;
    return;
  }
  errors_.push_front(std::move(e));
  if (errors_.size() > kStatusErrorsKept) errors_.pop_back();
}

// Moves each listed peer's state into fresh maps and then swaps them in. Any peer not in
// `outcomes`, including entries made by events, is dropped with its counters. A peer's first probe
// always counts as a change from kUnknown, so `since` is set.
void StatusModel::RecordLiveness(const std::vector<ProbeOutcome>& outcomes) {
  // The clock is read before the lock in every hook, so the Clock function never runs under mu_.
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  std::map<std::string, Peer, std::less<>> devices, servers;
  for (const auto& o : outcomes) {
    auto& from = o.server ? servers_ : devices_;
    auto& to = o.server ? servers : devices;
    Peer peer;
    if (auto it = from.find(o.id); it != from.end()) peer = std::move(it->second);
    Reach reach = o.reachable ? Reach::kReachable : Reach::kUnreachable;
    if (peer.reach != reach) {
      peer.reach = reach;
      peer.since = now;
    }
    peer.probed = true;
    peer.probe = now;
    to.insert_or_assign(o.id, std::move(peer));
  }
  devices_ = std::move(devices);
  servers_ = std::move(servers);
  unprobed_ = 0;
}

// The gateway totals count the event even when no peer entry can be made for its id.
void StatusModel::RecordEventReceived(std::string_view device_id, std::string_view result) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  ++received_;
  AddMinute(now, {.received = 1});
  if (Peer* p = PeerForEvent(device_id)) {
    p->CountEvent(now);
    p->result = Capped(result, kMaxResultBytes);
  }
}

// The device id is unused; last_forwarded_ stands in for the outbox's last delivery when its
// source reports 0.
void StatusModel::RecordEventForwarded(std::string_view) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  ++forwarded_;
  last_forwarded_ = now;
  AddMinute(now, {.forwarded = 1});
}

void StatusModel::RecordEventRefused(std::string_view device_id) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  ++refused_;
  AddMinute(now, {.refused = 1});
  PushError(now, "event", "event from device " + Capped(device_id, kMaxIdBytes) + " refused: forwarding queue is full");
}

void StatusModel::RecordEventFailed(std::string_view device_id, std::string_view error) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  ++failed_;
  AddMinute(now, {.failed = 1});
  PushError(now, "event",
            "failed to forward event from device " + Capped(device_id, kMaxIdBytes) + ": " + std::string(error));
}

// The error is recorded even for an id with no entry; the peer's push fields change only when the
// entry exists.
void StatusModel::RecordPushCheck(std::string_view id, bool ok, std::string_view text, bool server) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  if (!ok)
    PushError(now, "push",
              std::string("push registration of ") + (server ? "server " : "device ") + Capped(id, kMaxIdBytes) + ": " +
                  std::string(text));
  Peer* p = FindPeer(id, server);
  if (!p) return;
  p->push_ms = now;
  p->push_ok = ok;
  p->push_text = Capped(text, kMaxPushTextBytes);
}

// Never creates an entry: results for a device not yet probed are dropped.
void StatusModel::RecordPersonSync(std::string_view device_id, uint64_t successes, uint64_t failures) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  Peer* p = FindPeer(device_id, false);
  if (!p) return;
  p->sync_ok += successes;
  p->sync_failed += failures;
  p->sync_ms = now;
}

// A repeated state returns early, so mqtt_since_ keeps the time of the real change. Only
// connected→disconnected adds an error.
void StatusModel::RecordMqttState(std::string_view state) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  if (mqtt_state_ == state) return;
  if (mqtt_state_ == "connected" && state == "disconnected") PushError(now, "mqtt", "connection to the broker lost");
  mqtt_state_ = std::string(state);
  mqtt_since_ = now;
}

void StatusModel::SetMqttStateSource(std::function<std::string()> source) {
  std::lock_guard lock(mu_);
  mqtt_source_ = std::move(source);
}

void StatusModel::RecordOutbox(const OutboxSnapshot& outbox) {
  std::lock_guard lock(mu_);
  outbox_ = outbox;
}

void StatusModel::SetOutboxSource(std::function<OutboxSnapshot()> source) {
  std::lock_guard lock(mu_);
  outbox_source_ = std::move(source);
}

void StatusModel::RecordError(std::string_view area, std::string_view text) {
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  PushError(now, area, text);
}

// Sources are copied under the lock and called outside it. The Record* calls they feed relock mu_,
// so holding it across them would deadlock.
StatusSnapshot StatusModel::Snapshot() {
  std::function<std::string()> mqtt_source;
  std::function<OutboxSnapshot()> outbox_source;
  {
    std::lock_guard lock(mu_);
    mqtt_source = mqtt_source_;
    outbox_source = outbox_source_;
  }
  // Sources are asked without the lock: they take locks of their own.
  if (mqtt_source) RecordMqttState(mqtt_source());
  if (outbox_source) RecordOutbox(outbox_source());

  StatusSnapshot s;
  s.taken_ms = now_();
  std::lock_guard lock(mu_);
  s.mqtt_state = mqtt_state_;
  s.mqtt_since_ms = mqtt_since_;
  s.outbox = outbox_;
  // 0 means the source gave no delivery time.
  if (s.outbox.last_delivery_ms == 0) s.outbox.last_delivery_ms = last_forwarded_;
  const int64_t minute = MinuteOf(s.taken_ms);
  // Advancing zeroes the minutes that passed with no events before they are read. Example: taken
  // in minute 1000 gives first = 941, first_minute_ms = 941×60000, and minutes[59] is minute 1000.
  // If the clock went back, head stays later and the window ends at head.
  Advance(gateway_->head, gateway_->buckets, minute);
  const int64_t first = gateway_->head - static_cast<int64_t>(kStatusMinutes) + 1;
  s.first_minute_ms = first * 60000;
  for (size_t i = 0; i < kStatusMinutes; ++i) s.minutes[i] = gateway_->buckets[Slot(first + static_cast<int64_t>(i))];
  s.received_total = received_;
  s.forwarded_total = forwarded_;
  s.refused_total = refused_;
  s.failed_total = failed_;
  s.peers.reserve(devices_.size() + servers_.size());
  // Devices first, then servers, each in std::map key order, i.e. by id.
  for (const auto* map : {&devices_, &servers_}) {
    for (const auto& [id, p] : *map) {
      PeerStatus out;
      out.id = id;
      out.server = map == &servers_;
      out.reach = p.reach;
      out.since_ms = p.since;
      out.last_probe_ms = p.probe;
      out.last_event_ms = p.last_event;
      out.last_event_result = p.result;
      out.events_total = p.events_total;
      out.events_last_hour = p.LastHour(s.taken_ms);
      out.push_check_ms = p.push_ms;
      out.push_ok = p.push_ok;
      out.push_text = p.push_text;
      out.sync_success = p.sync_ok;
      out.sync_failure = p.sync_failed;
      out.last_sync_ms = p.sync_ms;
      s.peers.push_back(std::move(out));
    }
  }
  s.errors.assign(errors_.begin(), errors_.end());
  s.errors_total = errors_total_;
  return s;
}

// An estimate: fixed per-node and per-object sizes plus the heap blocks of the strings.
size_t StatusModel::MemoryBytes() const {
  std::lock_guard lock(mu_);
  size_t n = sizeof(*this) + sizeof(Ring);
  for (const auto* map : {&devices_, &servers_})
    for (const auto& [id, p] : *map)
      n += kMapNodeBytes + sizeof(std::string) + sizeof(Peer) + StringBytes(id) + StringBytes(p.result) +
           StringBytes(p.push_text);
  // A deque allocates in blocks; count whole entries plus one spare block.
  n += (errors_.size() + 8) * sizeof(StatusError);
  for (const auto& e : errors_) n += StringBytes(e.area) + StringBytes(e.text);
  n += StringBytes(mqtt_state_) + StringBytes(outbox_.source);
  return n;
}

// Acquire pairs with the release in InstallStatusModel, so a hook sees the model fully
// constructed.
StatusModel* CurrentStatusModel() { return g_model.load(std::memory_order_acquire); }
void InstallStatusModel(StatusModel* model) { g_model.store(model, std::memory_order_release); }

}  // namespace norvane
