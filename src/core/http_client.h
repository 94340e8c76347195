#pragma once
// HTTP client over libcurl. One HttpClient stands for one configured client of the
// gateway (a whole-request time-out, its own kept-alive connections) and is safe to use
// from several threads. Transport errors read like Go's net/http errors
// (`Post "url": dial tcp host:port: connect: connection refused`), because callers
// classify failures by those words.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace norvane {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  // AWS Signature V4 ("aws:amz:<region>:s3") with credentials (access key, secret).
  std::string aws_sigv4;
  std::optional<std::pair<std::string, std::string>> aws_credentials;
  std::optional<Duration> timeout;  // overrides the client's
  size_t max_response_bytes = 0;    // 0: unlimited; larger bodies fail the request
  // Follow redirects only within the request's own origin (scheme, host, port). For signed
  // calls, whose headers are good for any call of the same tenant for a while, and for
  // fetches limited to allowed hosts. A redirect elsewhere is answered as it came (3xx).
  bool same_origin_redirects = false;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names as received
  std::string body;
  // First header of that name, compared ignoring letter case; empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct HttpClientOptions {
  Duration timeout = Duration::zero();  // zero: no whole-request time-out
  size_t max_idle_connections = 8;
  Duration connect_timeout = Duration::zero();
  // HTTPS certificates are verified against the system CA store plus the bundle named by
  // TLS_CA_FILE. Only clients of LAN terminals and face servers set this: those ship with
  // self-signed certificates. The core, the object store and downloads are always verified.
  bool accept_self_signed = false;
  Duration low_speed_time = Duration::zero();  // non-zero: below 1 KiB/s for this long fails
};

class HttpClient {
 public:
  explicit HttpClient(Duration timeout = Duration::zero());
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request) const;
  Result<HttpResponse> Get(const std::string& url, Headers headers = {}) const;
  Result<HttpResponse> Post(const std::string& url, std::string body, Headers headers = {}) const;

  Duration timeout() const;

 private:
  Result<HttpResponse> Perform(const HttpRequest& request, bool follow_redirects) const;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide client (no time-out of its own), for image downloads and the like.
HttpClient& DefaultHttpClient();

// Quotes a multipart parameter value (name, filename) so that quotes, backslashes and line
// breaks cannot end the header early.
std::string QuoteMultipartParam(std::string_view value);

// Builds a multipart/form-data body.
class MultipartBody {
 public:
  MultipartBody();
  void AddField(const std::string& name, const std::string& value);
  void AddFile(const std::string& name, const std::string& filename, const std::string& content,
               const std::string& content_type = "application/octet-stream");
  std::string ContentType() const;  // with the boundary
  std::string Finish();             // the whole body; call once

 private:
  std::string boundary_;
  std::string body_;
};

}  // namespace norvane
