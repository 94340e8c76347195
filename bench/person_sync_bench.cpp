// Person sync at scale: N persons from the fake core onto D simulated ShenXing terminals,
// pacing off. The core and the terminals run in a forked child process, so the figures
// (wall time, peak resident memory, peak threads) are the gateway side's alone.
//
//   build/bench/person_sync_bench [--persons 10000] [--devices 20] [--doors one|all]
//
// --doors one (default): each person may open one terminal, round robin, so the register is
// spread over the site; --doors all: everyone may open every terminal.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "sampler.h"
#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "devsim/core_sim.h"
#include "support/numbered_person.h"
#include "devsim/shenxing_sim.h"
#include "services/device_queue_manager.h"
#include "services/person_service.h"
#include "support/test_support.h"

using namespace norvane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // lines show as they come, also through a pipe
  int persons = 10000, devices = 20;
  bool all_doors = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--persons") persons = std::atoi(argv[i + 1]);
    else if (a == "--devices") devices = std::atoi(argv[i + 1]);
    else if (a == "--doors") all_doors = std::string(argv[i + 1]) == "all";
  }

  std::vector<Person> people;
  std::vector<std::string> ids;
  for (int d = 0; d < devices; ++d) ids.push_back("dev-" + std::to_string(d));
  for (int i = 0; i < persons; ++i) {
    Person p = norvane::testing::NumberedPerson(i, {});
    p.AccessCardNumbers = {std::to_string(1000000 + i)};
    p.AccessibleDeviceIDs = all_doors ? ids : std::vector<std::string>{ids[i % devices]};
    people.push_back(std::move(p));
  }

  // Child: the core and the terminals. Ports travel back through a pipe.
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    devsim::CoreSim core("bench-key");
    core.SetPeople(people);
    std::vector<std::unique_ptr<devsim::ShenXingSim>> sims;
    std::string ports = std::to_string(core.port());
    for (int d = 0; d < devices; ++d) {
      sims.push_back(std::make_unique<devsim::ShenXingSim>());
      ports += " " + std::to_string(sims.back()->port());
    }
    ports += "\n";
    (void)!write(fds[1], ports.data(), ports.size());
    close(fds[1]);
    pause();
    _exit(0);
  }
  close(fds[1]);
  std::string line;
  char ch;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  close(fds[0]);
  std::vector<int> ports;
  for (auto& s : Split(line, ' ')) ports.push_back(std::atoi(s.c_str()));
  if (static_cast<int>(ports.size()) != devices + 1) {
    std::fprintf(stderr, "child did not start\n");
    return 1;
  }
  people.clear();
  people.shrink_to_fit();

  testing::TempDir dir;
  testing::ScopedChdir cd(dir.path());
  TimingPolicy timing = FastTiming();
  timing.pacing_no_server = Duration::zero();
  timing.pacing_one_server = Duration::zero();
  ScopedTiming scoped(timing);
  setenv("CORE_API_BASE_URL", fmt::format("http://127.0.0.1:{}", ports[0]).c_str(), 1);
  setenv("CORE_API_SECRET_KEY", "bench-key", 1);
  setenv("PROCESS_RESULT_CHUNK_SIZE", "100", 1);

  AppConfig cfg;
  cfg.GatewayID = "9b0c1f2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  cfg.TenantID = "1f2e3d4c-5b6a-4798-8a9b-0c1d2e3f4a5b";
  for (int d = 0; d < devices; ++d) {
    AccessControlDevice dev;
    dev.ID = ids[d];
    dev.Model = "SHENXING";
    dev.IPAddress = fmt::format("127.0.0.1:{}", ports[d + 1]);
    dev.Username = "admin";
    dev.Password = "admin";
    cfg.Devices.push_back(dev);
  }
  (void)SaveAppConfig(cfg);

  // Count results as the core would receive them.
  struct CountingResults : IntegrationResponseAdapter {
    CountingResults() : IntegrationResponseAdapter(nullptr) {}
    Result<void> PublishProcessResult(const std::string& tx, const std::optional<std::string>& s,
                                      const std::vector<ProcessResultItem>& r) override {
      for (auto& i : r) {
        (i.Status == "SUCCESS" ? ok : failed) += 1;
        if (i.Status != "SUCCESS") {
          std::lock_guard lock(mu);
          if (first_failure.empty()) first_failure = i.Reason;
        }
      }
      return IntegrationResponseAdapter::PublishProcessResult(tx, s, r);
    }
    std::atomic<long> ok{0}, failed{0};
    std::mutex mu;
    std::string first_failure;
  };
  auto results = std::make_shared<CountingResults>();
  auto queue = std::make_shared<DeviceQueueManager>();
  PersonServiceImpl service(results, std::make_shared<TransactionResponseAdapter>(nullptr), NewPersonAdapter(), queue);

  bench::PeakSampler peaks(std::chrono::milliseconds(20));
  const long total = static_cast<long>(persons) * (all_doors ? devices : 1);
  for (const char* run : {"create", "update"}) {
    results->ok = 0;
    results->failed = 0;
    auto start = Clock::now();
    if (auto r = service.SyncAllPersonsFromCloud({}, std::string("bench-") + run); !r) {
      std::fprintf(stderr, "sync failed: %s\n", r.error().message().c_str());
      break;
    }
    auto enqueued = Clock::now();
    while (results->ok + results->failed < total) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Each person on each device is a look-up and a create or update; each device task adds
    // the login (challenge + login) and the logout.
    double requests = 2.0 * total + 3.0 * devices;
    if (results->failed > 0) std::printf("first failure: %s\n", results->first_failure.c_str());
    std::printf("%s run: %ld person x device results (%ld failed) in %.2f s (fetch+enqueue %.2f s); "
                "%.0f terminal requests/s\n",
                run, total, results->failed.load(), secs, std::chrono::duration<double>(enqueued - start).count(),
                requests / secs);
  }
  peaks.Stop();
  std::printf("peak resident memory %ld kB, peak threads %ld (concurrency limit %lld)\n", bench::ProcStatus("VmHWM"),
              peaks.threads(), static_cast<long long>(queue->Concurrency()));
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::fflush(stdout);
  std::_Exit(0);
}
