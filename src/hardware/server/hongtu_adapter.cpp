// Placeholder until the HongTu protocol lands.
#include "hardware/server/server_adapter.h"
namespace norvane {
std::unique_ptr<ServerAdapter> NewHongTuAdapter(const std::string&, const std::string&, const std::string&,
                                                const std::string&) {
  return nullptr;
}
}  // namespace norvane
