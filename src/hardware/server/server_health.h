#pragma once
// Reachability probe shared by the server protocols.

#include <optional>
#include <span>
#include <string>

#include "core/net.h"
#include "core/time.h"
#include "hardware/outcome.h"

namespace norvane {

// "OFFLINE" with "empty host address" for a blank address; otherwise a TCP probe of the
// address, whose written port wins over the default 80.
HealthStatus CheckServerHealth(const std::string& host_address, std::span<const Duration> timeouts);
// The probe CheckServerHealth makes; nullopt for a blank address (nothing to probe).
std::optional<ProbeTarget> ServerProbeTarget(const std::string& host_address);

}  // namespace norvane
