#pragma once
// What the HTTP terminal adapters share: the device record read at each request, the base
// address of their requests and the health probe, both on the protocol's own default port
// when the record names none.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hardware/device/device_adapter.h"

namespace norvane {

class TerminalAdapter : public DeviceAdapter {
 public:
  using DeviceAdapter::HealthCheck;
  HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) override;
  std::optional<ProbeTarget> HealthTarget() const override;

 protected:
  TerminalAdapter(DevicePtr device, int64_t default_port);

  // scheme://host:port of the terminal (ResolveTerminalBaseAddress).
  std::string BaseAddress() const;
  // GetDeviceInfo of a protocol that cannot ask the terminal: its ID and `model` only.
  Outcome<std::optional<AccessControlDevice>> IdentityOnlyInfo(const char* model) const;

  DevicePtr device_;

 private:
  int64_t default_port_;
};

}  // namespace norvane
