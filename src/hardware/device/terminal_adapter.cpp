/*
 * Each address and health question goes to the shared terminal helpers with the device record held
 * here and the port the subclass fixed at construction, so every protocol resolves addresses and
 * probes the same way.
 */
#include "hardware/device/terminal_adapter.h"

#include "hardware/device_helpers.h"

namespace norvane {

TerminalAdapter::TerminalAdapter(DevicePtr device, int64_t default_port)
    : device_(std::move(device)), default_port_(default_port) {}

std::string TerminalAdapter::BaseAddress() const { return ResolveTerminalBaseAddress(device_.get(), default_port_); }

std::optional<ProbeTarget> TerminalAdapter::HealthTarget() const {
  return TerminalProbeTarget(device_.get(), default_port_);
}

HealthStatus TerminalAdapter::HealthCheck(std::span<const Duration> timeouts) {
  Reachability r = CheckTerminalHealth(device_.get(), default_port_, timeouts);
  return {r.status, r.message};
}

// Unlike the helpers, which accept a null record, this dereferences device_, so it needs a device.
Outcome<std::optional<AccessControlDevice>> TerminalAdapter::IdentityOnlyInfo(const char* model) const {
  AccessControlDevice info;
  info.ID = device_->ID;
  info.Model = model;
  return Outcome<std::optional<AccessControlDevice>>::Success(std::move(info));
}

}  // namespace norvane
