// Gateway publications (util::Publish, QoS 1 with the delivery queue) against a local
// mosquitto, beside two plain clients publishing the same messages in the same run: Paho C++
// (max_inflight 1000) and libmosquitto's own `mosquitto_pub -l` (QoS 1), which is not Paho
// and so shows whether Paho is the limit. The three phases run in a rotating order for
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

#include <mqtt/async_client.h>

#include "sampler.h"
#include "cloud/mqtt_client.h"
#include "support/mosquitto.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Counter {
 public:
  explicit Counter(int port) : client_("tcp://127.0.0.1:" + std::to_string(port), "bench-counter") {
    client_.set_message_callback([this](::mqtt::const_message_ptr) { ++arrived_; });
    ::mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_max_inflight(65535);
    client_.connect(opts)->wait();
    client_.subscribe("bench/#", 1)->wait();
  }
  std::atomic<long> arrived_{0};

 private:
  ::mqtt::async_client client_;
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

Phase PlainPaho(int port, int n, Counter& counter) {
  Phase p;
  counter.arrived_ = 0;
  // Paho's send queue sized for the whole burst, so the plain client never meets -12.
  ::mqtt::async_client raw("tcp://127.0.0.1:" + std::to_string(port), "bench-raw",
                           ::mqtt::create_options(MQTTVERSION_3_1_1, n));
  ::mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_max_inflight(1000);
  raw.connect(opts)->wait();
  std::vector<::mqtt::delivery_token_ptr> tokens;
  tokens.reserve(n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) tokens.push_back(raw.publish("bench/raw", Payload(i), 1, false));
  for (auto& t : tokens) t->wait();
  p.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  raw.disconnect()->wait();
  WaitFor([&] { return counter.arrived_ >= n; }, 30s);
  p.arrived = counter.arrived_;
  return p;
}

Phase MosquittoPub(int port, int n, Counter& counter) {
  Phase p;
  counter.arrived_ = 0;
  std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port) + " -q 1 -t bench/mosq -l";
  auto start = Clock::now();
  FILE* f = popen(cmd.c_str(), "w");
  if (!f) return p;
  for (int i = 0; i < n; ++i) std::fprintf(f, "%s\n", Payload(i).c_str());
  pclose(f);  // returns once every line is acknowledged and the client has disconnected
  p.rate = n / std::chrono::duration<double>(Clock::now() - start).count();
  WaitFor([&] { return counter.arrived_ >= n; }, 30s);
  p.arrived = counter.arrived_;
  return p;
}

Phase GatewayPath(int port, int n, Counter& counter, int round) {
  Phase p;
  counter.arrived_ = 0;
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
  WaitFor([&] { return counter.arrived_ >= n; }, 30s);
  p.arrived = counter.arrived_;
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

  const char* names[] = {"paho", "gateway", "mosquitto_pub"};
  std::vector<double> rates[3];
  long lost[3] = {0, 0, 0};
  long peak_threads = 0, peak_rss = 0;
  std::printf("messages per phase: %d, rounds: %d\n", n, rounds);
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d:", r + 1);
    for (int k = 0; k < 3; ++k) {
      int which = (r + k) % 3;  // rotate the order every round
      Phase p = which == 0 ? PlainPaho(broker.port(), n, counter)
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
  std::printf("gateway / mosquitto_pub: %.2f   gateway / paho: %.2f   (medians)\n",
              Median(rates[1]) / Median(rates[2]), Median(rates[1]) / Median(rates[0]));
  std::printf("threads: %ld before, peak %ld during gateway phases\n", base_threads, peak_threads);
  std::printf("resident memory: peak %.1f MiB during gateway phases, high-water %.1f MiB\n", peak_rss / 1024.0,
              bench::ProcStatus("VmHWM") / 1024.0);
  return 0;
}
