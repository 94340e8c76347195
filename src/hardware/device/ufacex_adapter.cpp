// Placeholder until the UfaceX protocol lands.
#include "hardware/device/device_adapter.h"
namespace norvane {
std::unique_ptr<DeviceAdapter> NewUfaceXAdapter(const DevicePtr&) { return nullptr; }
}  // namespace norvane
