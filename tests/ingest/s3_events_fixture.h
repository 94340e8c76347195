#pragma once
// Event tests that store capture images: one S3 server for the suite, and the settings that
// point storage at it for one test.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "storage/storage.h"
#include "support/s3rver.h"
#include "support/test_support.h"

namespace norvane::testing {

class S3EventsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    s3_ = S3rver::Start("events", error).release();
    if (!s3_) error_ = std::make_unique<std::string>(error);
  }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }
  void SetUp() override {
    if (!s3_) GTEST_SKIP() << *error_;
    storage_internal::ResetS3ForTesting();
  }
  void TearDown() override { storage_internal::ResetS3ForTesting(); }

  // Storage through the suite's server: path style, its keys, no prefix, uploads on.
  struct Settings {
    explicit Settings(const S3rver& s3)
        : bucket("S3_BUCKET_NAME", s3.bucket().c_str()), endpoint("S3_ENDPOINT", s3.Endpoint().c_str()) {}
    ScopedEnv bucket, endpoint;
    ScopedEnv style{"S3_USE_PATH_STYLE", "true"}, key{"S3_ACCESS_KEY_ID", S3rver::kAccessKey},
        secret{"S3_SECRET_ACCESS_KEY", S3rver::kSecretKey}, root{"S3_ROOT_PATH", nullptr},
        pub{"S3_PUBLIC_ENDPOINT", nullptr}, driver{"UPLOAD_STORAGE_DRIVER", "s3"}, upload{"UPLOAD_CAPTURE_IMAGE", nullptr};
  };

  static inline S3rver* s3_ = nullptr;
  static inline std::unique_ptr<std::string> error_;
};

}  // namespace norvane::testing
