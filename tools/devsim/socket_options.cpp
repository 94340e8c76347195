/*
 * Sets address reuse and TCP_NODELAY on each simulator's listening socket, for quick rebinding and
 * unbuffered answers.
 */
#include "devsim/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace devsim {

void FastSocketOptions(int sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

}  // namespace devsim
