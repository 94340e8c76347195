// The S3 back end against a real SigV4-checking S3 server.

#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <thread>

#include "core/crypto.h"

#include "core/http_client.h"
#include "storage/storage.h"
#include "support/s3rver.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::S3rver;
using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// One S3rver serves the whole suite. Each test resets the stored S3 state before and after it
// runs, because the storage layer keeps its client once made.
class S3UploadTest : public ::testing::Test {
 protected:
  // The server is started once, with bucket "captures". If start-up fails, its error is kept so
  // SetUp can skip each test with the reason instead of failing them all.
  static void SetUpTestSuite() {
    std::string error;
    server_ = S3rver::Start("captures", error).release();
    if (!server_) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << *start_error_;
    // Without this reset, the client made under one test's settings would be reused by the next
    // test.
    storage_internal::ResetS3ForTesting();
  }
  void TearDown() override { storage_internal::ResetS3ForTesting(); }

  // Environment of a gateway storing into the test server under root "/media/".
  struct Env {
    // Each ScopedEnv sets its variable for the object's lifetime; nullptr leaves it unset. Region,
    // public endpoint and both driver variables are unset, so the driver is chosen from bucket and
    // endpoint, and URLs use the endpoint.
    Env(const S3rver& s, const char* secret)
        : bucket("S3_BUCKET_NAME", s.bucket().c_str()),
          endpoint("S3_ENDPOINT", s.Endpoint().c_str()),
          root("S3_ROOT_PATH", "/media/"),
          style("S3_USE_PATH_STYLE", "true"),
          key("S3_ACCESS_KEY_ID", S3rver::kAccessKey),
          secret_key("S3_SECRET_ACCESS_KEY", secret),
          region("S3_REGION", nullptr),
          pub("S3_PUBLIC_ENDPOINT", nullptr),
          upload("UPLOAD_STORAGE_DRIVER", nullptr),
          storage("STORAGE_DRIVER", nullptr) {}
    ScopedEnv bucket, endpoint, root, style, key, secret_key, region, pub, upload, storage;
  };

  TempDir dir_;
  ScopedChdir cd_{dir_.path()};
  static S3rver* server_;
  static std::string* start_error_;
};
S3rver* S3UploadTest::server_ = nullptr;
std::string* S3UploadTest::start_error_ = nullptr;

TEST_F(S3UploadTest, StoredImageReadsBackUnderItsKeyAsJpegWithPublicRead) {
  Env env(*server_, S3rver::kSecretKey);
  const std::string tenant = "3f2c1a9e-8b7d-4c6e-9f10-2a3b4c5d6e7f";
  const std::string image = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'x');

  // Returns the path relative to the root; the object key on the server also holds "media/".
  auto path = UploadFileFromBytes(Uuid::Parse(tenant), image, "FACE_CAPTURE_IMAGE");
  ASSERT_TRUE(path) << path.error().message();
  // The stored path leaves out the root; the key keeps it.
  EXPECT_TRUE(std::regex_match(*path, std::regex("tenants/" + tenant + R"(/images/faces/captures/[0-9a-f-]{36}\.jpg)")))
      << *path;

  std::string url = GetFullURL(*path);
  // Path style: endpoint, then bucket "captures", then the root without its slashes, then the
  // stored path.
  EXPECT_EQ(url, server_->Endpoint() + "/captures/media/" + *path);
  // This read sends no credentials.
  auto got = DefaultHttpClient().Get(url);  // anonymous read
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, image);
  EXPECT_EQ(got->Header("Content-Type"), "image/jpeg");

}

TEST_F(S3UploadTest, NamedFileKeepsItsNameAndContentType) {
  Env env(*server_, S3rver::kSecretKey);
  // The folder "/media//exports/./" and the name "../plate.png" are joined, and the empty and "."
  // segments dropped. That leaves media, exports, .., plate.png, and ".." removes exports, giving
  // "media/plate.png".
  auto key = UploadToS3FromBytes("%PNG", "/media//exports/./", "../plate.png");
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "media/plate.png");  // cleaned: no empty, "." or ".." segments
  auto got = DefaultHttpClient().Get(server_->Endpoint() + "/captures/media/plate.png");
  ASSERT_TRUE(got);
  // The content type follows the name's ".png" extension.
  EXPECT_EQ(got->Header("Content-Type"), "image/png");
}

TEST_F(S3UploadTest, WrongSecretIsRefused) {
  // The test server checks signatures, so a wrong secret gets 403 SignatureDoesNotMatch, wrapped
  // in the "failed to put object" prefix.
  Env env(*server_, "not-the-secret");
  auto path = UploadFileFromBytes(std::nullopt, "img", "FACE_CAPTURE_IMAGE");
  ASSERT_FALSE(path);
  const std::string& msg = path.error().message();
  EXPECT_TRUE(msg.starts_with("failed to put object to s3: ")) << msg;
  EXPECT_NE(msg.find("403"), std::string::npos) << msg;
  EXPECT_NE(msg.find("SignatureDoesNotMatch"), std::string::npos) << msg;
}

TEST_F(S3UploadTest, ClientIsMadeOnceAndKept) {
  {
    Env env(*server_, S3rver::kSecretKey);
    // No tenant and an empty category; only success matters here, because it makes the client.
    ASSERT_TRUE(UploadFileFromBytes(std::nullopt, "one", ""));
  }
  // Settings changed after the first use take effect only after a restart.
  Env changed(*server_, "not-the-secret");
  // No reset runs between the two uploads, so the client made with the right secret is reused and
  // this upload still succeeds.
  auto again = UploadFileFromBytes(std::nullopt, "two", "");
  EXPECT_TRUE(again) << again.error().message();
}

// What goes on the wire, as a capturing server sees it (the S3 server does not keep ACLs).
TEST(S3Client, PutCarriesSignedAclAndPayloadDigest) {
  httplib::Server server;
  httplib::Request seen;
  server.set_keep_alive_max_count(1);  // a kept-alive client connection would delay stop()
  // The handler copies the whole request so the checks below can read it after the server stops.
  server.Put(R"(/.*)", [&](const httplib::Request& req, httplib::Response&) { seen = req; });
  // Binding before the listen thread starts makes the port known to the client config below.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });

  S3Config cfg;
  cfg.Endpoint = "http://127.0.0.1:" + std::to_string(port);
  cfg.BucketName = "bkt";
  cfg.Region = "eu-west-1";
  cfg.AccessKeyID = "AK";
  cfg.SecretAccessKey = "SK";
  cfg.UsePathStyle = true;
  auto client = S3Client::Create(cfg);
  ASSERT_TRUE(client);
  auto key = client->PutObject("media/a b.jpg", "body", "image/jpeg");
  // stop and join come before any check, so the server thread's write to seen is finished before
  // it is read.
  server.stop();
  t.join();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "media/a b.jpg");
  // Path style puts the bucket first in the path; the space in the key reaches the server as a
  // plain space in its parsed path.
  EXPECT_EQ(seen.path, "/bkt/media/a b.jpg");
  EXPECT_EQ(seen.get_header_value("x-amz-acl"), "public-read");
  // The payload header must be the hex SHA-256 of the exact body sent.
  EXPECT_EQ(seen.get_header_value("x-amz-content-sha256"), Sha256Hex("body"));
  EXPECT_EQ(seen.get_header_value("Content-Type"), "image/jpeg");
  std::string auth = seen.get_header_value("Authorization");
  // The credential scope is key/date/region/s3/aws4_request; only the key prefix and the region
  // onward are checked. Both x-amz headers must be in the signed header list.
  EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AK/")) << auth;
  EXPECT_NE(auth.find("/eu-west-1/s3/aws4_request"), std::string::npos) << auth;
  EXPECT_NE(auth.find("x-amz-acl"), std::string::npos) << auth;
  EXPECT_NE(auth.find("x-amz-content-sha256"), std::string::npos) << auth;
}

TEST(S3Client, MissingEndpointFailsSessionCreation) {
  S3Config cfg;
  cfg.BucketName = "b";
  // A bucket alone is not enough: with no endpoint, Create fails with the session prefix.
  auto c = S3Client::Create(cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("failed to create AWS session: ")) << c.error().message();
}

}  // namespace
}  // namespace norvane
