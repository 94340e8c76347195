// Placeholder until the MinMoe protocol lands.
#include "hardware/device/device_adapter.h"
namespace norvane {
std::unique_ptr<DeviceAdapter> NewMinMoeAdapter(const DevicePtr&) { return nullptr; }
}  // namespace norvane
