#pragma once
// Starting and stopping a simulator's HTTP server on 127.0.0.1.

#include <string>
#include <thread>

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

}  // namespace devsim
