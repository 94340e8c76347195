/*
 * Holds the health probe, probe target, no-op logout and base URL shared by HTTP server adapters.
 * A blank address reports OFFLINE with no network call, any other address gets a TCP probe with
 * port 80 as default, and ServerProbeTarget mirrors that same choice. Logout succeeds without
 * doing anything because these adapters keep no session.
 */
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

HttpServerAdapter::HttpServerAdapter(std::string host_address, std::string server_id)
    : host_address_(std::move(host_address)), server_id_(std::move(server_id)) {}

HealthStatus HttpServerAdapter::HealthCheck(std::span<const Duration> timeouts) {
  return CheckServerHealth(host_address_, timeouts);
}

std::optional<ProbeTarget> HttpServerAdapter::HealthTarget() const { return ServerProbeTarget(host_address_); }

Result<void> HttpServerAdapter::Logout() { return {}; }

std::string HttpServerAdapter::BaseUrl() const {
  std::string base = TrimRight(host_address_, "/");
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = "http://" + base;
  return base;
}

}  // namespace norvane
