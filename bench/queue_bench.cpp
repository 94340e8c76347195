// Device queue under a site-sized load: N devices x K tasks of a short simulated job.
// Reports wall time, the most tasks seen running at once, the peak thread count of the
// process and its resident memory.
//
//   build/bench/queue_bench [--devices 2000] [--tasks 5] [--job-ms 2]

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "sampler.h"
#include "core/config_store.h"
#include "core/timing.h"
#include "services/device_queue_manager.h"
#include "support/null_adapters.h"
#include "support/test_support.h"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

using bench::ProcStatus;

// Every call succeeds at once.
using InstantAdapter = norvane::testing::NullDeviceAdapter;

}  // namespace

// Flags are read as name and value pairs, so a trailing flag with no value is dropped, an unknown
// name is skipped along with its value, and std::atoi turns a value that is not a number into 0.
int main(int argc, char** argv) {
  int devices = 2000, tasks = 5, job_ms = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--devices") devices = std::atoi(argv[i + 1]);
    else if (a == "--tasks") tasks = std::atoi(argv[i + 1]);
    else if (a == "--job-ms") job_ms = std::atoi(argv[i + 1]);
  }

  // The working directory moves into a temporary directory, so SaveAppConfig writes config.json
  // there and not into the caller's directory.
  norvane::testing::TempDir dir;
  norvane::testing::ScopedChdir chdir(dir.path());
  AppConfig cfg = configstore::DefaultAppConfig();
  for (int i = 0; i < devices; ++i) {
    AccessControlDevice d;
    d.ID = "dev-" + std::to_string(i);
    d.Name = "Door " + std::to_string(i);
    d.Model = "SIMULATED";
    // Addresses fill 250 hosts per third octet: device 251 gives 10.1.1.2.
    d.IPAddress = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    d.Port = 80;
    d.Username = "admin";
    d.Password = "secret";
    cfg.Devices.push_back(d);
  }
  if (!SaveAppConfig(cfg)) {
    std::fprintf(stderr, "cannot write config.json\n");
    return 1;
  }
  // Taken after the config is built but before the queue manager exists, so the later figures show
  // what the queue adds.
  const long base_rss_kb = ProcStatus("VmRSS");

  DeviceQueueHooks hooks;
  // Each device gets a fresh adapter that answers at once, so the only work a task does is the
  // simulated job below.
  hooks.device_adapter = [](const AccessControlDevice&) -> Result<std::unique_ptr<DeviceAdapter>> {
    return std::unique_ptr<DeviceAdapter>(std::make_unique<InstantAdapter>());
  };
  DeviceQueueManager manager(hooks);

  // running counts the jobs inside the lambda right now, peak_running holds the highest value
  // running has reached, and done counts finished jobs for the wait loop.
  std::atomic<int> running{0}, peak_running{0}, done{0};
  bench::PeakSampler sampler;

  const int total = devices * tasks;
  auto start = Clock::now();
  // The outer loop is over rounds, so every device gets one task before any device gets its
  // second.
  for (int k = 0; k < tasks; ++k) {
    for (int i = 0; i < devices; ++i) {
      // The lambda captures these locals by reference; main only returns once done reaches total,
      // so every job has finished before they go out of scope.
      manager.EnqueueTask({"dev-" + std::to_string(i), "bench", {}, [&](std::stop_token, DeviceAdapter&) -> Result<void> {
                             int now = ++running;
                             // Raises the peak only when now is higher; a failed
                             // compare_exchange_weak reloads p, and the loop ends once p is at
                             // least now or the store succeeds.
                             for (int p = peak_running.load(); now > p && !peak_running.compare_exchange_weak(p, now);) {
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(job_ms));
                             --running;
                             ++done;
                             return {};
                           }});
    }
  }
  // Jobs can already be running while tasks are still being queued, so the wall time below starts
  // at the same moment and includes this part.
  const double enqueue_s = std::chrono::duration<double>(Clock::now() - start).count();
  while (done.load() < total) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  // The sampler stops before printing, so its peaks cover only the run itself.
  sampler.Stop();

  std::printf("devices             %d\n", devices);
  std::printf("tasks               %d (%d per device, %d ms job)\n", total, tasks, job_ms);
  std::printf("concurrency limit   %lld\n", static_cast<long long>(manager.Concurrency()));
  std::printf("enqueue time        %.3f s\n", enqueue_s);
  std::printf("wall time           %.3f s (%.0f tasks/s)\n", wall_s, total / wall_s);
  std::printf("peak running tasks  %d\n", peak_running.load());
  std::printf("pool threads        %zu\n", manager.PoolThreads());
  std::printf("peak process threads %ld (main + sampler + pool)\n", sampler.threads());
  std::printf("resident memory     %.1f MB now, %.1f MB peak, %.1f MB before the queue\n",
              ProcStatus("VmRSS") / 1024.0, ProcStatus("VmHWM") / 1024.0, base_rss_kb / 1024.0);
  return 0;
}
