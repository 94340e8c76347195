// devsim --protocol P --port N [--count C] [--username U] [--password W]
// Starts C simulated devices of protocol P on ports N..N+C-1 and runs until SIGTERM/SIGINT.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devsim/registry.h"

namespace {
int Usage() {
  std::fprintf(stderr, "usage: devsim --protocol NAME --port P [--count N] [--username U] [--password W]\nprotocols:");
  for (auto& n : devsim::SimulatorNames()) std::fprintf(stderr, " %s", n.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string protocol;
  int port = 0, count = 1;
  devsim::SimOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--protocol") protocol = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--count") count = std::atoi(next().c_str());
    else if (a == "--username") opts.username = next();
    else if (a == "--password") opts.password = next();
    else return Usage();
  }
  const devsim::SimFactory* factory = devsim::FindSimulator(protocol);
  if (!factory || port <= 0 || port > 65535 || count < 1 || port + count - 1 > 65535) return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<devsim::RunningSim>> sims;
  for (int i = 0; i < count; ++i) {
    opts.port = port + i;
    auto sim = (*factory)(opts);
    if (!sim) {
      std::fprintf(stderr, "devsim: cannot start %s on port %d\n", protocol.c_str(), opts.port);
      return 1;
    }
    sims.push_back(std::move(sim));
  }
  std::fprintf(stderr, "devsim: %d %s simulator(s) on ports %d-%d\n", count, protocol.c_str(), port, port + count - 1);
  int sig = 0;
  sigwait(&signals, &sig);
  sims.clear();
  return 0;
}
