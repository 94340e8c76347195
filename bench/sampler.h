#pragma once
// What every benchmark samples from /proc/self/status: single values, and the peaks of
// thread count and resident memory over a run, read on a thread of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace bench {

// A value from /proc/self/status ("Threads", "VmRSS", "VmHWM"), in its own unit (kB for
// memory); -1 when absent.
inline long ProcStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Peak thread count and resident memory from construction until Stop() or destruction.
class PeakSampler {
 public:
  explicit PeakSampler(std::chrono::milliseconds period = std::chrono::milliseconds(5))
      : thread_([this, period] {
          while (!stop_) {
            Raise(threads_, ProcStatus("Threads"));
            Raise(rss_kb_, ProcStatus("VmRSS"));
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~PeakSampler() { Stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long threads() const { return threads_; }
  long rss_kb() const { return rss_kb_; }
  // Starts the peaks again (a benchmark measuring rounds one by one).
  void Reset() {
    threads_ = 0;
    rss_kb_ = 0;
  }

 private:
  static void Raise(std::atomic<long>& peak, long value) {
    for (long p = peak.load(); value > p && !peak.compare_exchange_weak(p, value);) {
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0}, rss_kb_{0};
  std::thread thread_;  // last: starts once the counters exist
};

}  // namespace bench
