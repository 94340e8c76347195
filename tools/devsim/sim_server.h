#pragma once
// What every simulator shares: an HTTP server on 127.0.0.1 with its accept thread and port,
// the addresses tests hand to the gateway, the unauthenticated image route
// (GET /sim/images/<name> serves images set with SetImage, so an enrolment can fetch its face
// picture from the same process), canned answers per path, and a log of the requests seen.
//
// A simulator derives from SimServerOf<ItsRequestLog>, adds its routes to *server_ in its
// constructor, then calls Start(); its destructor calls Stop() first, so no handler runs
// while its own members are being destroyed. mu_ guards everything here and in the derived
// simulator's state.

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devsim/registry.h"

namespace httplib {
class Server;
}

namespace devsim {

// Socket options for every simulator's listening socket. Accepted connections inherit
// TCP_NODELAY, so an answer written as headers then body is not held back by Nagle's
// algorithm against the client's delayed acknowledgement (40 ms per request otherwise).
void FastSocketOptions(int sock);

// Binds `server` to 127.0.0.1:port (a free port when 0), runs its accept loop on `thread`
// and returns the port once the loop runs. Throws std::runtime_error naming `what` when the
// port cannot be bound.
int StartOnLoopback(httplib::Server& server, int port, std::thread& thread, const std::string& what);
// Stops the accept loop and joins its thread.
void StopServer(httplib::Server& server, std::thread& thread);

class SimServer : public RunningSim {
 public:
  ~SimServer() override;
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  int port() const { return port_; }
  std::string Address() const;      // 127.0.0.1:<port>
  std::string BaseAddress() const;  // http://127.0.0.1:<port>
  std::string ImageURL(const std::string& name) const;

  void SetImage(const std::string& name, std::string bytes);
  // Answers every request to `path` (any method, query ignored) with this status and body
  // instead of the simulation. Simulators that honour it say so.
  void OverridePath(const std::string& path, int status, std::string body);

 protected:
  // `name` names the protocol in errors. Port 0 in `options` takes any free port.
  SimServer(SimOptions options, std::string name);
  // Binds and starts serving; throws std::runtime_error when the port cannot be bound.
  void Start();
  // Stops serving and joins the accept thread; safe to call twice.
  void Stop();

  // A copy of, or a new value for, a member guarded by mu_.
  template <class T>
  T Locked(const T& member) const {
    std::lock_guard lock(mu_);
    return member;
  }
  template <class T, class V>
  void SetLocked(T& member, V&& value) {
    std::lock_guard lock(mu_);
    member = std::forward<V>(value);
  }

  SimOptions options_;
  std::string name_;
  std::atomic<int> port_{0};  // set once serving; read by request handlers
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::string, std::string> images_;
  std::map<std::string, std::pair<int, std::string>> overrides_;  // by path
};

// The registry's constructor of simulator `Sim`: null when it cannot start (its port is taken).
template <class Sim>
std::unique_ptr<RunningSim> NewSim(const SimOptions& options) {
  try {
    return std::make_unique<Sim>(options);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A simulator server that records requests as `Log` records.
template <class Log>
class SimServerOf : public SimServer {
 public:
  std::vector<Log> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void ClearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 protected:
  using SimServer::SimServer;
  std::vector<Log> requests_;  // guarded by mu_
};

}  // namespace devsim
