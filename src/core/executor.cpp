#include "core/executor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace norvane {

struct Executor::State {
  using Clock = std::chrono::steady_clock;
  struct Timed {
    Clock::time_point due;
    uint64_t seq;
    Task task;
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
        ready.push_back(std::move(const_cast<Timed&>(timers.top()).task));
        timers.pop();
      }
      if (stopping) return;
      if (!ready.empty()) {
        Task t = std::move(ready.front());
        ready.pop_front();
        if (!ready.empty() || !timers.empty()) cv.notify_one();
        lock.unlock();
        try {
          t();
        } catch (...) {
          // A failing background task must not take the pool down.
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
  state_->cv.notify_all();
}

size_t Executor::Threads() const { return state_->threads.size(); }

Executor& SharedExecutor() {
  static Executor* e = new Executor(4);
  return *e;
}


struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  size_t max_threads;
  std::string cap_log;
  Duration idle;

  mutable std::mutex mu;
  std::condition_variable work_cv;  // a task is queued, or the pool stops
  std::condition_variable gone_cv;  // a thread ended
  std::deque<Task> queue;
  size_t threads = 0, busy = 0, peak = 0;
  bool stopping = false;
  bool cap_logged = false;

  // Called with `mu` held.
  void StartThread() {
    ++threads;
    peak = std::max(peak, threads);
    // Detached: the thread keeps the state alive, so a pool destroyed from one of its own
    // tasks does not free what that thread still uses.
    std::thread([self = shared_from_this()] { self->Run(); }).detach();
  }

  void Run() {
    CurrentPool() = this;
    std::unique_lock lock(mu);
    while (true) {
      if (queue.empty() && !stopping) {
        work_cv.wait_for(lock, idle, [&] { return !queue.empty() || stopping; });
      }
      if (stopping || queue.empty()) break;
      Task t = std::move(queue.front());
      queue.pop_front();
      if (queue.empty()) cap_logged = false;
      ++busy;
      lock.unlock();
      try {
        t();
      } catch (...) {
        // A failing task must not end its thread.
      }
      t = nullptr;  // release what the task holds outside the lock
      lock.lock();
      --busy;
    }
    --threads;
    gone_cv.notify_all();
  }

  static State*& CurrentPool() {
    thread_local State* current = nullptr;
    return current;
  }
};

WorkerPool::WorkerPool(size_t max_threads, std::string cap_log, Duration idle) : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads == 0 ? 1 : max_threads;
  state_->cap_log = std::move(cap_log);
  state_->idle = idle;
}

WorkerPool::~WorkerPool() {
  std::deque<Task> dropped;
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  dropped.swap(state_->queue);
  state_->work_cv.notify_all();
  size_t own = State::CurrentPool() == state_.get() ? 1 : 0;
  state_->gone_cv.wait(lock, [&] { return state_->threads <= own; });
  lock.unlock();
  // `dropped` is destroyed here, outside the lock.
}

void WorkerPool::Post(Task task) {
  std::unique_lock lock(state_->mu);
  if (state_->stopping) return;
  state_->queue.push_back(std::move(task));
  size_t idle_threads = state_->threads - state_->busy;
  if (state_->queue.size() > idle_threads) {
    if (state_->threads < state_->max_threads) {
      try {
        state_->StartThread();
      } catch (const std::system_error&) {
        --state_->threads;  // no thread to be had now; the task waits for a running one
      }
    } else if (!state_->cap_logged && !state_->cap_log.empty()) {
      state_->cap_logged = true;
      std::string line = fmt::format(fmt::runtime(state_->cap_log), state_->max_threads);
      lock.unlock();
      LogLine(line);
      state_->work_cv.notify_one();
      return;
    }
  }
  state_->work_cv.notify_one();
}

WorkerPool::Stats WorkerPool::GetStats() const {
  std::lock_guard lock(state_->mu);
  return Stats{state_->threads, state_->busy, state_->queue.size(), state_->peak};
}

size_t WorkerPool::MaxThreads() const { return state_->max_threads; }

}  // namespace norvane
