#include "hardware/server/server_health.h"

#include "core/net.h"
#include "core/text.h"

namespace norvane {

HealthStatus CheckServerHealth(const std::string& host_address, std::span<const Duration> timeouts) {
  if (Trim(host_address).empty()) return {"OFFLINE", "empty host address"};
  Reachability r = CheckTCPReachability(host_address, 80, timeouts);
  return {r.status, r.message};
}

std::optional<ProbeTarget> ServerProbeTarget(const std::string& host_address) {
  if (Trim(host_address).empty()) return std::nullopt;
  return ProbeTarget{host_address, 80};
}

}  // namespace norvane
