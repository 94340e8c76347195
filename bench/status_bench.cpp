// status_bench [devices=2000] [scrapes=200]: the live status model with `devices` configured
// terminals (and 20 servers) after an hour of traffic, and the cost of reading it.
//
// 1. Memory: heap in use (mallinfo2) before the model exists and after an hour of simulated
//    traffic on a fake clock: probes every 60 s with a few devices flapping, 20 events a
//    second spread over the devices (some refused, some failed), push checks, person-sync
//    results and errors. Reported with the model's own estimate.
// 2. Scrape: GET /metrics and GET /api/status through the gateway's HTTP server on loopback
//    (libcurl client, keep-alive connection), `scrapes` times each; median, p95 and max in ms,
//    and the body size. The configuration is read from config.json as in the gateway.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/http_client.h"
#include "services/status_model.h"
#include "support/test_support.h"
#include "web/http_server.h"
#include "web/route_table.h"
#include "web/status_handler.h"

using namespace norvane;
using Clock = std::chrono::steady_clock;

namespace {

size_t HeapInUse() { return mallinfo2().uordblks; }

struct Stats {
  double median, p95, max;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 95 / 100], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int scrapes = argc > 2 ? std::atoi(argv[2]) : 200;
  const int servers = 20;

  std::vector<std::string> ids;
  for (int i = 0; i < devices; ++i) ids.push_back("terminal-" + std::to_string(10000 + i));
  std::vector<std::string> server_ids;
  for (int i = 0; i < servers; ++i) server_ids.push_back("face-server-" + std::to_string(i));

  // --- memory after an hour ---------------------------------------------------------
  malloc_trim(0);
  const size_t heap_before = HeapInUse();
  int64_t now = 1700000000000;
  auto model = std::make_shared<StatusModel>([&now] { return now; });
  uint64_t events = 0;
  for (int second = 0; second < 3600; ++second, now += 1000) {
    if (second % 60 == 0) {
      std::vector<ProbeOutcome> probes;
      probes.reserve(devices + servers);
      for (int i = 0; i < devices; ++i) probes.push_back({ids[i], false, !(i % 50 == 0 && (second / 60) % 2 == 1)});
      for (const auto& s : server_ids) probes.push_back({s, true, true});
      model->RecordLiveness(probes);
    }
    for (int k = 0; k < 20; ++k, ++events) {
      const std::string& id = ids[(events * 7919) % devices];
      model->RecordEventReceived(id, events % 10 == 0 ? "FAILED" : "SUCCESS");
      if (events % 97 == 0) model->RecordEventRefused(id);
      else if (events % 89 == 0) model->RecordEventFailed(id, "core API returned status: 503");
      else model->RecordEventForwarded(id);
    }
    if (second % 300 == 0)
      for (int i = 0; i < devices; ++i) model->RecordPushCheck(ids[i], i % 40 != 0, i % 40 ? "callback registered" : "callback registration failed: device answered 401");
    if (second % 600 == 0)
      for (int i = 0; i < devices; ++i) model->RecordPersonSync(ids[i], 25, i % 13 == 0);
  }
  malloc_trim(0);
  const size_t heap_after = HeapInUse();
  std::printf("status model: %d devices + %d servers, %llu events over one hour\n", devices, servers,
              static_cast<unsigned long long>(events));
  std::printf("  heap in use: %.2f MB (mallinfo2 delta), model's own estimate %.2f MB\n",
              (heap_after - heap_before) / 1e6, model->MemoryBytes() / 1e6);

  // --- scrape through the HTTP server -----------------------------------------------
  testing::TempDir dir;
  testing::ScopedChdir cd(dir.path());
  AppConfig config = configstore::DefaultAppConfig();
  for (int i = 0; i < devices; ++i) {
    AccessControlDevice d;
    d.ID = ids[i];
    d.Name = "Door " + std::to_string(i);
    d.Model = "SHENXING";
    d.IPAddress = "10.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    d.Port = 8080;
    config.Devices.push_back(d);
  }
  for (const auto& s : server_ids) config.Servers.push_back(AccessControlServer{.ID = s, .Model = "B3R"});
  if (auto saved = SaveAppConfig(config); !saved) {
    std::fprintf(stderr, "cannot save config.json: %s\n", saved.error().message().c_str());
    return 1;
  }

  auto handler = std::make_shared<web::StatusHandler>(model);
  web::RouteHandlers routes;
  routes.get_metrics = [handler](const web::WebRequest& r) { return handler->GetMetrics(r); };
  routes.get_status = [handler](const web::WebRequest& r) { return handler->GetStatus(r); };
  web::HttpServerOptions options;
  options.address = "127.0.0.1";
  const int port = testing::FreePort();
  options.port = std::to_string(port);
  options.access_log = false;
  auto server = web::StartHttpServerInBackground(web::NewRouter(routes), options);
  if (!testing::WaitForPort(port, std::chrono::seconds(10))) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  HttpClient client(Duration(std::chrono::seconds(10)));
  for (const char* path : {"/metrics", "/api/status"}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < scrapes + 5; ++i) {
      auto t0 = Clock::now();
      auto r = client.Get(url);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r || r->status != 200) {
        std::fprintf(stderr, "GET %s failed\n", path);
        return 1;
      }
      bytes = r->body.size();
      if (i >= 5) ms.push_back(took);  // the first few warm the connection and the config cache
    }
    Stats s = Summarise(ms);
    std::printf("GET %-11s %d scrapes: median %.1f ms, p95 %.1f ms, max %.1f ms; body %.0f kB\n", path, scrapes,
                s.median, s.p95, s.max, bytes / 1e3);
  }
  return 0;
}
