#include "cloud/delivery_queue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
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
using Clock = std::chrono::steady_clock;

struct Job {
  std::string topic, payload;
  int attempt = 0;  // attempts started so far
};
using JobPtr = std::shared_ptr<Job>;

struct Timer {
  enum Kind { kAckTimeout, kRetry } kind;
  uint64_t attempt_id = 0;  // kAckTimeout
  JobPtr job;               // kRetry
};
}  // namespace

struct DeliveryQueue::State {
  Sender sender;
  size_t window;

  // Shared with callers and the transport's threads.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<JobPtr> submitted;
  std::vector<std::pair<uint64_t, std::optional<std::string>>> completions;
  bool stop = false;
  uint64_t delivered = 0, failed = 0, pending = 0, refused = 0;

  // Owned by the delivery thread.
  std::deque<JobPtr> ready;
  std::unordered_map<uint64_t, JobPtr> in_flight;
  std::multimap<Clock::time_point, Timer> timers;
  uint64_t next_attempt_id = 1;
  bool busy = false;  // the transport refused the last attempt: wait for a completion

  std::thread thread;

  void Run();
  void Finish(const JobPtr& job, bool ok);
  void AttemptFailed(const JobPtr& job);
  void Pump();
};

DeliveryQueue::DeliveryQueue(Sender sender, size_t window) : state_(std::make_unique<State>()) {
  state_->sender = std::move(sender);
  state_->window = window == 0 ? 1 : window;
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

DeliveryQueue::~DeliveryQueue() { Stop(); }

void DeliveryQueue::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->cv.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void DeliveryQueue::Submit(std::string topic, std::string payload) {
  auto job = std::make_shared<Job>();
  job->topic = std::move(topic);
  job->payload = std::move(payload);
  {
    std::lock_guard lock(state_->mu);
    state_->submitted.push_back(std::move(job));
    ++state_->pending;
  }
  state_->cv.notify_one();
}

void DeliveryQueue::Completed(uint64_t attempt_id, std::optional<std::string> error) {
  {
    std::lock_guard lock(state_->mu);
    state_->completions.emplace_back(attempt_id, std::move(error));
  }
  state_->cv.notify_one();
}

DeliveryStats DeliveryQueue::Stats() const {
  std::lock_guard lock(state_->mu);
  return DeliveryStats{state_->delivered, state_->failed, state_->pending, state_->refused};
}

void DeliveryQueue::State::Finish(const JobPtr& job, bool ok) {
  if (ok) {
    if (job->attempt == 1) Logf("[PUBLISHER] SUCCESS. Topic: {}, QoS: {}", job->topic, kQoS);
    else Logf("[PUBLISHER] SUCCESS after {} attempts. Topic: {}, QoS: {}", job->attempt, job->topic, kQoS);
  } else {
    Logf("!! FATAL PUBLISH FAILED !! Could not deliver message to {} after {} retries. Payload: {}", job->topic,
         kMaxAttempts, job->payload);
  }
  std::lock_guard lock(mu);
  (ok ? delivered : failed)++;
  --pending;
}

void DeliveryQueue::State::AttemptFailed(const JobPtr& job) {
  if (job->attempt >= kMaxAttempts) {
    Finish(job, false);
    return;
  }
  auto wait = Timing().publish_retry_waits[job->attempt - 1];
  timers.emplace(Clock::now() + wait, Timer{Timer::kRetry, 0, job});
}

void DeliveryQueue::State::Pump() {
  while (!busy && in_flight.size() < window && !ready.empty()) {
    JobPtr job = ready.front();
    ready.pop_front();
    uint64_t id = next_attempt_id++;
    ++job->attempt;
    in_flight.emplace(id, job);
    auto deadline = Clock::now() + Timing().publish_ack_timeout;
    SendOutcome out = sender(job->topic, job->payload, id);
    if (out.status == SendStatus::kBusy) {
      // Not started: give the attempt back and wait for room.
      in_flight.erase(id);
      --job->attempt;
      ready.push_front(job);
      busy = true;
      {
        std::lock_guard lock(mu);
        ++refused;
      }
      timers.emplace(Clock::now() + kBusyPause, Timer{Timer::kRetry, 0, nullptr});
      return;
    }
    if (out.status == SendStatus::kFailed) {
      // The completion may already have been reported; only the first outcome counts.
      if (in_flight.erase(id) == 0) continue;
      Logf("[PUBLISHER] Attempt {} failed for topic {}: {}", job->attempt, job->topic, out.error);
      AttemptFailed(job);
      continue;
    }
    timers.emplace(deadline, Timer{Timer::kAckTimeout, id, nullptr});
  }
}

void DeliveryQueue::State::Run() {
  std::vector<std::pair<uint64_t, std::optional<std::string>>> done;
  for (;;) {
    {
      std::unique_lock lock(mu);
      auto has_work = [&] {
        return stop || !submitted.empty() || !completions.empty() ||
               (!timers.empty() && timers.begin()->first <= Clock::now());
      };
      if (timers.empty()) cv.wait(lock, has_work);
      else cv.wait_until(lock, timers.begin()->first, has_work);
      if (stop) return;
      while (!submitted.empty()) {
        ready.push_back(std::move(submitted.front()));
        submitted.pop_front();
      }
      done.swap(completions);
    }
    if (!done.empty()) busy = false;
    for (auto& [id, error] : done) {
      auto it = in_flight.find(id);
      if (it == in_flight.end()) continue;  // already timed out; a late answer changes nothing
      JobPtr job = it->second;
      in_flight.erase(it);
      if (!error) {
        Finish(job, true);
      } else {
        Logf("[PUBLISHER] Attempt {} failed for topic {}: {}", job->attempt, job->topic, *error);
        AttemptFailed(job);
      }
    }
    done.clear();

    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      Timer t = std::move(timers.begin()->second);
      timers.erase(timers.begin());
      if (t.kind == Timer::kRetry) {
        if (t.job) ready.push_back(std::move(t.job));
        else busy = false;
        continue;
      }
      auto it = in_flight.find(t.attempt_id);
      if (it == in_flight.end()) continue;  // answered in time
      JobPtr job = it->second;
      in_flight.erase(it);
      Logf("[PUBLISHER] Attempt {} timed out for topic {} (no ACK in {})", job->attempt, job->topic,
           FormatDuration(Timing().publish_ack_timeout));
      AttemptFailed(job);
    }
    Pump();
  }
}

}  // namespace norvane
