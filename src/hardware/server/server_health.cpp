#include "hardware/server/server_health.h"

#include "core/net.h"
#include "core/text.h"

namespace norvane {

HealthStatus CheckServerHealth(const std::string& host_address, std::span<const Duration> timeouts) {
  if (Trim(host_address).empty()) return {"OFFLINE", "empty host address"};
  Reachability r = CheckTCPReachability(host_address, 80, timeouts);
  return {r.status, r.message};
}

}  // namespace norvane
