// Gateway publications (util::Publish, QoS 1 with the delivery queue) against a local
// mosquitto, beside two plain clients publishing the same messages in the same run: a
// libmosquitto client (max inflight 1000, QoS 1, counting PUBACKs) and libmosquitto's own
// `mosquitto_pub -l` (QoS 1), a separate process. The three phases run in a rotating order for
// several rounds, so none always runs first on a cold broker. A subscriber counts arrivals
// per phase. Reports messages per second, losses, peak thread count and resident memory.
//
//   build/bench/mqtt_publish_bench [messages] [rounds]   (log lines go to standard error)

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>


#include "sampler.h"
#include "cloud/mqtt_client.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts every arrival on bench/#; keeps none.
class Counter {
 public:
  explicit Counter(int port) : peer_(port, Options()) { peer_.Subscribe("bench/#"); }
  void Reset() { peer_.ResetCount(); }
  long arrived() const { return static_cast<long>(peer_.Count()); }

 private:
  static norvane::testing::MqttPeerOptions Options() {
    norvane::testing::MqttPeerOptions o;
    o.client_id = "bench-counter";
    o.keep_messages = false;
    return o;
  }
  norvane::testing::MqttPeer peer_;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string Payload(int i) {
  return fmt::format(R"({{"transactionId":"7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6","data":{{"personId":"p{}","deviceId":"d1","status":"SUCCESS","message":"enrolled"}}}})", i);
}

struct Phase {
  double rate = 0;
  long arrived = 0;
  long peak_threads = 0, peak_rss_kb = 0;
  norvane::DeliveryStats stats;
};

Phase PlainMosquitto(int port, int n, Counter& counter) {
  Phase p;
  counter.Reset();
  {
    norvane::testing::MqttPeerOptions o;
    o.client_id = "bench-raw";
    o.max_inflight = 1000;
    norvane::testing::MqttPeer raw(port, o);
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) raw.Publish("bench/raw", Payload(i), 1, false);
    if (!raw.WaitForAcks(static_cast<uint64_t>(n), 120s)) std::fprintf(stderr, "plain client: PUBACKs missing\n");
    p.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  }
  WaitFor([&] { return counter.arrived() >= n; }, 30s);
  p.arrived = counter.arrived();
  return p;
}

Phase MosquittoPub(int port, int n, Counter& counter) {
  Phase p;
  counter.Reset();
  std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t bench/mosq -l";
  auto start = Clock::now();
  FILE* f = popen(cmd.c_str(), "w");
  if (!f) return p;
  for (int i = 0; i < n; ++i) std::fprintf(f, "%s\n", Payload(i).c_str());
  pclose(f);  // returns once every line is acknowledged and the client has disconnected
  p.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  WaitFor([&] { return counter.arrived() >= n; }, 30s);
  p.arrived = counter.arrived();
  return p;
}

Phase GatewayPath(int port, int n, Counter& counter, int round) {
  Phase p;
  counter.Reset();
  auto client = norvane::ConnectBroker("127.0.0.1", port, "bench-gateway-" + std::to_string(round), nullptr, "", "");
  if (!client) {
    std::fprintf(stderr, "gateway client did not connect\n");
    return p;
  }
  {
    bench::PeakSampler sampler;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) norvane::util::Publish(client, "bench/gateway", norvane::ParseJson(Payload(i)).value());
    WaitFor([&] { return client->Stats().delivered + client->Stats().failed >= static_cast<uint64_t>(n); }, 120s);
    p.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    p.stats = client->Stats();
    p.peak_threads = sampler.threads();
    p.peak_rss_kb = sampler.rss_kb();
  }
  client->Disconnect(500ms);
  WaitFor([&] { return counter.arrived() >= n; }, 30s);
  p.arrived = counter.arrived();
  return p;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Unlimited per-subscriber queue, so a slow counter cannot lose messages at the broker.
  norvane::testing::MosquittoBroker broker({"max_queued_messages 0"});
  Counter counter(broker.port());
  long base_threads = bench::ProcStatus("Threads");

  const char* names[] = {"libmosquitto", "gateway", "mosquitto_pub"};
  std::vector<double> rates[3];
  long lost[3] = {0, 0, 0};
  long peak_threads = 0, peak_rss = 0;
  std::printf("messages per phase: %d, rounds: %d\n", n, rounds);
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d:", r + 1);
    for (int k = 0; k < 3; ++k) {
      int which = (r + k) % 3;  // rotate the order every round
      Phase p = which == 0 ? PlainMosquitto(broker.port(), n, counter)
                : which == 1 ? GatewayPath(broker.port(), n, counter, r)
                             : MosquittoPub(broker.port(), n, counter);
      rates[which].push_back(p.rate);
      lost[which] += n - p.arrived;
      if (which == 1) {
        peak_threads = std::max(peak_threads, p.peak_threads);
        peak_rss = std::max(peak_rss, p.peak_rss_kb);
        if (p.stats.failed) std::printf(" [gateway failed %llu]", static_cast<unsigned long long>(p.stats.failed));
      }
      std::printf("  %s %.0f msg/s", names[which], p.rate);
    }
    std::printf("\n");
  }
  for (int k = 0; k < 3; ++k) {
    auto [lo, hi] = std::minmax_element(rates[k].begin(), rates[k].end());
    std::printf("%-14s median %.0f msg/s (%.0f-%.0f), lost %ld\n", names[k], Median(rates[k]), *lo, *hi, lost[k]);
  }
  std::printf("gateway / mosquitto_pub: %.2f   gateway / libmosquitto: %.2f   (medians)\n",
              Median(rates[1]) / Median(rates[2]), Median(rates[1]) / Median(rates[0]));
  std::printf("threads: %ld before, peak %ld during gateway phases\n", base_threads, peak_threads);
  std::printf("resident memory: peak %.1f MiB during gateway phases, high-water %.1f MiB\n", peak_rss / 1024.0,
              bench::ProcStatus("VmHWM") / 1024.0);
  return 0;
}
