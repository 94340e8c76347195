// 10,000 gateway publications (util::Publish, QoS 1 with the delivery queue) against a
// local mosquitto, beside a plain Paho C++ client publishing the same messages with
// max_inflight 1000 in the same run. A subscriber counts arrivals of both. Reports
// messages per second, losses, peak thread count and resident memory.
//
//   build/bench/mqtt_publish_bench [messages]    (log lines go to standard error)

#include <atomic>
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
    client_.set_message_callback([this](::mqtt::const_message_ptr m) {
      if (m->get_topic() == "bench/raw") ++raw_;
      else ++gateway_;
    });
    ::mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_max_inflight(65535);
    client_.connect(opts)->wait();
    client_.subscribe("bench/#", 1)->wait();
  }
  std::atomic<long> raw_{0}, gateway_{0};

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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Unlimited per-subscriber queue, so a slow counter cannot lose messages at the broker.
  norvane::testing::MosquittoBroker broker({"max_queued_messages 0"});
  Counter counter(broker.port());

  // Plain Paho client, max_inflight 1000, QoS 1: the broker's raw acknowledged rate.
  double raw_rate = 0;
  {
    // Paho's send queue sized for the whole burst, so the plain client never meets -12.
    ::mqtt::async_client raw("tcp://127.0.0.1:" + std::to_string(broker.port()), "bench-raw",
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
    raw_rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    raw.disconnect()->wait();
  }
  WaitFor([&] { return counter.raw_ >= n; }, 30s);

  // The gateway's publication path.
  double gw_rate = 0;
  long peak_threads = 0, peak_rss = 0, base_threads = bench::ProcStatus("Threads");
  norvane::DeliveryStats stats;
  {
    auto client = norvane::ConnectBroker("127.0.0.1", broker.port(), "bench-gateway", nullptr, "", "");
    if (!client) {
      std::fprintf(stderr, "gateway client did not connect\n");
      return 1;
    }
    bench::PeakSampler sampler;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) norvane::util::Publish(client, "bench/gateway", norvane::ParseJson(Payload(i)).value());
    auto submitted = Clock::now();
    WaitFor([&] { return client->Stats().delivered + client->Stats().failed >= static_cast<uint64_t>(n); }, 120s);
    gw_rate = n / std::chrono::duration<double>(Clock::now() - start).count();
    stats = client->Stats();
    peak_threads = sampler.threads();
    peak_rss = sampler.rss_kb();
    std::printf("submit time for %d publications: %.1f ms\n", n,
                std::chrono::duration<double, std::milli>(submitted - start).count());
    client->Disconnect(500ms);
  }
  WaitFor([&] { return counter.gateway_ >= n; }, 30s);

  std::printf("messages:                 %d\n", n);
  std::printf("plain Paho (inflight 1000): %.0f msg/s, arrived %ld, lost %ld\n", raw_rate, counter.raw_.load(),
              n - counter.raw_.load());
  std::printf("gateway util::Publish:    %.0f msg/s (%.2f of plain), acknowledged %llu, failed %llu, arrived %ld, lost %ld\n",
              gw_rate, gw_rate / raw_rate, static_cast<unsigned long long>(stats.delivered),
              static_cast<unsigned long long>(stats.failed), counter.gateway_.load(), n - counter.gateway_.load());
  std::printf("threads: %ld before, peak %ld during the run\n", base_threads, peak_threads);
  std::printf("resident memory: peak %.1f MiB during the run, high-water %.1f MiB\n", peak_rss / 1024.0,
              bench::ProcStatus("VmHWM") / 1024.0);
  return 0;
}
