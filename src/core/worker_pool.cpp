#include "core/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace norvane {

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
