#pragma once
// The shared executor for short background work: a small fixed pool of threads and a
// timer queue. Waits and retries are timers, never parked threads, so a burst of
// thousands of events or publications does not become thousands of threads.

#include <cstddef>
#include <functional>

#include "core/time.h"

namespace norvane {

class Executor {
 public:
  using Task = std::function<void()>;

  explicit Executor(size_t threads);
  ~Executor();  // runs no further tasks; joins the threads
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Post(Task task);
  void PostAfter(Duration delay, Task task);
  size_t Threads() const;

 private:
  struct State;
  State* state_;
};

// Process-wide executor (4 threads), created on first use and never destroyed.
Executor& SharedExecutor();

}  // namespace norvane
