// The standalone simulator program: N ShenXing terminals on consecutive ports, until SIGTERM.

#include <signal.h>

#include <gtest/gtest.h>

#include "hardware/device/shenxing_adapter.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using namespace norvane::testing;

TEST(ShenXingDevsim, StartsCountTerminalsWithGivenCredentials) {
  // Two consecutive free ports: take one and hope its neighbour is free too, a few times.
  int port = 0;
  std::unique_ptr<ChildProcess> sim;
  for (int attempt = 0; attempt < 5 && !sim; ++attempt) {
    port = FreePort();
    if (port >= 65535) continue;
    sim = std::make_unique<ChildProcess>(std::vector<std::string>{
        BuiltProgram("devsim"), "--protocol", "shenxing", "--port", std::to_string(port), "--count", "2",
        "--username", "op", "--password", "s3cret"});
    if (!sim->WaitForStderr("simulator(s) on ports", std::chrono::seconds(10))) sim.reset();
  }
  ASSERT_TRUE(sim) << "devsim did not start";

  for (int p : {port, port + 1}) {
    auto dev = std::make_shared<AccessControlDevice>();
    dev->IPAddress = "127.0.0.1";
    dev->Port = p;
    dev->Username = "op";
    dev->Password = "s3cret";
    ShenXingAdapterImpl a(dev);
    auto session = a.Login();
    ASSERT_TRUE(session) << p << ": " << session.error().message();
    auto info = a.GetDeviceInfo();
    ASSERT_TRUE(info) << info.error->message();
    EXPECT_TRUE(a.Logout());

    dev->Password = "admin";  // the defaults are replaced
    EXPECT_FALSE(ShenXingAdapterImpl(dev).Login());
  }
  sim->Signal(SIGTERM);
  EXPECT_EQ(sim->Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace norvane
