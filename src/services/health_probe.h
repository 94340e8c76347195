#pragma once
// Health checks of many adapters at once without a thread per device: adapters that name
// their TCP probe target are probed together by CheckTCPReachabilityMany on the calling
// thread; any other adapter's HealthCheck runs on a task of its own.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/net.h"
#include "hardware/device/device_adapter.h"

namespace norvane {

struct HealthProbe {
  std::optional<HealthStatus> fixed;  // known without probing (no adapter could be built)
  std::optional<ProbeTarget> target;  // probed in the common batch
  std::function<HealthStatus()> check;  // otherwise
};

// From an adapter build result: its error text becomes an "OFFLINE" status.
template <class Adapter>
HealthProbe MakeHealthProbe(Result<std::unique_ptr<Adapter>> adapter, Duration timeout) {
  if (!adapter) return {HealthStatus{"OFFLINE", adapter.error().message()}, std::nullopt, nullptr};
  if (auto target = (*adapter)->HealthTarget()) return {std::nullopt, std::move(target), nullptr};
  std::shared_ptr<Adapter> a(std::move(*adapter));
  return {std::nullopt, std::nullopt, [a, timeout] { return a->HealthCheck(timeout); }};
}

// Result i belongs to probe i.
std::vector<HealthStatus> RunHealthProbes(std::vector<HealthProbe> probes, Duration timeout);

}  // namespace norvane
