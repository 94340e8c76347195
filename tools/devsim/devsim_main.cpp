// devsim --protocol P --port N [--count C] [--username U] [--password W] [--data FILE]
//        [--persons K]
// Starts C simulated devices of protocol P on ports N..N+C-1 (port 0: each on a free port)
// and runs until SIGTERM/SIGINT. --persons K starts each with K persons enrolled (ShenXing
// terminals and B3R servers, which keep a person store of their own). Once every simulator listens it prints one line per
// simulator to standard output, "devsim: P listening on 127.0.0.1:PORT", which scripts wait for.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devsim/b3r_sim.h"
#include "devsim/registry.h"
#include "devsim/shenxing_sim.h"
#include "devsim/sim_server.h"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: devsim --protocol NAME --port P [--count N] [--username U] [--password W] [--data FILE]\n"
               "              [--persons K]\n"
               "protocols:");
  for (auto& n : devsim::SimulatorNames()) std::fprintf(stderr, " %s", n.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string protocol;
  int port = -1, count = 1, persons = 0;
  devsim::SimOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--protocol") protocol = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--count") count = std::atoi(next().c_str());
    else if (a == "--username") opts.username = next();
    else if (a == "--password") opts.password = next();
    else if (a == "--data") opts.data_file = next();
    else if (a == "--persons") persons = std::atoi(next().c_str());
    else return Usage();
  }
  const devsim::SimFactory* factory = devsim::FindSimulator(protocol);
  if (!factory || port < 0 || port > 65535 || count < 1 || port + count - 1 > 65535 || persons < 0)
    return Usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<devsim::RunningSim>> sims;
  for (int i = 0; i < count; ++i) {
    opts.port = port == 0 ? 0 : port + i;
    auto sim = (*factory)(opts);
    if (!sim) {
      std::fprintf(stderr, "devsim: cannot start %s on port %d\n", protocol.c_str(), opts.port);
      return 1;
    }
    if (persons > 0) {
      if (auto* terminal = dynamic_cast<devsim::ShenXingSim*>(sim.get())) {
        terminal->AddPersons(persons);
      } else if (auto* server = dynamic_cast<devsim::B3RSim*>(sim.get())) {
        for (int p = 1; p <= persons; ++p) server->AddFace("Enrolled person " + std::to_string(p));
      } else {
        std::fprintf(stderr, "devsim: %s keeps no person store to fill\n", protocol.c_str());
        return 2;
      }
    }
    sims.push_back(std::move(sim));
  }
  std::string ports;
  for (const auto& sim : sims) {
    const auto* server = dynamic_cast<const devsim::SimServer*>(sim.get());
    int bound = server ? server->port() : 0;
    std::printf("devsim: %s listening on 127.0.0.1:%d\n", protocol.c_str(), bound);
    if (!ports.empty()) ports += ',';
    ports += std::to_string(bound);
  }
  std::fflush(stdout);
  if (port > 0)
    std::fprintf(stderr, "devsim: %d %s simulator(s) on ports %d-%d\n", count, protocol.c_str(), port, port + count - 1);
  else
    std::fprintf(stderr, "devsim: %d %s simulator(s) on ports %s\n", count, protocol.c_str(), ports.c_str());
  int sig = 0;
  sigwait(&signals, &sig);
  sims.clear();
  return 0;
}
