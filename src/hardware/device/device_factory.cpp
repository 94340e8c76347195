// The terminal protocols: a new protocol is one row here plus its own files.

#include <array>
#include <string_view>

#include "core/text.h"
#include "hardware/device/device_adapter.h"
#include "hardware/device/minmoe_adapter.h"
#include "hardware/device/shenxing_adapter.h"
#include "hardware/device/ufacex_adapter.h"

namespace norvane {
namespace {

struct TerminalProtocol {
  std::string_view name;
  // Selection keys containing one of these pick the protocol...
  std::array<std::string_view, 3> contains;
  // ...and so do keys starting with this one (when not empty).
  std::string_view prefix;
  std::unique_ptr<DeviceAdapter> (*construct)(const DevicePtr&);
  int64_t default_port;
};

// Checked in order; the first match wins.
constexpr TerminalProtocol kProtocols[] = {
    {"shenxing", {"SHENXING", "MEGEYE", "MEGVII"}, {}, NewShenXingAdapter, kShenXingDefaultPort},
    {"ufacex", {"UFACEX", "UNIUBI"}, {}, NewUfaceXAdapter, kUfaceXDefaultPort},
    {"minmoe", {"MINMOE", "HIKVISION"}, "DS-", NewMinMoeAdapter, kMinMoeDefaultPort},
};

std::string SelectionKey(const AccessControlDevice& d) {
  std::string key = ToUpper(Trim(d.Series));
  if (key.empty()) key = ToUpper(Trim(d.Model));
  // The brand is matched like the others: a "Hikvision" brand is a MinMoe terminal.
  if (key.empty()) key = ToUpper(Trim(d.Brand));
  return key;
}

bool Matches(const TerminalProtocol& p, std::string_view key) {
  for (auto word : p.contains)
    if (!word.empty() && Contains(key, word)) return true;
  return !p.prefix.empty() && key.starts_with(p.prefix);
}

}  // namespace

Result<std::unique_ptr<DeviceAdapter>> NewDeviceAdapter(const DevicePtr& device) {
  if (!device) return Fail("device cannot be nil");
  std::string key = SelectionKey(*device);
  for (const auto& p : kProtocols) {
    if (!Matches(p, key)) continue;
    // A protocol whose implementation is not linked in yields no adapter; never hand out null.
    auto adapter = p.construct(device);
    if (!adapter) return Fail(Errorf("{} adapter is not available in this build", p.name));
    return adapter;
  }
  return Fail(Errorf("unsupported hardware device series/model: {} (model: {}, brand: {})", Quote(device->Series),
                     Quote(device->Model), Quote(device->Brand)));
}

int64_t TerminalDefaultPort(const AccessControlDevice& device) {
  std::string key = SelectionKey(device);
  for (const auto& p : kProtocols)
    if (Matches(p, key)) return p.default_port;
  return 80;
}

}  // namespace norvane
