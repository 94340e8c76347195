#include "devsim/loopback_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace devsim {

// SO_REUSEADDR lets a fixed port be bound again while old connections linger, and TCP_NODELAY
// sends small replies at once; failures of either call are ignored.
void FastSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

int StartOnLoopback(httplib::Server& server, int port, std::thread& thread, const std::string& what) {
  server.set_socket_options(FastSocketOptions);
  if (port > 0) {
    if (!server.bind_to_port("127.0.0.1", port))
      throw std::runtime_error(what + " simulator cannot bind 127.0.0.1:" + std::to_string(port));
  } else {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error(what + " simulator cannot bind a port");
  }
  thread = std::thread([&server] { server.listen_after_bind(); });
  // A stop() before the accept loop runs would be lost and the join would hang.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void StopServer(httplib::Server& server, std::thread& thread) {
  server.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace devsim
