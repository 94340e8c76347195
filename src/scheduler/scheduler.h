#pragma once
// The periodic jobs of the communication mode, started once at startup. MQTT mode: the
// callback set-up shortly after start and the keep-alive loop. HTTP mode: the callback
// set-up, person sync and device sync loops pulling from the core, and the HTTP heartbeat.
// Loops end when the context given to the start operation is stopped (or the scheduler is
// destroyed); the services guard their own state.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"
#include "services/access_control_device_service.h"
#include "services/access_control_server_service.h"
#include "services/integration_gateway_service.h"
#include "services/person_service.h"

namespace norvane {

// Ticks on a fixed grid counted from `start`, keeping at most one pending tick: a run that
// outlasts intervals is followed at once by one further run, and the other missed ticks are
// dropped (a Go ticker read by a single consumer).
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Duration interval);

  // When the next run may start: at once while a tick is pending (a tick passed since the
  // last Take), else the next grid point.
  Clock::time_point NextRunAt() const { return next_tick_; }
  // The consumer takes the pending tick at `now` (now >= NextRunAt()); ticks that passed
  // meanwhile are dropped with it.
  void Take(Clock::time_point now);

 private:
  Duration interval_;
  Clock::time_point next_tick_;
};

// The job transaction identifier of a scheduled person sync: "cron-people-" and 8 hex digits.
std::string NewCronPeopleTransactionID();

class Scheduler {
 public:
  // `servers` may be null.
  Scheduler(std::shared_ptr<AccessControlDeviceService> devices, std::shared_ptr<AccessControlServerService> servers,
            std::shared_ptr<PersonService> persons, std::shared_ptr<IntegrationGatewayService> gateway);
  ~Scheduler();  // stops and joins the scheduler's own tasks
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Both return as soon as their tasks are started.
  void StartMQTTModeJobs(std::stop_token ctx, Duration keepalive_interval);
  void StartHTTPModeJobs(std::stop_token ctx, Duration sync_interval, Duration keepalive_interval);

 private:
  // Sleeps until `deadline`; false when `ctx` or the scheduler stopped first.
  bool SleepUntil(std::stop_token ctx, TickSchedule::Clock::time_point deadline);
  bool Stopped(const std::stop_token& ctx) const;
  void StartTask(std::function<void()> body);
  void StartCallbackSetup(std::stop_token ctx);
  void runPeopleSyncLoop(std::stop_token ctx, Duration interval);
  void runDeviceSyncLoop(std::stop_token ctx, Duration interval);

  std::shared_ptr<AccessControlDeviceService> devices_;
  std::shared_ptr<AccessControlServerService> servers_;
  std::shared_ptr<PersonService> persons_;
  std::shared_ptr<IntegrationGatewayService> gateway_;

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::stop_source stop_;  // the scheduler's own stop, requested on destruction
  std::vector<std::jthread> tasks_;
};

}  // namespace norvane
