#pragma once
// What the server protocols share: the reachability probe of the server's address, and a
// base class holding that address and the server's ID.

#include <optional>
#include <span>
#include <string>

#include "core/net.h"
#include "core/time.h"
#include "hardware/outcome.h"
#include "hardware/server/server_adapter.h"

namespace norvane {

// "OFFLINE" with "empty host address" for a blank address; otherwise a TCP probe of the
// address, whose written port wins over the default 80.
HealthStatus CheckServerHealth(const std::string& host_address, std::span<const Duration> timeouts);
// The probe CheckServerHealth makes; nullopt for a blank address (nothing to probe).
std::optional<ProbeTarget> ServerProbeTarget(const std::string& host_address);

// A server reached over HTTP at `host_address`, with no session to end.
class HttpServerAdapter : public ServerAdapter {
 public:
  using ServerAdapter::HealthCheck;
  HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) override;
  std::optional<ProbeTarget> HealthTarget() const override;
  Result<void> Logout() override;

 protected:
  HttpServerAdapter(std::string host_address, std::string server_id);

  // scheme://host[:port] of the address, without trailing '/'; http when it names none.
  std::string BaseUrl() const;

  std::string host_address_, server_id_;
};

}  // namespace norvane
