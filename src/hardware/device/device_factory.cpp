#include "core/text.h"
#include "hardware/device/device_adapter.h"

namespace norvane {
namespace {

std::string SelectionKey(const AccessControlDevice& d) {
  std::string key = ToUpper(Trim(d.Series));
  if (key.empty()) key = ToUpper(Trim(d.Model));
  // The brand is matched like the others: a "Hikvision" brand is a MinMoe terminal.
  if (key.empty()) key = ToUpper(Trim(d.Brand));
  return key;
}

// A protocol whose implementation is not linked in yields no adapter; never hand out null.
Result<std::unique_ptr<DeviceAdapter>> Built(std::unique_ptr<DeviceAdapter> adapter, std::string_view protocol) {
  if (!adapter) return Fail(Errorf("{} adapter is not available in this build", protocol));
  return adapter;
}

}  // namespace

Result<std::unique_ptr<DeviceAdapter>> NewDeviceAdapter(const DevicePtr& device) {
  if (!device) return Fail("device cannot be nil");
  std::string key = SelectionKey(*device);
  if (Contains(key, "SHENXING") || Contains(key, "MEGEYE") || Contains(key, "MEGVII"))
    return Built(NewShenXingAdapter(device), "shenxing");
  if (Contains(key, "UFACEX") || Contains(key, "UNIUBI")) return Built(NewUfaceXAdapter(device), "ufacex");
  if (Contains(key, "MINMOE") || Contains(key, "HIKVISION") || key.starts_with("DS-"))
    return Built(NewMinMoeAdapter(device), "minmoe");
  return Fail(Errorf("unsupported hardware device series/model: {} (model: {}, brand: {})", Quote(device->Series),
                     Quote(device->Model), Quote(device->Brand)));
}

}  // namespace norvane
