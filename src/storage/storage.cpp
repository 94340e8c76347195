/*
 * Uploads file bytes either to the core's public upload endpoint or to an S3 bucket.
 * UploadFileFromBytes chooses by StorageDriver. The S3 route builds a key of root path, tenant and
 * category folder, sends a SigV4-signed PUT through libcurl, and returns the key relative to the
 * root. The S3 configuration and client are built on first use under one mutex and reused by every
 * later upload. GetFullURL turns such a relative path back into a public URL.
 */
#include "storage/storage.h"

#include <mutex>
#include <utility>
#include <vector>

#include "cloud/signature.h"
#include "core/config_store.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/time.h"

namespace norvane {
namespace {

// Example: "//media/a/" gives "media/a"; a string of only slashes gives "".
std::string TrimSlashes(std::string_view s) {
  size_t b = s.find_first_not_of('/');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of('/');
  return std::string(s.substr(b, e - b + 1));
}

bool IsFullURL(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// A default Uuid{} counts as no tenant, just like an empty optional.
bool IsZeroUuid(const Uuid& u) { return u == Uuid{}; }

std::optional<std::string> TenantText(const std::optional<Uuid>& tenant) {
  if (!tenant || IsZeroUuid(*tenant)) return std::nullopt;
  return tenant->ToString();
}

// Joins with "/" and drops empty, "." and ".." segments, so a key never climbs out of its folder.
std::string CleanKey(std::string_view directory, std::string_view name) {
  std::vector<std::string> parts;
  for (auto piece : {directory, name})
    for (auto& seg : Split(piece, '/')) {
      if (seg.empty() || seg == ".") continue;
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(seg);
    }
  return Join(parts, "/");
}

// Returns the last dot and what follows, but only within the last path segment. "x.tar.gz" gives
// ".gz"; "a.b/c" gives "".
std::string Extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') return {};
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return {};
}

// Tag text between <tag> and </tag> of an S3 error document.
std::string XmlTag(const std::string& body, std::string_view tag) {
  std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  auto b = body.find(open);
  if (b == std::string::npos) return {};
  b += open.size();
  auto e = body.find(close, b);
  if (e == std::string::npos) return {};
  return body.substr(b, e - b);
}

// Replaces the first header whose name matches case-insensitively, else appends, so a signature
// header never appears twice.
void SetHeader(Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers)
    if (EqualFold(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

struct CoreFileUploadData {
  std::string ID, OriginalName, FilePath, URL;
  int64_t FileSize = 0;
  std::string ContentType;
  static auto JsonFields() {
    using T = CoreFileUploadData;
    return std::make_tuple(Key("id", &T::ID), Key("originalName", &T::OriginalName), Key("filePath", &T::FilePath),
                           Key("url", &T::URL), Key("fileSize", &T::FileSize), Key("contentType", &T::ContentType));
  }
};

struct CoreFileUploadResponse {
  bool Success = false;
  std::string Message;
  CoreFileUploadData Data;
  static auto JsonFields() {
    using T = CoreFileUploadResponse;
    return std::make_tuple(Key("success", &T::Success), Key("message", &T::Message), Key("data", &T::Data));
  }
};

// Process-wide S3 state: made on first use, kept until the process ends.
std::mutex g_s3_mu;
std::optional<S3Config> g_s3_config;
std::optional<S3Client> g_s3_client;

// The config is cached even when client creation fails, so a failed Create is retried on the next
// call with the same config. The returned pointer stays valid until ResetS3ForTesting.
Result<const S3Client*> SharedS3Client() {
  std::lock_guard lock(g_s3_mu);
  if (!g_s3_client) {
    if (!g_s3_config) g_s3_config = *LoadS3Config();
    auto c = S3Client::Create(*g_s3_config);
    if (!c) return Fail(c.error());
    g_s3_client = std::move(*c);
  }
  return &*g_s3_client;
}

}  // namespace

// A missing or unreadable .env is only logged; settings then come from the process environment. An
// empty region becomes "us-east-1".
Result<S3Config> LoadS3Config() {
  if (!settings::LoadDotEnv(".env"))
    Logf("Note: Error loading .env file. Proceeding with system environment variables for S3 Config.");
  S3Config c;
  c.BucketName = settings::S3BucketName();
  c.Endpoint = settings::S3Endpoint();
  c.PublicEndpoint = settings::S3PublicEndpoint();
  c.RootPath = settings::S3RootPath();
  c.Region = settings::S3Region();
  if (c.Region.empty()) c.Region = "us-east-1";
  c.AccessKeyID = settings::S3AccessKeyId();
  c.SecretAccessKey = settings::S3SecretAccessKey();
  c.UsePathStyle = settings::S3UsePathStyle();
  return c;
}

// The reference points into the cached optional, so it is invalidated by ResetS3ForTesting.
const S3Config& CurrentS3Config() {
  std::lock_guard lock(g_s3_mu);
  if (!g_s3_config) g_s3_config = *LoadS3Config();
  return *g_s3_config;
}

namespace storage_internal {
void ResetS3ForTesting() {
  std::lock_guard lock(g_s3_mu);
  g_s3_config.reset();
  g_s3_client.reset();
}
}  // namespace storage_internal

// The upload-specific setting wins over the general one. "core", "api" and "public_api" all mean
// the core. An empty or unknown value picks S3 only when both bucket and endpoint are set.
std::string StorageDriver() {
  std::string v = ToLower(Trim(settings::UploadStorageDriver()));
  if (v.empty()) v = ToLower(Trim(settings::StorageDriver()));
  if (v == "core" || v == "api" || v == "public_api") return "core";
  if (v == "s3") return "s3";
  return !settings::S3BucketName().empty() && !settings::S3Endpoint().empty() ? "s3" : "core";
}

// An unknown or empty category falls back to the face-capture folder.
std::string CategoryFolder(std::string_view category) {
  static const std::pair<std::string_view, std::string_view> kFolders[] = {
      {"FACE_CAPTURE_IMAGE", "images/faces/captures"},
      {"VEHICLE_CAPTURE_IMAGE", "images/vehicles/captures"},
      {"LICENSE_PLATE_IMAGE", "images/vehicles/license-plates"},
      {"REGISTRANT_FACE_IMAGE", "images/faces/registrants"},
      {"FACE_IMAGE", "images/faces/people"},
      {"SITE_LOGO_IMAGE", "images/logo"},
      {"TENANT_LOGO_IMAGE", "images/logo"},
      {"EXPORT_EXCEL_FILE", "exports/excels"},
      {"IMPORT_EXCEL_FILE", "imports/excels"},
  };
  for (auto& [c, f] : kFolders)
    if (c == category) return std::string(f);
  return "images/faces/captures";
}

// Empty parts are skipped. Example: root "/media/", a tenant and folder "images/logo" give
// "media/tenants/<tenant>/images/logo".
std::string GetUploadPath(const S3Config& config, const std::optional<Uuid>& tenant, std::string_view folder) {
  std::vector<std::string> parts;
  if (auto r = TrimSlashes(config.RootPath); !r.empty()) parts.push_back(r);
  if (auto t = TenantText(tenant)) parts.push_back("tenants/" + *t);
  if (auto f = TrimSlashes(folder); !f.empty()) parts.push_back(f);
  return Join(parts, "/");
}

std::string GetUploadPath(const std::optional<Uuid>& tenant, std::string_view folder) {
  return GetUploadPath(CurrentS3Config(), tenant, folder);
}

// Example: root "media" and key "media/a.jpg" give "a.jpg". A key equal to the root gives "". A
// key outside the root is returned unchanged.
std::string GetRelativePath(const S3Config& config, std::string_view key) {
  if (key.empty()) return {};
  std::string r = TrimSlashes(config.RootPath);
  if (r.empty()) return std::string(key);
  if (key.starts_with(r + "/")) return std::string(key.substr(r.size() + 1));
  if (key == r) return {};
  return std::string(key);
}

std::string GetRelativePath(std::string_view key) { return GetRelativePath(CurrentS3Config(), key); }

// Full URLs pass through unchanged. Otherwise the root is prefixed unless the path already starts
// with it. The URL then uses the public endpoint, a path-style bucket or a virtual-host bucket, in
// that order. Segments are not percent-escaped here.
std::string GetFullURL(const S3Config& config, std::string_view path_in) {
  if (path_in.empty()) return {};
  if (IsFullURL(path_in)) return std::string(path_in);
  std::string path(path_in);
  std::string r = TrimSlashes(config.RootPath);
  if (!r.empty() && !path.starts_with(r + "/") && path != r) {
    std::string_view rest = path;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    path = r + "/" + std::string(rest);
  }
  if (!config.PublicEndpoint.empty()) return TrimRight(config.PublicEndpoint, "/") + "/" + path;
  if (config.UsePathStyle) return TrimRight(config.Endpoint, "/") + "/" + config.BucketName + "/" + path;
  std::string_view ep = config.Endpoint;
  std::string scheme = "https";
  if (ep.starts_with("http://")) {
    scheme = "http";
    ep.remove_prefix(7);
  } else if (ep.starts_with("https://")) {
    ep.remove_prefix(8);
  }
  return fmt::format("{}://{}.{}/{}", scheme, config.BucketName, ep, path);
}

std::string GetFullURL(std::string_view path) { return GetFullURL(CurrentS3Config(), path); }

std::string ContentTypeForName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},        {".png", "image/png"},
      {".gif", "image/gif"},      {".webp", "image/webp"},        {".bmp", "image/bmp"},
      {".svg", "image/svg+xml"},  {".avif", "image/avif"},        {".pdf", "application/pdf"},
      {".json", "application/json"}, {".xml", "text/xml; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".mp4", "video/mp4"},      {".zip", "application/zip"},
  };
  std::string ext = ToLower(Extension(name));
  for (auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "application/octet-stream";
}

// Checks only that the endpoint and bucket are non-empty. The scheme comes from the endpoint's
// prefix, with https when there is none.
Result<S3Client> S3Client::Create(const S3Config& config) {
  std::string_view ep = config.Endpoint;
  if (ep.empty()) return Fail(Wrap("failed to create AWS session", Error("missing endpoint")));
  if (config.BucketName.empty()) return Fail(Wrap("failed to create AWS session", Error("missing bucket name")));
  S3Client c;
  c.config_ = config;
  c.scheme_ = "https";
  if (ep.starts_with("http://")) {
    c.scheme_ = "http";
    ep.remove_prefix(7);
  } else if (ep.starts_with("https://")) {
    ep.remove_prefix(8);
  }
  c.host_ = TrimRight(ep, "/");
  return c;
}

// Each segment is escaped separately, so the slashes stay separators.
std::string S3Client::ObjectURL(std::string_view key) const {
  std::vector<std::string> segs;
  for (auto& s : Split(key, '/')) segs.push_back(PathEscape(s));
  std::string path = Join(segs, "/");
  if (config_.UsePathStyle) return fmt::format("{}://{}/{}/{}", scheme_, host_, config_.BucketName, path);
  return fmt::format("{}://{}.{}/{}", scheme_, config_.BucketName, host_, path);
}

Result<std::string> S3Client::PutObject(std::string_view key, std::string_view body,
                                        std::string_view content_type) const {
  // One client for the whole process, shared by every PutObject call.
  static const HttpClient client(HttpClientOptions{.timeout = 60s, .max_idle_connections = 16});
  HttpRequest req{.method = "PUT", .url = ObjectURL(key)};
  req.body = std::string(body);
  // libcurl signs these headers but does not add the payload digest S3 insists on.
  req.headers = {{"Content-Type", std::string(content_type)},
                 {"x-amz-acl", "public-read"},
                 {"x-amz-content-sha256", Sha256Hex(body)}};
  // libcurl's SigV4 provider string: provider, region and service.
  req.aws_sigv4 = fmt::format("aws:amz:{}:s3", config_.Region);
  req.aws_credentials = std::make_pair(config_.AccessKeyID, config_.SecretAccessKey);
  auto resp = client.Do(req);
  if (!resp) return Fail(Wrap("failed to put object to s3", resp.error()));
  // On a non-2xx reply, the Code and Message of S3's error XML are reported when present, else
  // just the status.
  if (resp->status < 200 || resp->status > 299) {
    std::string code = XmlTag(resp->body, "Code"), message = XmlTag(resp->body, "Message");
    Error cause = code.empty() ? Errorf("status code: {}", resp->status)
                               : Errorf("{}: {}, status code: {}", code, message, resp->status);
    return Fail(Wrap("failed to put object to s3", cause));
  }
  // The key is returned, not a URL.
  return std::string(key);
}

Result<std::string> UploadToS3Core(std::string_view bytes, std::string_view key, std::string_view content_type) {
  auto client = SharedS3Client();
  if (!client) return Fail(client.error());
  return (*client)->PutObject(key, bytes, content_type);
}

Result<std::string> UploadToS3FromBytes(std::string_view bytes, std::string_view directory,
                                        std::string_view file_name) {
  // Without a name, a random ".jpg" name is used, which also sets the content type to image/jpeg.
  std::string name = file_name.empty() ? NewUuidString() + ".jpg" : std::string(file_name);
  std::string key = CleanKey(directory, name);
  return UploadToS3Core(bytes, key, ContentTypeForName(name));
}

// Sends a multipart form to the core and returns the stored file path, or the URL when the path is
// empty.
Result<std::string> UploadToCorePublicAPI(const std::optional<Uuid>& tenant, std::string_view bytes,
                                          std::string_view file_name, std::string_view ref_type,
                                          std::string_view ref_id) {
  std::string url = TrimRight(settings::CoreApiBaseUrl(), "/") + "/api/system/public/files/upload";
  auto tenant_text = TenantText(tenant);

  MultipartBody form;
  form.AddFile("file", file_name.empty() ? NewUuidString() + ".jpg" : std::string(file_name), std::string(bytes));
  if (tenant_text) form.AddField("tenantId", *tenant_text);
  if (!ref_type.empty()) form.AddField("refType", std::string(ref_type));
  if (!ref_id.empty()) form.AddField("refId", std::string(ref_id));

  HttpRequest req{.method = "POST", .url = url};
  req.headers = {{"Content-Type", form.ContentType()}};
  req.body = form.Finish();

  std::string tenant_header = tenant_text.value_or("");
  if (!tenant_header.empty()) {
    SetHeader(req.headers, "X-Tenant-Id", tenant_header);
    SetHeader(req.headers, "X-Site-Id", tenant_header);
  }
  // Signing needs a tenant: the caller's, else the configuration's. Without either, or when the
  // configuration cannot be read, the request goes unsigned.
  if (auto cfg = GetAppConfig()) {
    if (tenant_header.empty()) tenant_header = cfg->TenantID;
    if (!tenant_header.empty()) {
      Headers signature;
      SetPublicAPIAuthHeaders(signature, tenant_header, cfg->GatewayID);
      for (auto& [k, v] : signature) SetHeader(req.headers, k, v);
    }
  }

  req.same_origin_redirects = true;  // the signature headers must not reach another host
  HttpClient client(30s);
  auto resp = client.Do(req);
  if (!resp) return Fail(Wrap("core upload request failed", resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return Fail(Errorf("core upload failed with status {}: {}", resp->status, resp->body));
  auto parsed = Unmarshal<CoreFileUploadResponse>(resp->body);
  if (!parsed) return Fail(Wrap("failed to parse core upload response", parsed.error()));
  if (!parsed->Success) return Fail(Errorf("core upload returned error: {}", parsed->Message));
  return parsed->Data.FilePath.empty() ? parsed->Data.URL : parsed->Data.FilePath;
}

Result<std::string> UploadToCoreFromBytes(const std::optional<Uuid>& tenant, std::string_view bytes,
                                          std::string_view file_name, std::string_view ref_type,
                                          std::string_view ref_id) {
  // Empty bytes return an empty path without any request.
  if (bytes.empty()) return std::string();
  return UploadToCorePublicAPI(tenant, bytes, file_name, ref_type, ref_id);
}

Result<std::string> UploadFileFromBytes(const std::optional<Uuid>& tenant, std::string_view bytes,
                                        std::string_view category, std::string_view file_name,
                                        std::string_view ref_id) {
  if (bytes.empty()) return std::string();
  // The category doubles as the core's refType, defaulting to FACE_CAPTURE_IMAGE.
  if (StorageDriver() == "core")
    return UploadToCoreFromBytes(tenant, bytes, file_name, category.empty() ? "FACE_CAPTURE_IMAGE" : category,
                                 ref_id);
  std::string directory = GetUploadPath(tenant, CategoryFolder(category));
  auto key = UploadToS3FromBytes(bytes, directory, file_name);
  if (!key) return Fail(key.error());
  // The S3 route returns the key relative to the root, which GetFullURL can turn back into a URL.
  return GetRelativePath(*key);
}

}  // namespace norvane
