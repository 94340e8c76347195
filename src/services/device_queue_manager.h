#pragma once
// Device work queue: one FIFO per device so a device's tasks never overlap, and a cap on
// how many tasks of this manager run at once. Every task looks the device up afresh,
// builds its adapter (through the managing server when there is one), probes it, logs
// in, runs its work and logs out.
//
// Threads do not grow with the number of devices: a device with nothing running holds no
// thread. A fixed pool of (limit + 2) threads runs the tasks; the two extra threads
// guarantee that taking a device's next task off its queue (configuration look-up and
// registration) never waits behind running work.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "hardware/device/device_adapter.h"
#include "hardware/server/server_adapter.h"

namespace norvane {

// The work of a task: runs with the adapter already logged in. The stop token is the
// task's context, cancelled by a clear.
using DeviceTaskFunc = std::function<Result<void>(std::stop_token, DeviceAdapter&)>;

// Highest DEVICE_SYNC_CONCURRENCY honoured (each slot is a thread); larger values are capped
// with a warning.
inline constexpr int64_t kMaxDeviceSyncConcurrency = 256;

struct DeviceTask {
  std::string DeviceID;
  std::string Description;  // for log lines only
  // Called when the task ends without its work having run; never for the work's own error.
  std::function<void(const Error&)> OnDeviceError;
  DeviceTaskFunc Execute;
};

// How the manager reaches configuration and hardware; tests replace parts of it.
struct DeviceQueueHooks {
  std::function<Result<std::shared_ptr<const AppConfig>>()> load_config;
  std::function<Result<std::unique_ptr<DeviceAdapter>>(const AccessControlDevice&)> device_adapter;
  // Builds the adapter of a managing server from its configuration record.
  std::function<Result<std::unique_ptr<ServerAdapter>>(const AccessControlServer&)> server_adapter;
  // Presents a server as one of its devices.
  std::function<std::unique_ptr<DeviceAdapter>(std::unique_ptr<ServerAdapter>, const std::string& device_id)>
      wrap_server;

  // GetAppConfig (a parsed copy reused while config.json stays the same file),
  // NewDeviceAdapter, NewServerAdapter of the resolved server address and the
  // server-as-device wrapper. Unset members of `overrides` take these.
  static DeviceQueueHooks Production();
  static DeviceQueueHooks WithDefaults(DeviceQueueHooks overrides);
};

class DeviceQueueManager {
 public:
  // Reads DEVICE_SYNC_CONCURRENCY and DEVICE_QUEUE_BUFFER now. Starts no thread.
  DeviceQueueManager();
  explicit DeviceQueueManager(DeviceQueueHooks hooks);
  // Stops the pool; tasks still queued are dropped without callbacks.
  ~DeviceQueueManager();
  DeviceQueueManager(const DeviceQueueManager&) = delete;
  DeviceQueueManager& operator=(const DeviceQueueManager&) = delete;

  // Blocks while the device's queue is full.
  void EnqueueTask(DeviceTask task);
  // (cancelled, drained). The drained tasks' OnDeviceError run after the manager's lock is
  // released, so they may take long or enqueue again.
  std::pair<int, int> ClearDeviceQueue(const std::string& device_id);
  std::pair<int, int> ClearAllQueues();

  int64_t Concurrency() const { return limit_; }
  int64_t QueueBuffer() const { return queue_buffer_; }
  // Threads of the pool (0 before the first task).
  size_t PoolThreads() const;

 private:
  struct Active;  // a task taken off its queue, from registration to its end
  struct DeviceState {
    std::deque<DeviceTask> pending;
    bool busy = false;               // a task was taken off and has not ended
    std::shared_ptr<Active> active;  // registered task (may be cancelled by a clear)
  };
  using Job = std::function<void()>;

  void StartPoolLocked();
  void PostLocked(Job job);
  void TakeNextLocked(const std::string& device_id, DeviceState& state);
  void Intake(std::string device_id, DeviceTask task);
  void Run(std::shared_ptr<Active> active);
  void Finish(const std::shared_ptr<Active>& active, bool slot_held);
  void PoolLoop(std::stop_token stop);
  // Calls the task's OnDeviceError (when set), never with mu_ held.
  static void ReportDrained(const DeviceTask& task, const Error& error);

  DeviceQueueHooks hooks_;
  int64_t limit_;
  int64_t queue_buffer_;

  mutable std::mutex mu_;
  std::condition_variable space_cv_;  // a queue lost a task
  std::condition_variable jobs_cv_;
  std::unordered_map<std::string, DeviceState> queues_;
  std::deque<std::shared_ptr<Active>> slot_waiters_;
  int64_t free_slots_;
  std::deque<Job> jobs_;
  std::vector<std::jthread> pool_;
  bool stopping_ = false;
};

}  // namespace norvane
