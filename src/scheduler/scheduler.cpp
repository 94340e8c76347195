/*
 * Runs the periodic background jobs of each communication mode on threads the scheduler owns.
 * Starting a mode launches a delayed callback set-up task and, in HTTP mode, people and device
 * sync loops that pace themselves with a TickSchedule; the gateway service starts its own
 * keep-alive or heartbeat loop. Every wait goes through SleepUntil, which blocks on wake_ under
 * mu_ and ends early when either the caller's token or the scheduler's own stop_ is requested.
 */
#include "scheduler/scheduler.h"

#include <algorithm>

#include "core/crypto.h"
#include "core/log.h"
#include "core/timing.h"

namespace norvane {

using Clock = TickSchedule::Clock;

// The interval is clamped to at least 1ns so Take never divides by zero; the first run is one
// interval after start, e.g. start 0s with 10s gives 10s.
TickSchedule::TickSchedule(Clock::time_point start, Duration interval)
    : interval_(std::max<Duration>(interval, 1ns)), next_tick_(start + interval_) {}

void TickSchedule::Take(Clock::time_point now) {
  // The tick is not yet due, so nothing is pending and the grid point stays.
  if (next_tick_ > now) return;
  // Jumps to the first grid point after now, dropping every tick passed meanwhile: with next_tick_
  // 10s, interval 10s and now 35s, 25s/10s gives 2, plus 1 is 3, so the next tick is 40s and the
  // ticks at 20s and 30s are dropped.
  next_tick_ += ((now - next_tick_) / interval_ + 1) * interval_;
}

std::string NewCronPeopleTransactionID() { return "cron-people-" + NewUuidString().substr(0, 8); }

Scheduler::Scheduler(std::shared_ptr<AccessControlDeviceService> devices,
                     std::shared_ptr<AccessControlServerService> servers, std::shared_ptr<PersonService> persons,
                     std::shared_ptr<IntegrationGatewayService> gateway)
    : devices_(std::move(devices)), servers_(std::move(servers)), persons_(std::move(persons)),
      gateway_(std::move(gateway)) {}

Scheduler::~Scheduler() {
  // The stop must come before the join: the loops only leave their waits once a stop is requested,
  // so clearing first would block on threads that never end.
  stop_.request_stop();
  tasks_.clear();  // joins
}

bool Scheduler::Stopped(const std::stop_token& ctx) const {
  // A task ends on either token: the caller's context, or the scheduler's own stop on destruction.
  return ctx.stop_requested() || stop_.stop_requested();
}

bool Scheduler::SleepUntil(std::stop_token ctx, Clock::time_point deadline) {
  // An overdue deadline returns at once, so a loop whose tick passed during a long run starts
  // again without waiting.
  if (deadline <= Clock::now()) return !Stopped(ctx);
  // Registered before the lock is taken: a context already stopped runs the callback here.
  std::stop_callback on_ctx(ctx, [this] {
    // Notifying under mu_ keeps the wake from landing between the waiter's predicate check and its
    // block, where it would be lost and the task would sleep to the deadline.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    // The wait watches stop_ through its own token and ctx only through the predicate, which is
    // why the callback above must notify when ctx stops.
    wake_.wait_until(lock, stop_.get_token(), deadline, [&] { return ctx.stop_requested(); });
  }
  // True only when the deadline passed with neither stop requested.
  return !Stopped(ctx);
}

void Scheduler::StartTask(std::function<void()> body) {
  std::lock_guard lock(mu_);
  // The jthread starts at once, but its body cannot take mu_ in SleepUntil until this emplace has
  // finished.
  tasks_.emplace_back(std::move(body));
}

void Scheduler::StartCallbackSetup(std::stop_token ctx) {
  StartTask([this, ctx] {
    // A stop during the delay skips the set-up entirely.
    if (!SleepUntil(ctx, Clock::now() + Timing().callback_setup_delay)) return;
    // The services log their own failures.
    (void)devices_->SetAllDevicesCallback();
    // servers_ may be null, and then only device callbacks are set.
    if (servers_) (void)servers_->SetAllServersCallback();
  });
}

void Scheduler::StartMQTTModeJobs(std::stop_token ctx, Duration keepalive_interval) {
  StartCallbackSetup(ctx);
  // A start failure is only logged; the callback set-up task already started keeps running.
  if (auto started = gateway_->StartKeepAliveLoop(ctx, keepalive_interval); !started)
    Logf("[CRON] Failed to start MQTT KeepAlive loop: {}", started.error());
}

void Scheduler::StartHTTPModeJobs(std::stop_token ctx, Duration sync_interval, Duration keepalive_interval) {
  StartCallbackSetup(ctx);
  // Both loops share sync_interval, and each runs on its own thread.
  StartTask([this, ctx, sync_interval] { runPeopleSyncLoop(ctx, sync_interval); });
  StartTask([this, ctx, sync_interval] { runDeviceSyncLoop(ctx, sync_interval); });
  if (auto started = gateway_->StartHTTPHeartbeatLoop(ctx, keepalive_interval); !started)
    Logf("[CRON] Failed to start HTTP heartbeat loop: {}", started.error());
}

void Scheduler::runPeopleSyncLoop(std::stop_token ctx, Duration interval) {
  Logf("[CRON-PEOPLE] Periodic people sync worker started (Interval: {})", FormatDuration(interval));
  // One sync runs after the initial delay, before the periodic grid begins.
  if (!SleepUntil(ctx, Clock::now() + Timing().first_person_sync_delay)) return;

  std::string tx = NewCronPeopleTransactionID();
  Logf("[CRON-PEOPLE] Running initial background people sync (TX: {})", tx);
  if (auto synced = persons_->SyncAllPersonsFromCloud(ctx, tx, std::nullopt); !synced)
    Logf("[CRON-PEOPLE] Initial background people sync error: {}", synced.error());

  // Each run ends before the next wait, so two runs never overlap.
  TickSchedule ticks(Clock::now(), interval);
  // The grid starts when the initial sync has finished, so the first periodic run comes one
  // interval later.
  while (SleepUntil(ctx, ticks.NextRunAt())) {
    // Taking the tick at the current time drops the ticks a long sync overran, leaving at most one
    // immediate rerun.
    ticks.Take(Clock::now());
    // Each run gets its own transaction ID.
    tx = NewCronPeopleTransactionID();
    Logf("[CRON-PEOPLE] Running periodic background people sync (TX: {})", tx);
    if (auto synced = persons_->SyncAllPersonsFromCloud(ctx, tx, std::nullopt); !synced)
      Logf("[CRON-PEOPLE] Periodic background people sync error: {}", synced.error());
  }
  LogLine("[CRON-PEOPLE] Periodic people sync worker stopped");
}

void Scheduler::runDeviceSyncLoop(std::stop_token ctx, Duration interval) {
  Logf("[CRON-DEVICE] Periodic device sync worker started (Interval: {})", FormatDuration(interval));
  if (!SleepUntil(ctx, Clock::now() + Timing().first_device_sync_delay)) return;

  LogLine("[CRON-DEVICE] Running initial background device sync");
  if (auto synced = devices_->SyncDevicesFromCloud(ctx); !synced)
    Logf("[CRON-DEVICE] Initial background device sync error: {}", synced.error());

  // Paced like the people loop: the initial sync first, then the grid counted from its end.
  TickSchedule ticks(Clock::now(), interval);
  while (SleepUntil(ctx, ticks.NextRunAt())) {
    ticks.Take(Clock::now());
    LogLine("[CRON-DEVICE] Running periodic background device sync");
    if (auto synced = devices_->SyncDevicesFromCloud(ctx); !synced)
      Logf("[CRON-DEVICE] Periodic background device sync error: {}", synced.error());
  }
  LogLine("[CRON-DEVICE] Periodic device sync worker stopped");
}

}  // namespace norvane
