#include "cloud/delivery_queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/timing.h"

namespace norvane {

namespace {
constexpr int kQoS = 1;
constexpr int kMaxAttempts = 5;
// A transport that reported itself full is tried again after this pause at the latest.
constexpr auto kBusyPause = std::chrono::milliseconds(5);
// Ack time-outs are checked in batches: one may be noticed up to this much late (or a
// tenth of the time-out, if less), so a steady stream of publications does not wake the
// delivery thread once per publication.
constexpr auto kTimeoutSlack = std::chrono::milliseconds(50);
using Clock = std::chrono::steady_clock;

// What settling an attempt has to say, logged once the lock is released.
struct Lines {
  std::string first, second;
  void Log() const {
    LogLine(first);
    if (!second.empty()) LogLine(second);
  }
};

struct Job {
  std::string topic, payload;
  int attempt = 0;  // attempts started so far
};
using JobPtr = std::shared_ptr<Job>;
}  // namespace

// The common path costs no hand-off to the delivery thread: an attempt with room in the
// window is handed to the transport by the thread that submits it, and an acknowledgement
// is settled by the thread that reports it. The delivery thread keeps the clock (ack
// time-outs, retry pauses) and sends whatever had to wait for room.
struct DeliveryQueue::State {
  Sender sender;
  size_t window;
  // The timing in effect when the queue was made: this thread never reads a policy that a
  // test may since have ended.
  const TimingPolicy timing = Timing();

  mutable std::mutex mu;
  std::condition_variable cv;    // the delivery thread's wake-up
  std::condition_variable idle;  // no send in progress (for Stop)
  bool stop = false;
  int sending = 0;  // sender calls in progress
  uint64_t delivered = 0, failed = 0, pending = 0, refused = 0;

  std::deque<JobPtr> ready;  // waiting for room in the window
  std::unordered_map<uint64_t, JobPtr> in_flight;
  std::deque<std::pair<Clock::time_point, uint64_t>> ack_deadlines;  // in sending order
  std::multimap<Clock::time_point, JobPtr> retries;                  // a null job ends a busy pause
  uint64_t next_attempt_id = 1;
  bool busy = false;  // the transport refused the last attempt: wait for a completion or the pause

  std::thread thread;

  void Run();
  // Takes the next attempt off `ready` when the window has room; called with mu held.
  std::optional<std::pair<uint64_t, JobPtr>> NextAttempt(std::unique_lock<std::mutex>& lock);
  // Hands attempts to the transport while there is room; called with mu held, sends
  // without it.
  void Pump(std::unique_lock<std::mutex>& lock);
  // Settles an attempt's outcome; called with mu held. Returns the lines to log.
  Lines Settle(const JobPtr& job, const std::optional<std::string>& error, bool timed_out);
  void Wake() { cv.notify_one(); }
  Duration Slack() const {
    return std::min<Duration>(kTimeoutSlack, timing.publish_ack_timeout / 10);
  }
};

DeliveryQueue::DeliveryQueue(Sender sender, size_t window) : state_(std::make_unique<State>()) {
  state_->sender = std::move(sender);
  state_->window = window == 0 ? 1 : window;
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

DeliveryQueue::~DeliveryQueue() { Stop(); }

void DeliveryQueue::Stop() {
  {
    std::unique_lock lock(state_->mu);
    state_->stop = true;
    state_->idle.wait(lock, [&] { return state_->sending == 0; });
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void DeliveryQueue::Submit(std::string topic, std::string payload) {
  auto job = std::make_shared<Job>();
  job->topic = std::move(topic);
  job->payload = std::move(payload);
  std::unique_lock lock(state_->mu);
  if (state_->stop) return;
  ++state_->pending;
  state_->ready.push_back(std::move(job));
  state_->Pump(lock);
}

void DeliveryQueue::Completed(uint64_t attempt_id, std::optional<std::string> error) {
  Lines lines;
  {
    std::unique_lock lock(state_->mu);
    auto it = state_->in_flight.find(attempt_id);
    if (it == state_->in_flight.end()) return;  // already timed out; a late answer changes nothing
    JobPtr job = it->second;
    state_->in_flight.erase(it);
    state_->busy = false;
    lines = state_->Settle(job, error, false);
    // Room in the window for what waits; the delivery thread sends it.
    if (!state_->ready.empty() || error) state_->Wake();
  }
  lines.Log();
}

DeliveryStats DeliveryQueue::Stats() const {
  std::lock_guard lock(state_->mu);
  return DeliveryStats{state_->delivered, state_->failed, state_->pending, state_->refused};
}

Lines DeliveryQueue::State::Settle(const JobPtr& job, const std::optional<std::string>& error, bool timed_out) {
  if (!error && !timed_out) {
    ++delivered;
    --pending;
    if (job->attempt == 1) return {fmt::format("[PUBLISHER] SUCCESS. Topic: {}, QoS: {}", job->topic, kQoS), {}};
    return {fmt::format("[PUBLISHER] SUCCESS after {} attempts. Topic: {}, QoS: {}", job->attempt, job->topic, kQoS),
            {}};
  }
  Lines lines;
  lines.first = timed_out ? fmt::format("[PUBLISHER] Attempt {} timed out for topic {} (no ACK in {})",
                                             job->attempt, job->topic, FormatDuration(timing.publish_ack_timeout))
                               : fmt::format("[PUBLISHER] Attempt {} failed for topic {}: {}", job->attempt,
                                             job->topic, *error);
  if (job->attempt >= kMaxAttempts) {
    ++failed;
    --pending;
    lines.second = fmt::format("!! FATAL PUBLISH FAILED !! Could not deliver message to {} after {} retries. Payload: {}",
                               job->topic, kMaxAttempts, job->payload);
    return lines;
  }
  retries.emplace(Clock::now() + timing.publish_retry_waits[job->attempt - 1], job);
  return lines;
}

std::optional<std::pair<uint64_t, JobPtr>> DeliveryQueue::State::NextAttempt(std::unique_lock<std::mutex>&) {
  if (stop || busy || in_flight.size() >= window || ready.empty()) return std::nullopt;
  JobPtr job = ready.front();
  ready.pop_front();
  uint64_t id = next_attempt_id++;
  ++job->attempt;
  in_flight.emplace(id, job);
  bool was_empty = ack_deadlines.empty();
  ack_deadlines.emplace_back(Clock::now() + timing.publish_ack_timeout, id);
  if (was_empty) Wake();  // the delivery thread may be sleeping with no deadline to keep
  return std::make_pair(id, job);
}

void DeliveryQueue::State::Pump(std::unique_lock<std::mutex>& lock) {
  while (auto next = NextAttempt(lock)) {
    auto [id, job] = *next;
    ++sending;
    lock.unlock();
    SendOutcome out = sender(job->topic, job->payload, id);
    lock.lock();
    if (--sending == 0) idle.notify_all();
    if (out.status == SendStatus::kBusy) {
      // Not started: give the attempt back and wait for room.
      if (in_flight.erase(id) == 0) continue;
      --job->attempt;
      ready.push_front(job);
      busy = true;
      ++refused;
      retries.emplace(Clock::now() + kBusyPause, nullptr);
      Wake();
      return;
    }
    if (out.status == SendStatus::kFailed) {
      // The completion may already have been reported; only the first outcome counts.
      if (in_flight.erase(id) == 0) continue;
      Lines lines = Settle(job, out.error, false);
      Wake();
      lock.unlock();
      lines.Log();
      lock.lock();
    }
  }
}

void DeliveryQueue::State::Run() {
  std::unique_lock lock(mu);
  while (!stop) {
    auto now = Clock::now();
    // Ack time-outs, oldest first; answered attempts are no longer in flight.
    while (!ack_deadlines.empty() && ack_deadlines.front().first <= now) {
      uint64_t id = ack_deadlines.front().second;
      ack_deadlines.pop_front();
      auto it = in_flight.find(id);
      if (it == in_flight.end()) continue;
      JobPtr job = it->second;
      in_flight.erase(it);
      Lines lines = Settle(job, std::nullopt, true);
      lock.unlock();
      lines.Log();
      lock.lock();
    }
    while (!retries.empty() && retries.begin()->first <= now) {
      JobPtr job = std::move(retries.begin()->second);
      retries.erase(retries.begin());
      if (job) ready.push_back(std::move(job));
      else busy = false;
    }
    Pump(lock);
    if (stop) break;

    auto wake_at = Clock::time_point::max();
    if (!ack_deadlines.empty()) wake_at = ack_deadlines.front().first + Slack();
    if (!retries.empty()) wake_at = std::min(wake_at, retries.begin()->first);
    if (wake_at == Clock::time_point::max()) cv.wait(lock);
    else cv.wait_until(lock, wake_at);
  }
}

}  // namespace norvane
