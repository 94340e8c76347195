// One keep-alive with many devices, a part of them silent. The benchmark moves itself into
// a network namespace of its own (root only), brings its loopback up and drops, with an
// nftables rule, every packet to the silent devices' ports, so their connects get no answer
// at all (a listener that never accepts would still complete connections until its backlog
// fills). The answering devices share a few listeners that accept and close at once. A
// mosquitto inside the namespace carries the keep-alive to a subscriber.
//
// Reports, per round, the time from the start of SendKeepAlive to the keep-alive's arrival
// at the subscriber, the statuses it carried, and the process's peak threads and memory.
//
//   sudo build/bench/keepalive_bench [--devices 2000] [--silent 1000] [--rounds 3]

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sampler.h"
#include "cloud/integration_gateway_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/config_store.h"
#include "core/json.h"
#include "services/integration_gateway_service_impl.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSilentPortBase = 9000;
constexpr int kSilentPorts = 50;
constexpr int kListeners = 16;

// Listeners that accept and close every connection, on one thread.
class AnsweringPorts {
 public:
  AnsweringPorts() {
    for (int i = 0; i < kListeners; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0) std::abort();
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    thread_ = std::thread([this] {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      while (!stop_) {
        if (::poll(p.data(), p.size(), 50) <= 0) continue;
        for (auto& e : p)
          for (int c; (c = ::accept(e.fd, nullptr, nullptr)) >= 0;) ::close(c);
      }
    });
  }
  ~AnsweringPorts() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int Port(size_t i) const { return ports_[i % ports_.size()]; }

 private:
  std::vector<int> fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool Run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
  return rc == 0;
}

int ArgInt(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = ArgInt(argc, argv, "--devices", 2000);
  const int silent = ArgInt(argc, argv, "--silent", 1000);
  const int rounds = ArgInt(argc, argv, "--rounds", 3);

  // Before any thread exists: the namespace is per thread and inherited by later ones.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot create a network namespace (%s); run as root\n", std::strerror(errno));
    return 2;
  }
  if (!Run("ip link set lo up") || !Run("nft add table inet keepalive_bench") ||
      !Run("nft add chain inet keepalive_bench out '{ type filter hook output priority 0; }'") ||
      !Run("nft add rule inet keepalive_bench out ip daddr 127.0.0.1 tcp dport " + std::to_string(kSilentPortBase) +
           "-" + std::to_string(kSilentPortBase + kSilentPorts - 1) + " drop"))
    return 2;

  using namespace norvane;
  testing::TempDir dir;
  testing::ScopedChdir cd(dir.path());
  AnsweringPorts answering;
  AppConfig cfg = configstore::DefaultAppConfig();
  cfg.TenantID = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
  cfg.GatewayID = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";
  int expected_offline = 0;
  for (int i = 0; i < devices; ++i) {
    AccessControlDevice d;
    d.ID = "dev-" + std::to_string(i);
    d.Model = "SHENXING";
    d.Username = "admin";
    d.Password = "admin";
    // Silent and answering devices spread evenly through the list, as on a real site.
    bool is_silent = (int64_t(i) * silent) / devices != (int64_t(i + 1) * silent) / devices;
    expected_offline += is_silent;
    int port = is_silent ? kSilentPortBase + i % kSilentPorts : answering.Port(i);
    d.IPAddress = "127.0.0.1:" + std::to_string(port);
    cfg.Devices.push_back(d);
  }
  if (!SaveAppConfig(cfg)) return 1;

  testing::MosquittoBroker broker;
  auto client = ConnectBroker("127.0.0.1", broker.port(), "keepalive-bench", nullptr, "", "");
  if (!client) return 1;
  auto link = LinkTo(client);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::time_point, std::string>> arrivals;
  testing::MqttPeerOptions sub_options;
  sub_options.client_id = "keepalive-bench-sub";
  sub_options.on_message = [&](const testing::MqttPeer::Message& m) {
    std::lock_guard lock(mu);
    arrivals.emplace_back(m.at, m.payload);
    cv.notify_all();
  };
  testing::MqttPeer sub(broker.port(), sub_options);
  sub.Subscribe("core/gateway/keep-alive");

  IntegrationGatewayServiceImpl service(std::make_shared<IntegrationGatewayAdapter>(link),
                                        std::make_shared<TransactionResponseAdapter>(link));
  bench::PeakSampler sampler(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(50ms);
  long threads_before = sampler.threads();

  std::printf("devices %d, of them silent %d (expected OFFLINE %d), probe time-out 1.5s\n", devices, silent,
              expected_offline);
  std::printf("threads before: %ld (main, sampler, listener, MQTT client and executor threads)\n", threads_before);
  {
    // Where the time goes, once: reading the configuration, then probing.
    auto t0 = Clock::now();
    auto read = GetAppConfig();
    auto t1 = Clock::now();
    auto report = ProbeLiveness(*read, 1500ms);
    auto t2 = Clock::now();
    std::printf("phases: config read %.3f s, probes %.3f s (%zu devices)\n",
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                report.devices.size());
  }
  bool all_ok = true;
  for (int r = 0; r < rounds; ++r) {
    sampler.Reset();
    auto start = Clock::now();
    auto sent = service.SendKeepAlive();
    auto returned = Clock::now();
    std::unique_lock lock(mu);
    bool arrived = cv.wait_for(lock, 10s, [&] { return arrivals.size() > static_cast<size_t>(r); });
    if (!sent || !arrived) {
      std::printf("round %d: keep-alive not delivered (%s)\n", r + 1, sent ? "no arrival" : sent.error().message().c_str());
      return 1;
    }
    auto [when, payload] = arrivals[r];
    lock.unlock();
    auto body = ParseJson(payload);
    size_t online = 0, total = 0;
    if (body)
      for (const auto& s : (*body)["data"]["deviceStatus"]) {
        ++total;
        online += s["status"] == "ONLINE";
      }
    double to_return = std::chrono::duration<double>(returned - start).count();
    double to_arrival = std::chrono::duration<double>(when - start).count();
    bool ok = to_arrival <= 2.5 && total == static_cast<size_t>(devices) &&
              total - online == static_cast<size_t>(expected_offline);
    all_ok = all_ok && ok;
    std::printf("round %d: SendKeepAlive returned after %.3f s, keep-alive arrived after %.3f s; %zu statuses, "
                "%zu ONLINE, %zu OFFLINE; peak threads %ld%s\n",
                r + 1, to_return, to_arrival, total, online, total - online, sampler.threads(), ok ? "" : "  <-- FAIL");
    std::this_thread::sleep_for(200ms);
  }
  std::printf("VmHWM %ld kB, VmRSS %ld kB\n", bench::ProcStatus("VmHWM"), bench::ProcStatus("VmRSS"));
  client->Disconnect(50ms);
  return all_ok ? 0 : 1;
}
