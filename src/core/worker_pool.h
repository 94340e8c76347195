#pragma once
// The pool behind MQTT command dispatch: threads on demand up to a cap, a queue behind.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/time.h"

namespace norvane {

// A pool for work that may block for long (an MQTT command can be a whole person sync or
// a 30 s wait): a task starts a new thread when every thread is busy, up to `max_threads`;
// past that it waits in the queue. Threads idle for `idle` end, so a quiet pool holds none.
// Reaching the cap is logged once per busy spell (`cap_log` with {} for the cap).
class WorkerPool {
 public:
  using Task = std::function<void()>;
  struct Stats {
    size_t threads = 0;  // alive now
    size_t busy = 0;     // running a task now
    size_t queued = 0;   // waiting for a thread
    size_t peak = 0;     // most threads alive at once
  };

  WorkerPool(size_t max_threads, std::string cap_log, Duration idle = std::chrono::seconds(30));
  // Drops queued tasks and waits for running ones; from one of its own tasks it does not
  // wait for that task (its thread finishes on its own).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task);
  Stats GetStats() const;
  size_t MaxThreads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace norvane
