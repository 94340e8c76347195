// The gateway executable's HTTP side, driven with curl: a terminal push reaches the fake
// core with its image, oversized and malformed bodies are answered, health answers.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/json.h"
#include "devsim/core_sim.h"
#include "support/installer_session.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Runs a copy of the built gateway as a child process against a fake core, with the fake core's
// URL passed in CORE_API_BASE_URL. Members are built in declaration order, so dir_, pw_ and core_
// exist before SetUp starts the gateway.
class GatewayHttp : public ::testing::Test {
 protected:
  // The program copy is made executable with mode 0755, and config.json is written before launch.
  // The process runs with dir_ as its working directory.
  void SetUp() override {
    // A copy under a temporary directory keeps the gateway's files there.
    std::filesystem::copy_file(testing::BuiltProgram("norvane-gateway"), dir_.File("norvane-gateway"));
    ::chmod(dir_.File("norvane-gateway").c_str(), 0755);
    dir_.Write("config.json", R"({"IP_ADDRESS":"127.0.0.1","GATEWAY_NAME":"t","GATEWAY_ID":"5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6",
        "TENANT_ID":"0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10","DEVICES":[]})");
    port_ = testing::FreePort();
    gateway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{dir_.File("norvane-gateway")},
        std::map<std::string, std::string>{{"API_SERVICE_PORT", std::to_string(port_)},
                                           {"MQTT_ENABLED", "false"},
                                           {"GATEWAY_COMMUNICATION_MODE", "\x01unset"},
                                           {"CORE_API_BASE_URL", core_.BaseUrl()},
                                           {"UPLOAD_STORAGE_DRIVER", "core"},
                                           {"UPLOAD_CAPTURE_IMAGE", "\x01unset"},
                                           {"API_MAX_BODY_BYTES", "\x01unset"},
                                           {"ADMIN_PASSWORD_FILE", testing::WriteInstallerPasswordFile(pw_.path())}},
        dir_.path());
    // Gives the server up to 10 s to listen. If it doesn't, the gateway's stderr goes into the
    // failure message.
    ASSERT_TRUE(testing::WaitForPort(port_, std::chrono::seconds(10))) << gateway_->Stderr();
  }
  // SIGTERM, then up to 5 s to exit, so the child is gone before gateway_ and core_ are destroyed.
  void TearDown() override {
    gateway_->Signal(SIGTERM);
    gateway_->Wait(std::chrono::seconds(5));
  }
  // Runs curl; returns "<status>\n<body>".
  std::string Curl(std::vector<std::string> args) {
    // The -w format writes a newline and the status code after the body. Callers therefore test
    // the tail with ends_with and drop the last four characters to get the body. curl's own -m 20
    // stays inside the 30 s wait.
    std::vector<std::string> argv = {"curl", "-s", "-m", "20", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess curl(argv);
    EXPECT_EQ(curl.Wait(std::chrono::seconds(30)), 0) << curl.Stderr();
    return curl.Stdout();
  }
  // Always targets loopback on the port picked in SetUp.
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  TempDir dir_, pw_;
  devsim::CoreSim core_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> gateway_;
};

TEST_F(GatewayHttp, TerminalPushesLimitsAndHealth) {
  // Four JPEG start bytes plus 2000 filler bytes, sent base64-encoded in "photo". The fake core
  // must receive exactly these bytes as an upload.
  const std::string photo = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, 'j');
  dir_.Write("push.json", R"({"person_name":"Anna Souza","person_id":"p-1","pass_type":1,"timestamp":1700000000000,
      "photo":")" + Base64Encode(photo) + R"("})");
  std::string out = Curl({"-H", "Content-Type: application/json", "--data-binary", "@" + dir_.File("push.json"),
                          Url("/third-party/megvii/shenxing/face-recognition/dev-1")});
  EXPECT_EQ(out, "{\"message\":\"Successfully receive face recognition event\"}\n200");
  // The push is answered before the core is contacted, so the test waits up to 10 s for the
  // access-scan request. The record's captureImagePath must name the uploaded file, and the device
  // id comes from the last path segment.
  ASSERT_TRUE(core_.WaitForRequests("/api/public/access-scan", 1, std::chrono::seconds(10))) << gateway_->Stderr();
  ASSERT_EQ(core_.Uploads().size(), 1u);
  EXPECT_EQ(core_.Uploads()[0].content, photo);
  auto req = core_.Requests("/api/public/access-scan")[0];
  EXPECT_TRUE(req.signature_valid);
  auto record = ParseJson(req.body).value();
  EXPECT_EQ(record["captureImagePath"], core_.Uploads()[0].file_path);
  EXPECT_EQ(record["accessControlDeviceId"], "dev-1");

  // Malformed bodies: answered, never a crash.
  struct Case {
    std::string body;
    std::string status;
  } cases[] = {{"", "400"}, {"{\"pass_type\":", "400"}, {"{\"pass_type\":\"1\"}", "400"},
               {"{\"photo\":\"%%%\",\"pass_type\":1}", "200"}};
  for (const auto& c : cases) {
    dir_.Write("bad.json", c.body);
    out = Curl({"--data-binary", "@" + dir_.File("bad.json"), Url("/third-party/megvii/shenxing/face-recognition/d")});
    std::string want = "\n";
    want += c.status;
    EXPECT_TRUE(out.ends_with(want)) << c.body << " -> " << out;
  }
  // 20 MB is over the default 16 MiB limit.
  {
    // 20,000,000 bytes exceeds 16 MiB (16,777,216), so the answer is 413. The block frees the
    // string once it is written to the file.
    std::string big(20 * 1000 * 1000, '{');
    dir_.Write("big.json", big);
  }
  out = Curl({"--data-binary", "@" + dir_.File("big.json"), Url("/third-party/uniubi/ufacex/face-recognition/d")});
  EXPECT_TRUE(out.ends_with("\n413")) << out.substr(0, 200);

  out = Curl({Url("/health")});
  ASSERT_TRUE(out.ends_with("\n200"));
  // Dropping 4 characters removes the "\n200" tail left by the -w format.
  auto health = ParseJson(out.substr(0, out.size() - 4)).value();
  EXPECT_EQ(health["status"], "healthy");
  EXPECT_EQ(health["checks"]["mqtt"]["status"], "disabled");
  // Without the installer's session: status fields only.
  EXPECT_FALSE(health.contains("gatewayId"));
  EXPECT_FALSE(health["checks"]["coreApi"].contains("details"));

  // The executable guards its management surface; with the session the full report shows.
  out = Curl({"-X", "POST", "--data-binary", "{}", Url("/api/sync/people")});
  EXPECT_TRUE(out.ends_with("\n401")) << out;
  // Logs in with the password whose file was written into pw_ at startup. The cookie then unlocks
  // the full report, including gatewayId.
  auto session = testing::LoginInstaller(port_);
  ASSERT_TRUE(session.ok()) << gateway_->Stderr();
  out = Curl({"-H", "Cookie: " + session.cookie, Url("/api/health")});
  EXPECT_EQ(ParseJson(out.substr(0, out.size() - 4)).value()["gatewayId"], "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6");

  // After every bad and oversized request the process is still running. Its logs show the pushed
  // path and the startup line with the chosen port.
  EXPECT_EQ(gateway_->Running(), true);
  EXPECT_NE(gateway_->Stdout().find("\"/third-party/megvii/shenxing/face-recognition/dev-1\""), std::string::npos);
  EXPECT_NE(gateway_->Stderr().find("Server is starting on port " + std::to_string(port_)), std::string::npos);
}

}  // namespace
}  // namespace norvane
