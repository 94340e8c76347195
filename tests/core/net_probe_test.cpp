// Probing many addresses at once gives what probing each alone gives.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/net.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// Opens a loopback listener on a port the kernel picks, since the zeroed address asks for port 0.
// getsockname fills in that port.
int Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd, 64), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return fd;
}

int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Each target is probed both in the batch and alone, and the status and message text must match
// index by index.
TEST(ProbeMany, SameOutcomesAndTextsAsOneByOne) {
  int listener = Listen();
  const std::string open = std::to_string(PortOf(listener));
  const std::string closed = std::to_string(FreePort());
  const std::vector<ProbeTarget> targets = {
      {"127.0.0.1", PortOf(listener)},
      {"127.0.0.1:" + closed, 0},            // the written port
      {"http://127.0.0.1:" + open + "/x", 1},  // a URL's port wins
      {"  ", 80},                            // empty address
      {"127.0.0.1", 70000},                  // invalid port
      {"localhost:" + open, 0},              // a name to resolve
      {"127.0.0.1:" + closed, PortOf(listener)},  // a positive port wins over the written one
  };
  auto many = CheckTCPReachabilityMany(targets, 1s);
  ASSERT_EQ(many.size(), targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    Reachability one = CheckTCPReachability(targets[i].address, targets[i].port, 1s);
    EXPECT_EQ(many[i].status, one.status) << i;
    EXPECT_EQ(many[i].message, one.message) << i;
  }
  EXPECT_EQ(many[0].status, "ONLINE");
  EXPECT_EQ(many[1].message, "dial tcp 127.0.0.1:" + closed + ": connect: connection refused");
  EXPECT_EQ(many[3].message, "empty ip address");
  // Index 6 is ONLINE because its positive port, the listener's, replaces the closed port written
  // in the address.
  EXPECT_EQ(many[6].status, "ONLINE");
  ::close(listener);
}

TEST(ProbeMany, ManyMoreThanTheUsualDescriptorLimitAtOnce) {
  int listener = Listen();
  std::atomic<bool> stop{false};
  std::thread drain([&] {  // accepts and closes, so the backlog never fills
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0)
        if (int c = ::accept(listener, nullptr, nullptr); c >= 0) ::close(c);
    }
  });
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  std::vector<ProbeTarget> targets;
  // One target in three (500) goes to the closed port and the other 1000 to the listener; these
  // are the counts checked below.
  for (int i = 0; i < 1500; ++i)
    targets.push_back(i % 3 == 0 ? ProbeTarget{closed, 0} : ProbeTarget{"127.0.0.1", PortOf(listener)});
  // A low soft limit, as on many hosts: the probe raises it towards the hard limit.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit is lowered to 256 while keeping the hard limit, so 1500 probes only fit if the
  // probe raises the soft limit itself.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto out = CheckTCPReachabilityMany(targets, 5s);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  stop = true;
  drain.join();
  size_t online = 0, refused = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    online += out[i].status == "ONLINE";
    // Only the closed-port indexes count, so a refusal at any other index cannot raise the total.
    refused += i % 3 == 0 && out[i].message.ends_with("connection refused");
  }
  EXPECT_EQ(online, 1000u);
  EXPECT_EQ(refused, 500u);
  ::close(listener);
}

}  // namespace
}  // namespace norvane::testing
