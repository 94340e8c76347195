// Driver choice, object keys, stored paths and download URLs, and the core upload back end
// against the fake core.

#include "storage/storage.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>
#include <thread>

#include "core/config_store.h"
#include "core/records.h"
#include "devsim/core_sim.h"
#include "support/test_support.h"

namespace norvane {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// The tenant id passed to uploads, read with Uuid::Parse.
const char* kTenant = "3f2c1a9e-8b7d-4c6e-9f10-2a3b4c5d6e7f";

TEST(StorageDriver, ChoosesByUploadDriverThenStorageDriverThenS3Settings) {
  struct Case {
    const char *upload, *storage, *bucket, *endpoint, *want;
  };
  // The table gives this order. A non-blank UPLOAD_STORAGE_DRIVER that names s3 or core decides,
  // after trimming and ignoring case. Otherwise STORAGE_DRIVER decides: s3 picks s3, and api or
  // public_api picks core even when S3 settings exist. An unknown or blank value falls through.
  // With neither variable, the driver is s3 only when both bucket and endpoint are set.
  const Case cases[] = {
      {nullptr, nullptr, "b", "http://s3", "s3"},
      {nullptr, nullptr, "b", nullptr, "core"},
      {nullptr, nullptr, nullptr, "http://s3", "core"},
      {" S3 ", nullptr, nullptr, nullptr, "s3"},         // upper case and blanks, no S3 settings
      {"minio", nullptr, "b", "http://s3", "s3"},        // unknown value falls back to the settings
      {"minio", nullptr, "b", nullptr, "core"},
      {nullptr, "api", "b", "http://s3", "core"},
      {nullptr, "public_api", nullptr, nullptr, "core"},
      {nullptr, "S3", nullptr, nullptr, "s3"},
      {"core", "s3", "b", "http://s3", "core"},          // the upload driver wins
      {"  ", "s3", nullptr, nullptr, "s3"},               // a blank upload driver does not
  };
  for (const auto& c : cases) {
    // The four scoped variables are set anew for each case and restored when the iteration ends,
    // so no case sees another's values.
    ScopedEnv u("UPLOAD_STORAGE_DRIVER", c.upload), s("STORAGE_DRIVER", c.storage), b("S3_BUCKET_NAME", c.bucket),
        e("S3_ENDPOINT", c.endpoint);
    EXPECT_EQ(StorageDriver(), c.want) << (c.upload ? c.upload : "-") << " / " << (c.storage ? c.storage : "-");
  }
}

TEST(StoragePaths, UploadPathJoinsRootTenantAndFolder) {
  S3Config cfg;
  cfg.RootPath = "/media/";
  auto tenant = Uuid::Parse(kTenant);
  // Trace: root "/media/" trimmed to "media", then "tenants/" plus the tenant id, then the
  // category folder "images/faces/captures".
  EXPECT_EQ(GetUploadPath(cfg, tenant, CategoryFolder("FACE_CAPTURE_IMAGE")),
            std::string("media/tenants/") + kTenant + "/images/faces/captures");
  // Slashes around the folder are trimmed as well, so "/images/logo/" becomes "images/logo".
  EXPECT_EQ(GetUploadPath(cfg, Uuid{}, "/images/logo/"), "media/images/logo");  // all-zero tenant: no segment
  // An empty root and no tenant leave only the folder.
  EXPECT_EQ(GetUploadPath(S3Config{}, std::nullopt, "exports/excels"), "exports/excels");

  EXPECT_EQ(CategoryFolder("LICENSE_PLATE_IMAGE"), "images/vehicles/license-plates");
  EXPECT_EQ(CategoryFolder("face_capture_image"), "images/faces/captures");  // exact match only
  EXPECT_EQ(CategoryFolder("TENANT_LOGO_IMAGE"), "images/logo");
}

TEST(StoragePaths, RelativePathDropsOnlyTheRoot) {
  S3Config cfg;
  cfg.RootPath = "/media/";
  // Only a whole leading root segment is removed: "media" alone gives "", while "mediax/b.jpg" is
  // kept, since "mediax" is a different segment.
  EXPECT_EQ(GetRelativePath(cfg, "media/tenants/a/b.jpg"), "tenants/a/b.jpg");
  EXPECT_EQ(GetRelativePath(cfg, "media"), "");
  EXPECT_EQ(GetRelativePath(cfg, "mediax/b.jpg"), "mediax/b.jpg");
  EXPECT_EQ(GetRelativePath(cfg, ""), "");
  EXPECT_EQ(GetRelativePath(S3Config{}, "media/b.jpg"), "media/b.jpg");
}

TEST(StoragePaths, FullURLRules) {
  // With PublicEndpoint set, URLs are built on it. The root is added unless the path already
  // starts with it, and a leading slash is dropped. A full URL passes unchanged, and an empty path
  // stays empty.
  S3Config pub;
  pub.PublicEndpoint = "https://cdn.example.com/";
  pub.RootPath = "media";
  S3Config path_style;
  path_style.Endpoint = "http://127.0.0.1:9000/";
  path_style.BucketName = "bkt";
  path_style.UsePathStyle = true;
  // Virtual-host style prepends the bucket to the host. An endpoint without a scheme gets https,
  // and a trailing slash on the endpoint is dropped, as the path-style case shows.
  S3Config vhost_http = path_style;
  vhost_http.UsePathStyle = false;
  vhost_http.Endpoint = "http://minio.local:9000";
  S3Config vhost_bare = vhost_http;
  vhost_bare.Endpoint = "s3.example.com";
  S3Config vhost_https = vhost_http;
  vhost_https.Endpoint = "https://s3.example.com";

  struct Case {
    const S3Config* cfg;
    const char *path, *want;
  };
  const Case cases[] = {
      {&pub, "tenants/a/b.jpg", "https://cdn.example.com/media/tenants/a/b.jpg"},
      {&pub, "media/tenants/a/b.jpg", "https://cdn.example.com/media/tenants/a/b.jpg"},
      {&pub, "/tenants/a/b.jpg", "https://cdn.example.com/media/tenants/a/b.jpg"},
      {&pub, "http://elsewhere/x.jpg", "http://elsewhere/x.jpg"},
      {&pub, "", ""},
      {&path_style, "a/b.jpg", "http://127.0.0.1:9000/bkt/a/b.jpg"},
      {&vhost_http, "a/b.jpg", "http://bkt.minio.local:9000/a/b.jpg"},
      {&vhost_bare, "a/b.jpg", "https://bkt.s3.example.com/a/b.jpg"},
      {&vhost_https, "a/b.jpg", "https://bkt.s3.example.com/a/b.jpg"},
  };
  // This overload takes the config explicitly; the one-argument form used by the S3 tests reads it
  // from the environment.
  for (const auto& c : cases) EXPECT_EQ(GetFullURL(*c.cfg, c.path), c.want) << c.path;
}

TEST(StoragePaths, ContentTypeByExtension) {
  EXPECT_EQ(ContentTypeForName("x.jpg"), "image/jpeg");
  // The extension is matched without regard to case.
  EXPECT_EQ(ContentTypeForName("x.PNG"), "image/png");
  EXPECT_EQ(ContentTypeForName("report.xlsx"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(ContentTypeForName("noext"), "application/octet-stream");
  EXPECT_EQ(ContentTypeForName("dir.v2/file"), "application/octet-stream");  // a dot before the slash is no extension
  EXPECT_EQ(ContentTypeForName("x.weird"), "application/octet-stream");
}

TEST(StorageConfig, LoadsDotEnvWithoutOverridingAndReadsPathStyleExactly) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  // The .env file sits in the temporary directory. A variable already in the environment (the
  // bucket) keeps its value; unset ones (the endpoint) take the file's value.
  dir.Write(".env", "S3_BUCKET_NAME=from-file\nS3_ENDPOINT=http://file:9000\nS3_USE_PATH_STYLE=True\n");
  ScopedEnv bucket("S3_BUCKET_NAME", "from-env"), endpoint("S3_ENDPOINT", nullptr), style("S3_USE_PATH_STYLE", nullptr),
      region("S3_REGION", nullptr);
  auto cfg = LoadS3Config();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->BucketName, "from-env");
  EXPECT_EQ(cfg->Endpoint, "http://file:9000");
  EXPECT_FALSE(cfg->UsePathStyle);  // "True" is not "true"
  // With S3_REGION unset in both places, the region defaults to us-east-1.
  EXPECT_EQ(cfg->Region, "us-east-1");
  // The environment's exact "true" overrides the file's "True", so path style turns on.
  ScopedEnv exact("S3_USE_PATH_STYLE", "true");
  EXPECT_TRUE(LoadS3Config()->UsePathStyle);
}

TEST(StorageUpload, EmptyBytesTouchNoStore) {
  ScopedEnv driver("UPLOAD_STORAGE_DRIVER", "core"), base("CORE_API_BASE_URL", "http://127.0.0.1:1");
  // Empty bytes return ok with an empty path; the configured core base URL is never needed.
  auto path = UploadFileFromBytes(Uuid::Parse(kTenant), "", "FACE_CAPTURE_IMAGE");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "");
}

class CoreUploadTest : public ::testing::Test {
 protected:
  // Members such as cd are built before SetUp runs, so the config lands in the test's own
  // directory. The core uploads read their tenant and gateway id from it.
  void SetUp() override {
    AppConfig cfg = configstore::DefaultAppConfig();
    cfg.TenantID = config_tenant;
    cfg.GatewayID = "9d4e8f1a-1111-4222-8333-444455556666";
    ASSERT_TRUE(SaveAppConfig(cfg));
  }
  TempDir dir;
  ScopedChdir cd{dir.path()};
  std::string config_tenant = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  devsim::CoreSim core;
  // The base URL ends in a slash, yet requests still reach the route below, so the join tolerates
  // a doubled separator.
  ScopedEnv base{"CORE_API_BASE_URL", (core.BaseUrl() + "/").c_str()};
  // "public_api" selects the core driver, as in the driver table.
  ScopedEnv driver{"UPLOAD_STORAGE_DRIVER", "public_api"};
};

TEST_F(CoreUploadTest, PostsSignedMultipartAndReturnsFilePath) {
  // An explicit file name and ref id with no category; the returned path is whatever the fake core
  // answered.
  auto path = UploadFileFromBytes(Uuid::Parse(kTenant), "\xFF\xD8jpeg", "", "cap.jpg", "evt-7");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "uploads/1-cap.jpg");

  auto reqs = core.Requests("/api/system/public/files/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signature_valid);
  EXPECT_EQ(reqs[0].Header("X-Tenant-Id"), kTenant);
  // The site header repeats the tenant, and the item header carries the gateway id from the saved
  // config.
  EXPECT_EQ(reqs[0].Header("X-Site-Id"), kTenant);
  EXPECT_EQ(reqs[0].Header("X-Item-Id"), "9d4e8f1a-1111-4222-8333-444455556666");
  auto uploads = core.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].field, "file");
  EXPECT_EQ(uploads[0].content, "\xFF\xD8jpeg");
  // The part is sent as octet-stream even though the name ends in .jpg.
  EXPECT_EQ(uploads[0].content_type, "application/octet-stream");
}

TEST_F(CoreUploadTest, ZeroTenantSignsWithConfiguredTenantAndSendsNoTenantField) {
  // With a zero tenant the request is signed with the configured tenant and has no site header.
  // The file gets a generated name with .jpg.
  auto path = UploadFileFromBytes(Uuid{}, "img", "LICENSE_PLATE_IMAGE");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(std::regex_match(*path, std::regex(R"(uploads/1-[0-9a-f-]{36}\.jpg)"))) << *path;
  auto reqs = core.Requests("/api/system/public/files/upload");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signature_valid);
  EXPECT_EQ(reqs[0].Header("X-Tenant-Id"), config_tenant);
  EXPECT_FALSE(reqs[0].HasHeader("X-Site-Id"));
}

TEST_F(CoreUploadTest, AnswersOfTheCore) {
  const std::string route = "/api/system/public/files/upload";
  struct Case {
    int status;
    const char* body;
    const char* want_path;   // on success
    const char* want_error;  // otherwise
  };
  // Cases run in order against one fake core, each setting the route's answer first. With success
  // and an empty filePath, url is used. success false yields the message, a non-200 status yields
  // status and body, and bad JSON yields the parse prefix.
  const Case cases[] = {
      {200, R"({"success":true,"message":"ok","data":{"filePath":"","url":"http://cdn/x.jpg"}})", "http://cdn/x.jpg", nullptr},
      {200, R"({"success":false,"message":"quota exceeded","data":{}})", nullptr, "core upload returned error: quota exceeded"},
      {500, "boom", nullptr, "core upload failed with status 500: boom"},
      {200, "{not json", nullptr, "failed to parse core upload response: "},
  };
  for (const auto& c : cases) {
    core.SetResponse("POST", route, c.status, c.body);
    auto path = UploadToCoreFromBytes(Uuid::Parse(kTenant), "img", "", "FACE_CAPTURE_IMAGE", "");
    if (c.want_path) {
      ASSERT_TRUE(path) << path.error().message();
      EXPECT_EQ(*path, c.want_path);
    } else {
      ASSERT_FALSE(path) << c.body;
      // Only the prefix is compared, since the parse error's detail follows it.
      EXPECT_EQ(path.error().message().rfind(c.want_error, 0), 0u) << path.error().message();
    }
  }
}

// The form parts, as a core sees them (the fake core keeps only the file).
TEST(CoreUpload, FormFields) {
  httplib::Server server;
  // Each request replaces parts, so after the second upload only that request's fields remain.
  std::multimap<std::string, httplib::MultipartFormData> parts;
  server.set_keep_alive_max_count(1);  // a kept-alive client connection would delay stop()
  server.Post("/api/system/public/files/upload", [&](const httplib::Request& req, httplib::Response& res) {
    parts = req.files;
    res.set_content(R"({"success":true,"message":"ok","data":{"filePath":"p/x.jpg"}})", "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  TempDir dir;
  ScopedChdir cd(dir.path());
  ScopedEnv base("CORE_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str());

  // Calls the public API upload directly, so no driver choice is involved: tenant, bytes, name,
  // category as refType, ref id.
  auto path = UploadToCorePublicAPI(Uuid::Parse(kTenant), "img", "", "VEHICLE_CAPTURE_IMAGE", "evt-7");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "p/x.jpg");
  auto field = [&](const char* name) { return parts.count(name) ? parts.find(name)->second.content : "<absent>"; };
  EXPECT_EQ(field("tenantId"), kTenant);
  EXPECT_EQ(field("refType"), "VEHICLE_CAPTURE_IMAGE");
  EXPECT_EQ(field("refId"), "evt-7");
  EXPECT_TRUE(std::regex_match(parts.find("file")->second.filename, std::regex(R"([0-9a-f-]{36}\.jpg)")));

  // A zero tenant and empty ref type and id leave those fields out entirely, while a given name
  // "a.png" is kept.
  ASSERT_TRUE(UploadToCorePublicAPI(Uuid{}, "img", "a.png", "", ""));  // zero tenant, no refs
  EXPECT_EQ(field("tenantId"), "<absent>");
  EXPECT_EQ(field("refType"), "<absent>");
  EXPECT_EQ(field("refId"), "<absent>");
  EXPECT_EQ(parts.find("file")->second.filename, "a.png");
  server.stop();
  t.join();
}

TEST(CoreUpload, UnreachableCoreIsATransportError) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  // Nothing listens on a free port, so the request is refused; the error starts with the transport
  // prefix and the method.
  ScopedEnv base("CORE_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(testing::FreePort())).c_str());
  auto path = UploadToCorePublicAPI(Uuid::Parse(kTenant), "img", "", "", "");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message().starts_with("core upload request failed: Post \"")) << path.error().message();
  EXPECT_TRUE(path.error().Contains("connection refused")) << path.error().message();
}

}  // namespace
}  // namespace norvane
