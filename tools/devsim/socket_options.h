#pragma once
// Socket options for every simulator's listening socket. Accepted connections inherit
// TCP_NODELAY, so an answer written as headers then body is not held back by Nagle's
// algorithm against the client's delayed acknowledgement (40 ms per request otherwise).

namespace devsim {

// Matches httplib's SocketOptions signature: void(socket_t).
void FastSocketOptions(int sock);

}  // namespace devsim
