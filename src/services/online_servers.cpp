/*
 * Counts the configured servers that answer a reachability probe, keeping the count and the time
 * it was taken in one process-wide cache behind a mutex. A reset clears both, so the next call
 * probes again.
 */
#include "services/online_servers.h"

#include <chrono>
#include <mutex>

#include "core/config_store.h"
#include "core/timing.h"
#include "hardware/device_helpers.h"

namespace norvane {
namespace {

struct CountCache {
  std::mutex mu;
  int count = 0;
  std::optional<std::chrono::steady_clock::time_point> computed_at;
};

CountCache& Cache() {
  static CountCache c;
  return c;
}

}  // namespace

int CountOnlineServers(std::optional<Duration> timeout) {
  auto& cache = Cache();
  // Held for the whole refresh: other workers wait for the one probing.
  std::lock_guard lock(cache.mu);
  auto now = std::chrono::steady_clock::now();
  if (cache.computed_at && now - *cache.computed_at < Timing().online_server_cache) return cache.count;
  auto cfg = GetAppConfig();
  // A failed config read returns 0 and leaves the cache unfilled, so the next call tries again.
  if (!cfg) return 0;
  // An absent, zero or negative timeout falls back to 500 ms per server; 0ns gives 500ms, while 2s
  // stays 2s.
  Duration per_server = (timeout && *timeout >= 1ns) ? *timeout : Duration(500ms);
  int online = 0;
  for (const auto& server : cfg->Servers) {
    auto r = CheckDeviceReachability(server.IPAddress, server.Port, server.Model,
                                     std::span<const Duration>(&per_server, 1));
    if (r.status == "ONLINE") ++online;
  }
  cache.count = online;
  cache.computed_at = std::chrono::steady_clock::now();
  return online;
}

void ResetOnlineServerCount() {
  auto& cache = Cache();
  std::lock_guard lock(cache.mu);
  cache.computed_at.reset();
  cache.count = 0;
}

}  // namespace norvane
