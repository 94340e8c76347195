/*
 * Runs device tasks one at a time per device on a shared thread pool, with a cap on how many run
 * at once. EnqueueTask appends to the device's FIFO, and TakeNextLocked posts an Intake job for
 * the head task whenever the device is not busy. Intake resolves the device and its server from
 * configuration, then either takes a free run slot or waits in slot_waiters_. Run builds the
 * adapter, probes, logs in, executes and logs out; Finish then hands the slot to the next waiter
 * and takes the device's next task. All queue, slot and job state is guarded by mu_.
 */
#include "services/device_queue_manager.h"

#include "core/config_store.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/timing.h"
#include "hardware/device_helpers.h"
#include "services/server_device_adapter_wrapper.h"

namespace norvane {

// Extra pool threads beyond the concurrency limit, kept for taking tasks off queues.
constexpr size_t kIntakeThreads = 2;

// Held by the queue state, the slot waiting list and the posted Run job, so a clear can drop its
// registration while the run still holds it. The stop source is the task's cancellation context.
struct DeviceQueueManager::Active {
  std::string device_id;
  DeviceTask task;
  AccessControlDevice device;
  // Left empty when the device names no server or no configured server has that ID; Run then
  // builds a direct device adapter.
  std::optional<AccessControlServer> server;  // the managing server, when configured
  std::stop_source stop;
};

DeviceQueueHooks DeviceQueueHooks::Production() {
  DeviceQueueHooks h;
  // The reader lives in the lambda's capture, so every copy of these hooks shares one cached
  // reader.
  h.load_config = [reader = std::make_shared<CachedConfigReader>()] { return reader->Read(); };
  h.device_adapter = [](const AccessControlDevice& device) -> Result<std::unique_ptr<DeviceAdapter>> {
    auto adapter = NewDeviceAdapter(std::make_shared<AccessControlDevice>(device));
    if (!adapter) return Fail(adapter.error());
    // A successful call that yields no adapter is turned into a failure, so callers of this hook
    // get either an error or a non-null adapter.
    if (!*adapter) return Fail("no adapter available for this device");
    return std::move(*adapter);
  };
  h.server_adapter = [](const AccessControlServer& server) { return NewServerAdapter(server); };
  h.wrap_server = [](std::unique_ptr<ServerAdapter> srv, const std::string& device_id) {
    return std::unique_ptr<DeviceAdapter>(
        std::make_unique<ServerDeviceAdapterWrapper>(std::shared_ptr<ServerAdapter>(std::move(srv)), device_id));
  };
  return h;
}

// Builds the production set once and fills in only the members the caller left empty; members that
// were given are kept.
DeviceQueueHooks DeviceQueueHooks::WithDefaults(DeviceQueueHooks overrides) {
  DeviceQueueHooks d = Production();
  if (!overrides.load_config) overrides.load_config = d.load_config;
  if (!overrides.device_adapter) overrides.device_adapter = d.device_adapter;
  if (!overrides.server_adapter) overrides.server_adapter = d.server_adapter;
  if (!overrides.wrap_server) overrides.wrap_server = d.wrap_server;
  return overrides;
}

// A throwing callback is logged and swallowed, so one failing reporter cannot break a drain loop
// or end a pool thread.
void DeviceQueueManager::ReportDrained(const DeviceTask& task, const Error& error) {
  if (!task.OnDeviceError) return;
  try {
    task.OnDeviceError(error);
  } catch (const std::exception& e) {
    Logf("[DEVICE-QUEUE] Task '{}' error callback failed on device {}: {}", task.Description, task.DeviceID, e.what());
  } catch (...) {
    Logf("[DEVICE-QUEUE] Task '{}' error callback failed on device {}", task.Description, task.DeviceID);
  }
}

namespace {
// Every slot is a pool thread; past this many, threads cost more than devices gain.
int64_t CappedConcurrency() {
  int64_t n = settings::DeviceSyncConcurrency();
  // For example, a setting of 300 runs with 256 slots and logs a warning; values up to the maximum
  // pass unchanged.
  if (n > kMaxDeviceSyncConcurrency) {
    Logf("[DEVICE-QUEUE] Warning: DEVICE_SYNC_CONCURRENCY {} is above the maximum {}; using {}", n,
         kMaxDeviceSyncConcurrency, kMaxDeviceSyncConcurrency);
    n = kMaxDeviceSyncConcurrency;
  }
  return n;
}
}  // namespace

DeviceQueueManager::DeviceQueueManager() : DeviceQueueManager(DeviceQueueHooks{}) {}

// free_slots_ is declared after limit_, so its initializer reads the already capped limit; a limit
// of 4 gives four free slots.
DeviceQueueManager::DeviceQueueManager(DeviceQueueHooks hooks)
    : hooks_(DeviceQueueHooks::WithDefaults(std::move(hooks))),
      limit_(CappedConcurrency()),
      queue_buffer_(settings::DeviceQueueBuffer()),
      free_slots_(limit_) {}

// Setting stopping_ under the lock and then waking both condition variables lets pool threads
// leave their wait, and lets a blocked EnqueueTask return without adding its task.
DeviceQueueManager::~DeviceQueueManager() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, state] : queues_) {
      if (state.active) state.active->stop.request_stop();
    }
  }
  jobs_cv_.notify_all();
  space_cv_.notify_all();
  pool_.clear();  // joins; running work ends when it looks at its context
}

size_t DeviceQueueManager::PoolThreads() const {
  std::lock_guard lock(mu_);
  return pool_.size();
}

void DeviceQueueManager::StartPoolLocked() {
  // The pool is created lazily on the first enqueue, and only once; a limit of 4 gives 6 threads.
  if (!pool_.empty()) return;
  size_t n = static_cast<size_t>(limit_) + kIntakeThreads;
  pool_.reserve(n);
  for (size_t i = 0; i < n; ++i) pool_.emplace_back([this](std::stop_token st) { PoolLoop(st); });
}

void DeviceQueueManager::PostLocked(Job job) {
  jobs_.push_back(std::move(job));
  jobs_cv_.notify_one();
}

void DeviceQueueManager::PoolLoop(std::stop_token) {
  std::unique_lock lock(mu_);
  for (;;) {
    jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Leaving as soon as stopping_ is set drops any jobs still queued, which is why tasks left at
    // destruction get no callback.
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is released while the job runs, so other threads can post, take and finish jobs
    // meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

void DeviceQueueManager::EnqueueTask(DeviceTask task) {
  std::unique_lock lock(mu_);
  // Once shutdown has begun, the task is discarded without calling its OnDeviceError.
  if (stopping_) return;
  StartPoolLocked();
  std::string id = task.DeviceID;
  DeviceState& state = queues_[id];  // element references survive rehashing
  // The buffer bounds only the tasks waiting behind the one taken off. With a buffer of 2 and a
  // task running, two more may wait, and a third caller blocks until TakeNextLocked pops one.
  space_cv_.wait(lock, [&] { return stopping_ || static_cast<int64_t>(state.pending.size()) < queue_buffer_; });
  if (stopping_) return;
  state.pending.push_back(std::move(task));
  TakeNextLocked(id, state);
}

void DeviceQueueManager::TakeNextLocked(const std::string& device_id, DeviceState& state) {
  // busy stays set from take-off until Finish or an intake failure, which keeps one device's tasks
  // from overlapping.
  if (state.busy || state.pending.empty() || stopping_) return;
  state.busy = true;
  DeviceTask task = std::move(state.pending.front());
  state.pending.pop_front();
  // Popping frees a place in the buffer, so callers blocked in EnqueueTask are woken.
  space_cv_.notify_all();
  PostLocked([this, device_id, t = std::move(task)]() mutable { Intake(device_id, std::move(t)); });
}

void DeviceQueueManager::Intake(std::string device_id, DeviceTask task) {
  // Used on the paths that end before the task is registered. No slot was taken, so only the busy
  // flag is reset before the next task is taken off.
  auto end_unregistered = [&] {
    std::lock_guard lock(mu_);
    DeviceState& state = queues_[device_id];
    state.busy = false;
    TakeNextLocked(device_id, state);
  };

  // Configuration is loaded outside the lock, so a slow load holds up no other queue.
  auto config = hooks_.load_config();
  if (!config) {
    Logf("[DEVICE-QUEUE] Error loading app config: {}", config.error());
    ReportDrained(task, Wrap("failed to load app config", config.error()));
    end_unregistered();
    return;
  }

  const AccessControlDevice* device = nullptr;
  for (const auto& d : (*config)->Devices) {
    if (d.ID == device_id) device = &d;  // with duplicate ids the last entry wins
  }
  if (device == nullptr) {
    ReportDrained(task, Errorf("device ID {} not found in gateway config", device_id));
    end_unregistered();
    return;
  }

  auto active = std::make_shared<Active>();
  active->device_id = device_id;
  active->task = std::move(task);
  active->device = *device;
  // An unset or empty server ID means the device is reached directly. Unlike devices, the first
  // matching server wins.
  if (device->AccessControlServerID && !device->AccessControlServerID->empty()) {
    for (const auto& s : (*config)->Servers) {
      if (s.ID == *device->AccessControlServerID) {
        active->server = s;
        break;
      }
    }
  }

  std::lock_guard lock(mu_);
  queues_[device_id].active = active;
  // free_slots_ plus the runs in flight always equals the limit, because Finish hands a slot
  // straight to a waiter instead of returning it to the counter.
  if (free_slots_ > 0) {
    --free_slots_;
    PostLocked([this, active] { Run(active); });
  } else {
    slot_waiters_.push_back(active);
  }
}

// Each early exit reports through OnDeviceError and then calls Finish, so the slot and the
// device's busy flag are released.
void DeviceQueueManager::Run(std::shared_ptr<Active> active) {
  const DeviceTask& task = active->task;
  auto fail = [&](const Error& e) { ReportDrained(task, e); };
  // A clear that happened while the task waited for a slot is caught here, before any network
  // traffic.
  if (active->stop.stop_requested()) {
    fail(Error("task cancelled before execution"));
    Finish(active, true);
    return;
  }

  const AccessControlDevice& device = active->device;
  const Duration probe = Timing().device_probe_timeout;
  std::unique_ptr<DeviceAdapter> adapter;
  if (active->server) {
    const AccessControlServer& server = *active->server;
    auto srv = hooks_.server_adapter(server);
    if (!srv) {
      fail(Wrap("failed to create server adapter", srv.error()));
      Finish(active, true);
      return;
    }
    HealthStatus health = (*srv)->HealthCheck(probe);
    // Only an OFFLINE status stops the task; any other health status goes on to login.
    if (health.status == "OFFLINE") {
      fail(Errorf("server {} ({}) managing device {} is unreachable/offline: {}", server.ID, server.IPAddress,
                  device.ID, health.message));
      Finish(active, true);
      return;
    }
    // The server adapter moves into the wrapper, which presents the server as this device for the
    // task's work.
    adapter = hooks_.wrap_server(std::move(*srv), device.ID);
  } else {
    auto direct = hooks_.device_adapter(device);
    if (!direct) {
      fail(Wrap("failed to create device adapter", direct.error()));
      Finish(active, true);
      return;
    }
    adapter = std::move(*direct);
    HealthStatus health = adapter->HealthCheck(probe);
    if (health.status == "OFFLINE") {
      fail(Errorf("device {} ({}) is unreachable/offline: {}", device.ID, device.IPAddress, health.message));
      Finish(active, true);
      return;
    }
  }

  auto login = adapter->Login();
  if (!login) {
    fail(Wrap("failed to login to device/server", login.error()));
    Finish(active, true);
    return;
  }
  // Without an Execute function, the task still connects, logs in and logs out.
  if (task.Execute) {
    Result<void> result;
    try {
      result = task.Execute(active->stop.get_token(), *adapter);
    } catch (const std::exception& e) {
      // A library exception in the work must not end the pool thread (and the process).
      result = Fail(Errorf("task failed: {}", e.what()));
    } catch (...) {
      result = Fail("task failed: unknown exception");
    }
    // The work's own failure is only logged; OnDeviceError is reserved for tasks whose work never
    // ran.
    if (!result) {
      Logf("[DEVICE-QUEUE] Task '{}' error on device {}: {}", task.Description, active->device_id, result.error());
    }
  }
  (void)adapter->Logout();
  Finish(active, true);
}

// Finish posts the next waiter's Run itself, so the slot changes hands without being counted free;
// during shutdown, or with no waiter, the slot goes back to the counter.
void DeviceQueueManager::Finish(const std::shared_ptr<Active>& active, bool slot_held) {
  std::lock_guard lock(mu_);
  if (slot_held) {
    if (!slot_waiters_.empty() && !stopping_) {
      auto next = std::move(slot_waiters_.front());
      slot_waiters_.pop_front();
      PostLocked([this, next] { Run(next); });  // the slot passes on
    } else {
      ++free_slots_;
    }
  }
  DeviceState& state = queues_[active->device_id];
  // After a clear the registration is already reset; the comparison keeps this call from clearing
  // any other registration.
  if (state.active == active) state.active.reset();
  active->stop.request_stop();
  // busy is reset here even when a clear cancelled this task, so the device's next task is taken
  // only after the cancelled run has ended.
  state.busy = false;
  TakeNextLocked(active->device_id, state);
}

// The drained tasks' callbacks run after the lock is released: a callback may report over
// HTTP for seconds, or enqueue again, and must hold up neither other queues nor itself.
std::pair<int, int> DeviceQueueManager::ClearDeviceQueue(const std::string& device_id) {
  // Cancelling only requests stop on the running task. Its work goes on until it checks its token,
  // and its later Finish releases the slot and the busy flag.
  int cancelled = 0;
  std::deque<DeviceTask> removed;
  {
    std::lock_guard lock(mu_);
    auto it = queues_.find(device_id);
    if (it != queues_.end()) {
      DeviceState& state = it->second;
      if (state.active) {
        state.active->stop.request_stop();
        state.active.reset();
        cancelled = 1;
      }
      // The swap moves every pending task out in one step, so the callbacks below work on a
      // private list.
      removed.swap(state.pending);
      if (!removed.empty()) space_cv_.notify_all();
    }
  }
  const int drained = static_cast<int>(removed.size());
  // For example, three pending tasks and nothing running give three callbacks and a result of (0,
  // 3).
  for (auto& task : removed) ReportDrained(task, Error("task cancelled: device queue cleared"));
  Logf("[DEVICE-QUEUE] ClearDeviceQueue({}): cancelled {} active, drained {} pending tasks", device_id, cancelled,
       drained);
  return {cancelled, drained};
}

std::pair<int, int> DeviceQueueManager::ClearAllQueues() {
  int cancelled = 0, drained = 0;
  std::vector<std::pair<std::string, std::deque<DeviceTask>>> removed;
  {
    std::lock_guard lock(mu_);
    // Cancelling and draining happen under one hold of the lock, so no task is taken off in
    // between.
    for (auto& [id, state] : queues_) {
      if (state.active) {
        state.active->stop.request_stop();
        state.active.reset();
        ++cancelled;
      }
    }
    for (auto& [id, state] : queues_) {
      if (state.pending.empty()) continue;
      removed.emplace_back(id, std::deque<DeviceTask>());
      removed.back().second.swap(state.pending);
    }
    if (!removed.empty()) space_cv_.notify_all();
  }
  for (auto& [id, tasks] : removed) {
    for (auto& task : tasks) ReportDrained(task, Error("task cancelled: global queue cleared"));
    Logf("[DEVICE-QUEUE] Cleared {} pending tasks for device {}", tasks.size(), id);
    drained += static_cast<int>(tasks.size());
  }
  Logf("[DEVICE-QUEUE] ClearAllQueues: cancelled {} active tasks, drained {} pending tasks", cancelled, drained);
  return {cancelled, drained};
}

}  // namespace norvane
