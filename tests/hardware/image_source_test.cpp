// Face images come only from the object store, the core or hosts the site lists; a
// command naming any other host gets an error and that host no request.

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hardware/device_helpers.h"
#include "hardware/image_source.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

// An image server on one loopback address (127.0.0.2 is loopback too, yet another host).
class ImageHost {
 public:
  explicit ImageHost(const char* ip) : ip_(ip) {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("JPEGDATA", "image/jpeg");
    });
    port_ = server_.bind_to_any_port(ip);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    WaitUntil([this] { return server_.is_running(); }, std::chrono::seconds(5));
  }
  ~ImageHost() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/face.jpg"; }
  std::string HostPort() const { return ip_ + ":" + std::to_string(port_); }
  std::atomic<int> hits{0};

 private:
  std::string ip_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(ImageSource, OnlyListedHostsAreFetchedFrom) {
  ImageHost core("127.0.0.1"), lan("127.0.0.2");
  ScopedEnv base("CORE_API_BASE_URL", "http://127.0.0.1:8080");
  ScopedEnv dest("DESTINATION_HOST_ADDRESS", nullptr);
  ScopedEnv listed("IMAGE_FETCH_ALLOWED_HOSTS", nullptr);

  // The core's host (any port) is allowed; another LAN host is not, and sees nothing.
  auto ok = GetBytesFromURL(core.Url());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "JPEGDATA");
  auto refused = GetBytesFromURL(lan.Url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("face image host 127.0.0.2 is not allowed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(lan.hits.load(), 0);
  // Also through the enrolment path that terminals use.
  EXPECT_FALSE(ConvertImagePathToBase64(lan.Url()));
  EXPECT_EQ(lan.hits.load(), 0);

  // Listed by the site, with its port: fetched.
  {
    ScopedEnv with("IMAGE_FETCH_ALLOWED_HOSTS", ("cdn.example, " + lan.HostPort()).c_str());
    EXPECT_TRUE(GetBytesFromURL(lan.Url()));
    EXPECT_EQ(lan.hits.load(), 1);
  }
  // Listed with another port: refused.
  ScopedEnv other_port("IMAGE_FETCH_ALLOWED_HOSTS", "127.0.0.2:1");
  EXPECT_FALSE(GetBytesFromURL(lan.Url()));
  EXPECT_EQ(lan.hits.load(), 1);
}

TEST(ImageSource, HostsCompareWithoutLetterCaseAndDefaultPorts) {
  ScopedEnv base("CORE_API_BASE_URL", "https://Core.Example.com");
  ScopedEnv listed("IMAGE_FETCH_ALLOWED_HOSTS", "images.example.com:443,[::1]");
  EXPECT_TRUE(CheckImageSource("https://core.example.com:9443/a.jpg"));
  EXPECT_TRUE(CheckImageSource("https://IMAGES.example.com/a.jpg"));
  EXPECT_FALSE(CheckImageSource("http://images.example.com/a.jpg"));  // port 80
  EXPECT_TRUE(CheckImageSource("http://[::1]:8000/a.jpg"));
  EXPECT_FALSE(CheckImageSource("http://core.example.com.evil.test/a.jpg"));
  EXPECT_FALSE(CheckImageSource("http://user@evil.test/?h=core.example.com"));
}

}  // namespace
}  // namespace norvane::testing
