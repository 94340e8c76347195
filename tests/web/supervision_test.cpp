// systemd's notify protocol as the server speaks it: READY=1 once serving, WATCHDOG=1 from
// the I/O loop at half of WATCHDOG_USEC; nothing when NOTIFY_SOCKET is unset.

#include "web/supervision.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "web/http_server.h"
#include "web/route_table.h"

namespace norvane::web {
namespace {

using testing::ScopedEnv;

TEST(SupervisionTest, ReadyAndWatchdogHeartbeatOverTheNotifySocket) {
  testing::TempDir dir;
  std::string path = dir.path() + "/notify";
  // A datagram socket bound at a filesystem path receives each notification as one message.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The 3 s receive timeout makes recv fail instead of blocking forever, so the assertion in the
  // loop reports a silent server.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // 200000 µs is 200 ms, and the expected heartbeat interval is half of that, 100 ms.
  ScopedEnv socket_env("NOTIFY_SOCKET", path.c_str()), usec("WATCHDOG_USEC", "200000"), pid("WATCHDOG_PID", nullptr);
  ASSERT_TRUE(WatchdogHeartbeatInterval());
  EXPECT_EQ(*WatchdogHeartbeatInterval(), std::chrono::milliseconds(100));
  HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = std::to_string(testing::FreePort());
  o.access_log = false;
  auto server = HttpServer::Start(NewRouter(RouteHandlers{}), o);
  ASSERT_TRUE(server) << server.error().message();

  int ready = 0, beats = 0;
  char buf[64];
  // The loop reads until three heartbeats have arrived, counting READY messages along the way and
  // ignoring anything else.
  while (beats < 3) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "no notification within 3 s";
    std::string msg(buf, static_cast<size_t>(n));
    ready += msg == "READY=1";
    beats += msg == "WATCHDOG=1";
  }
  // The server must announce readiness exactly once, however many heartbeats follow.
  EXPECT_EQ(ready, 1);
  ::close(fd);

  // Without NOTIFY_SOCKET there is no heartbeat interval, and SdNotify reports that nothing was
  // sent.
  ScopedEnv unset("NOTIFY_SOCKET", nullptr);
  EXPECT_FALSE(WatchdogHeartbeatInterval());
  EXPECT_FALSE(SdNotify("READY=1"));
}

}  // namespace
}  // namespace norvane::web
