#pragma once
// Registry of simulated protocols for the devsim program. A simulator file registers
// itself with a static DEVSIM_REGISTER(...) line; tests use the simulator classes directly.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace devsim {

struct SimOptions {
  int port = 0;
  std::string username = "admin";
  std::string password = "admin";
  std::string data_file;  // data the simulator starts from, where it takes any (the core's lists)
};

// A running simulator; stops when destroyed.
class RunningSim {
 public:
  virtual ~RunningSim() = default;
};

using SimFactory = std::function<std::unique_ptr<RunningSim>(const SimOptions&)>;

bool RegisterSimulator(const std::string& protocol, SimFactory factory);
const SimFactory* FindSimulator(const std::string& protocol);
std::vector<std::string> SimulatorNames();

}  // namespace devsim

#define DEVSIM_CONCAT_(a, b) a##b
#define DEVSIM_CONCAT(a, b) DEVSIM_CONCAT_(a, b)
#define DEVSIM_REGISTER(protocol, factory) \
  static const bool DEVSIM_CONCAT(devsim_registered_, __LINE__) = ::devsim::RegisterSimulator(protocol, factory)
