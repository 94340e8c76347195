#pragma once
// The S3 server of the tests: npm @20minutes/s3rver v5 (it checks AWS Signature V4),
// installed on first use into <build>/npm and started on a free 127.0.0.1 port with one
// bucket and its default credentials S3RVER / S3RVER.

#include <memory>
#include <string>

#include "support/test_support.h"

namespace norvane::testing {

class S3rver {
 public:
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Empty `error` on success; otherwise why the server could not be started (tests skip).
  static std::unique_ptr<S3rver> Start(const std::string& bucket, std::string& error);
  ~S3rver();

  int port() const { return port_; }
  std::string Endpoint() const;  // http://127.0.0.1:<port>
  const std::string& bucket() const { return bucket_; }

 private:
  S3rver() = default;
  int port_ = 0;
  std::string bucket_;
  std::unique_ptr<TempDir> data_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace norvane::testing
