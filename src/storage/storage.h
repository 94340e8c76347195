#pragma once
// Capture image storage: an S3-compatible object store or the core's upload API, chosen
// per upload by the driver settings, and the rule turning a stored path back into a
// download URL.

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/error.h"

namespace norvane {

struct S3Config {
  std::string BucketName, Endpoint, PublicEndpoint, RootPath, Region, AccessKeyID, SecretAccessKey;
  bool UsePathStyle = false;
};

// Loads .env (variables already set win) and reads the S3 settings.
Result<S3Config> LoadS3Config();
// The process-wide configuration, made on first use and kept.
const S3Config& CurrentS3Config();

// "s3" or "core", re-read from the environment at every call.
std::string StorageDriver();

// Stores `bytes` and returns the stored path; empty bytes give an empty path and touch no store.
Result<std::string> UploadFileFromBytes(const std::optional<Uuid>& tenant, std::string_view bytes,
                                        std::string_view category, std::string_view file_name = {},
                                        std::string_view ref_id = {});

// Folder of an upload category ("images/faces/captures" for unknown ones).
std::string CategoryFolder(std::string_view category);

// root/tenants/<tenant>/folder, skipping empty parts and the all-zero tenant.
std::string GetUploadPath(const std::optional<Uuid>& tenant, std::string_view folder);
std::string GetUploadPath(const S3Config& config, const std::optional<Uuid>& tenant, std::string_view folder);
// The object key without the root path.
std::string GetRelativePath(std::string_view key);
std::string GetRelativePath(const S3Config& config, std::string_view key);
// Download URL of a stored path (full URLs unchanged).
std::string GetFullURL(std::string_view path);
std::string GetFullURL(const S3Config& config, std::string_view path);

// Standard MIME type of a file name's extension; application/octet-stream when unknown.
std::string ContentTypeForName(std::string_view name);

// The S3 back end: returns the key. Errors: "failed to create AWS session: ...",
// "failed to put object to s3: ...".
Result<std::string> UploadToS3FromBytes(std::string_view bytes, std::string_view directory,
                                        std::string_view file_name);
Result<std::string> UploadToS3Core(std::string_view bytes, std::string_view key, std::string_view content_type);

// The core back end: POSTs multipart to <CORE_API_BASE_URL>/api/system/public/files/upload.
Result<std::string> UploadToCoreFromBytes(const std::optional<Uuid>& tenant, std::string_view bytes,
                                          std::string_view file_name, std::string_view ref_type,
                                          std::string_view ref_id);
Result<std::string> UploadToCorePublicAPI(const std::optional<Uuid>& tenant, std::string_view bytes,
                                          std::string_view file_name, std::string_view ref_type,
                                          std::string_view ref_id);

// One object store client (safe for concurrent use); UploadToS3Core uses the process-wide one.
class S3Client {
 public:
  static Result<S3Client> Create(const S3Config& config);
  // Puts one object with canned ACL public-read; returns the key.
  Result<std::string> PutObject(std::string_view key, std::string_view body, std::string_view content_type) const;
  // URL of an object as this client addresses it (path or virtual-hosted style).
  std::string ObjectURL(std::string_view key) const;

 private:
  S3Config config_;
  std::string scheme_, host_;  // endpoint split
};

namespace storage_internal {
// Forgets the process-wide S3 configuration and client, so a test can start afresh.
void ResetS3ForTesting();
}  // namespace storage_internal

}  // namespace norvane
