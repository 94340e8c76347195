/*
 * Keeps simulator factories by protocol name, so devsim can list them and build one by name.
 */
#include "devsim/registry.h"

#include <map>

namespace devsim {
namespace {
// Built on first use, so DEVSIM_REGISTER lines in other files can run at static initialisation
// regardless of file order.
std::map<std::string, SimFactory>& Registry() {
  static std::map<std::string, SimFactory> r;
  return r;
}
}  // namespace

bool RegisterSimulator(const std::string& protocol, SimFactory factory) {
  Registry()[protocol] = std::move(factory);
  return true;
}

const SimFactory* FindSimulator(const std::string& protocol) {
  auto it = Registry().find(protocol);
  return it == Registry().end() ? nullptr : &it->second;
}

std::vector<std::string> SimulatorNames() {
  std::vector<std::string> out;
  for (auto& [k, v] : Registry()) out.push_back(k);
  return out;
}

}  // namespace devsim
