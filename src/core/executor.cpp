/*
 * Runs posted tasks on worker threads that share one State: a FIFO ready queue and a min-heap of
 * timed tasks, both guarded by one mutex and condition variable. Each worker in Run moves due
 * timers onto the ready queue, then either runs one ready task with the lock released or sleeps
 * until the next due time or a wake-up. The destructor sets stopping, wakes every worker and joins
 * them before freeing State.
 */
#include "core/executor.h"

#include "core/log.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace norvane {

struct Executor::State {
  using Clock = std::chrono::steady_clock;
  struct Timed {
    Clock::time_point due;
    uint64_t seq;
    Task task;
    // Makes the std::greater heap a min-heap on due time; seq keeps timers due at the same instant
    // in posting order.
    bool operator>(const Timed& o) const { return due > o.due || (due == o.due && seq > o.seq); }
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timers;
  uint64_t seq = 0;
  bool stopping = false;
  std::vector<std::thread> threads;

  void Run() {
    std::unique_lock lock(mu);
    while (true) {
      // Move due timers to the ready queue.
      auto now = Clock::now();
      while (!timers.empty() && timers.top().due <= now) {
        // top() is const; moving the task out before pop is harmless because the heap order reads
        // only due and seq.
        ready.push_back(std::move(const_cast<Timed&>(timers.top()).task));
        timers.pop();
      }
      // Tested before the ready queue, so tasks still queued when stopping is set are dropped, not
      // run.
      if (stopping) return;
      if (!ready.empty()) {
        Task t = std::move(ready.front());
        ready.pop_front();
        // Post wakes only one thread; passing the wake on here spreads a backlog over idle
        // workers.
        if (!ready.empty() || !timers.empty()) cv.notify_one();
        lock.unlock();
        try {
          t();
        } catch (const std::exception& e) {
          // A failing background task must not take the pool down.
          Logf("[EXECUTOR] Background task failed: {}", e.what());
        } catch (...) {
          LogLine("[EXECUTOR] Background task failed");
        }
        lock.lock();
        continue;
      }
      if (timers.empty()) cv.wait(lock);
      else cv.wait_until(lock, timers.top().due);
    }
  }
};

Executor::Executor(size_t threads) : state_(new State) {
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) state_->threads.emplace_back([s = state_] { s->Run(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  for (auto& t : state_->threads) t.join();
  delete state_;
}

void Executor::Post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    state_->ready.push_back(std::move(task));
  }
  state_->cv.notify_one();
}

void Executor::PostAfter(Duration delay, Task task) {
  if (delay <= Duration::zero()) return Post(std::move(task));
  {
    std::lock_guard lock(state_->mu);
    state_->timers.push({State::Clock::now() + std::chrono::duration_cast<State::Clock::duration>(delay),
                         state_->seq++, std::move(task)});
  }
  // Wakes every sleeping worker so each recomputes its wait against a possibly earlier timer.
  state_->cv.notify_all();
}

size_t Executor::Threads() const { return state_->threads.size(); }

Executor& SharedExecutor() {
  static Executor* e = new Executor(4);
  return *e;
}

}  // namespace norvane
