#include "devsim/sim_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

namespace devsim {

void FastSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int StartOnLoopback(httplib::Server& server, int port, std::thread& thread, const std::string& what) {
  server.set_socket_options(FastSocketOptions);
  if (port > 0) {
    // A fixed port that is taken fails here rather than moving to another port.
    if (!server.bind_to_port("127.0.0.1", port))
      throw std::runtime_error(what + " simulator cannot bind 127.0.0.1:" + std::to_string(port));
  } else {
    // Returns the port chosen by the system, or a non-positive value when nothing could be bound.
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(what + " simulator cannot bind a port");
  }
  // The lambda holds `server` by reference, so the server must outlive the thread; StopServer
  // joins it before either goes away.
  thread = std::thread([&server] { server.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and the join would hang.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // After about 5000 one-millisecond waits the port is returned even if the loop has not yet
  // reported running.
  return port;
}

void StopServer(httplib::Server& server, std::thread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

SimServer::SimServer(SimOptions options, std::string name)
    : options_(std::move(options)), name_(std::move(name)), server_(std::make_unique<httplib::Server>()) {
  // `req.matches[1]` is everything after /sim/images/, so a name may contain slashes.
  server_->Get("/sim/images/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    // Image fetches come from process-wide clients that keep connections; closing this one
    // lets the simulator stop without waiting out the keep-alive period.
    res.set_header("Connection", "close");
    std::lock_guard lock(mu_);
    auto it = images_.find(req.matches[1]);
    if (it == images_.end()) {
      res.status = 404;
      res.set_content("no such image", "text/plain");
      return;
    }
    res.set_content(it->second, "image/jpeg");
  });
}

// Derived simulators call Stop() in their own destructors; this call finds the thread already
// joined and only repeats stop().
SimServer::~SimServer() { Stop(); }

void SimServer::Start() { port_ = StartOnLoopback(*server_, options_.port, thread_, name_); }

void SimServer::Stop() {
  if (server_) StopServer(*server_, thread_);
}

std::string SimServer::Address() const { return fmt::format("127.0.0.1:{}", port()); }
std::string SimServer::BaseAddress() const { return "http://" + Address(); }
std::string SimServer::ImageURL(const std::string& name) const { return BaseAddress() + "/sim/images/" + name; }

void SimServer::SetImage(const std::string& name, std::string bytes) {
  std::lock_guard lock(mu_);
  images_[name] = std::move(bytes);
}

void SimServer::OverridePath(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  // One entry per path: a later call replaces the status and body set earlier.
  overrides_[path] = {status, std::move(body)};
}

}  // namespace devsim
