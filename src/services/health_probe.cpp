/*
 * Sorts the probes by kind while keeping each one's index: a fixed status is copied, TCP targets
 * are gathered for one batched check on this thread, any other check starts as its own async task,
 * and a probe with none reports OFFLINE.
 */
#include "services/health_probe.h"

#include <future>

namespace norvane {

std::vector<HealthStatus> RunHealthProbes(std::vector<HealthProbe> probes, Duration timeout) {
  std::vector<HealthStatus> out(probes.size());
  std::vector<ProbeTarget> targets;
  std::vector<size_t> batched;
  std::vector<std::pair<size_t, std::future<HealthStatus>>> others;
  for (size_t i = 0; i < probes.size(); ++i) {
    if (probes[i].fixed) {
      out[i] = std::move(*probes[i].fixed);
    } else if (probes[i].target) {
      targets.push_back(std::move(*probes[i].target));
      batched.push_back(i);
    } else if (probes[i].check) {
      others.emplace_back(i, std::async(std::launch::async, std::move(probes[i].check)));
    } else {
      out[i] = {"OFFLINE", "no health check"};
    }
  }
  // The async checks are already running while this batch blocks; results[k] belongs to the k-th
  // gathered target, and batched[k] maps it back to its probe's index.
  auto results = CheckTCPReachabilityMany(targets, timeout);
  for (size_t k = 0; k < results.size(); ++k) out[batched[k]] = {results[k].status, results[k].message};
  for (auto& [i, pending] : others) out[i] = pending.get();
  return out;
}

}  // namespace norvane
