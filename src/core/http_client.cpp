/*
 * Sends HTTP requests through libcurl easy handles pooled per HttpClient and turns libcurl
 * failures into Go-style error texts. Do either lets libcurl follow redirects or, for
 * same_origin_redirects, follows them itself through Perform, stopping at any change of scheme,
 * host or port. Perform sets up one pooled handle per request: the body goes into a size-capped
 * Sink, headers into the response, the thread's cancel token into a progress callback and, for
 * verified TLS, the TLS_CA_FILE certificates into each TLS context.
 */
#include "core/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/crypto.h"
#include "core/http_cancel.h"
#include "core/log.h"
#include "core/net.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/text.h"

namespace norvane {
namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurl() {
  static CurlGlobal g;
}

// The certificates of TLS_CA_FILE, read again only when the setting names another file.
class ExtraCAs {
 public:
  ~ExtraCAs() { Clear(); }

  // Adds them to a TLS context whose store already holds the system CAs.
  void AddTo(SSL_CTX* ctx) {
    // Read for every TLS context, so a changed TLS_CA_FILE takes effect on the next connection;
    // the file itself is read again only when the path differs from the last one loaded.
    std::string path = settings::TlsCaFile();
    std::lock_guard lock(mu_);
    if (path != path_) Load(path);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* cert : certs_) X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    ERR_clear_error();
  }

 private:
  void Load(const std::string& path) {
    Clear();
    path_ = path;
    if (path.empty()) return;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
      ERR_clear_error();
      Logf("[TLS] Warning: cannot read TLS_CA_FILE {}; only the system CA store is trusted", path);
      return;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs_.push_back(cert);
    BIO_free(bio);
    ERR_clear_error();  // the end of the file reads as an error
    if (certs_.empty()) Logf("[TLS] Warning: TLS_CA_FILE {} holds no PEM certificate", path);
  }
  void Clear() {
    for (X509* cert : certs_) X509_free(cert);
    certs_.clear();
  }

  std::mutex mu_;
  std::string path_;
  std::vector<X509*> certs_;
};

ExtraCAs& SiteCAs() {
  static ExtraCAs* cas = new ExtraCAs;
  return *cas;
}

// Runs for each new TLS context; an exception becomes a certificate error for that request instead
// of unwinding through libcurl.
CURLcode AddSiteCAs(CURL*, void* ssl_ctx, void*) try {
  SiteCAs().AddTo(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
} catch (...) {
  return CURLE_SSL_CERTPROBLEM;
}

struct Sink {
  std::string* body;
  size_t limit;
  bool overflow = false;
};

// libcurl is C: an exception (out of memory) must not unwind through it. Returning a
// short count ends the transfer with a write error instead.
size_t WriteBody(char* ptr, size_t size, size_t n, void* user) try {
  auto* s = static_cast<Sink*>(user);
  // With limit 1000 and 900 bytes kept, a 200-byte chunk gives 1100 > 1000: overflow is set and
  // returning 0 makes libcurl end with CURLE_WRITE_ERROR, which TransportText words as a
  // size-limit error. A limit of 0 keeps everything.
  size_t len = size * n;
  if (s->limit && s->body->size() + len > s->limit) {
    s->overflow = true;
    return 0;
  }
  s->body->append(ptr, len);
  return len;
} catch (...) {
  return 0;
}

size_t WriteHeader(char* ptr, size_t size, size_t n, void* user) try {
  auto* headers = static_cast<Headers*>(user);
  // Called once per header line, the status line and the blank line ending the block included; a
  // line without a colon adds nothing.
  std::string_view line(ptr, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new response (after 100-continue or a redirect)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  return size * n;
} catch (...) {
  return 0;
}

std::string GoMethod(const std::string& m) {
  // Only the first letter is capitalised, as Go's errors write methods: "POST" gives "Post", an
  // empty method "Get".
  if (m.empty()) return "Get";
  std::string out = ToLower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string HostPortOf(CURL* h, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port);
  if (ip && *ip && port) return JoinHostPort(ip, std::to_string(port));
  // Not connected yet: take host and port from the URL.
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *host = nullptr, *p = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, such as 443 for
    // https.
    curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT);
    if (host) {
      std::string hs = host;
      // An IPv6 literal comes back bracketed, as in "[::1]"; the brackets are dropped before
      // JoinHostPort gets the host.
      if (!hs.empty() && hs.front() == '[') hs = hs.substr(1, hs.size() - 2);
      out = JoinHostPort(hs, p ? p : "");
    }
    curl_free(host);
    curl_free(p);
  }
  curl_url_cleanup(u);
  return out;
}

// The cause text in the words Go's HTTP client uses.
std::string TransportText(CURL* h, CURLcode code, const char* errbuf, const std::string& url, bool overflow) {
  long os_err = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_err);
  std::string addr = HostPortOf(h, url);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (os_err) return DialErrorText(addr, static_cast<int>(os_err));
      return fmt::format("dial tcp {}: connect: {}", addr, errbuf);
    case CURLE_OPERATION_TIMEDOUT:
      // Every libcurl time-out, whether connect, whole request or low speed, gets this one text.
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case CURLE_COULDNT_RESOLVE_HOST: {
      auto hp = SplitHostPort(addr);
      // Only the host is named: "h:443" gives "lookup h: no such host"; addr is used whole when it
      // does not split.
      return fmt::format("dial tcp: lookup {}: no such host", hp ? hp->first : addr);
    }
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("unsupported protocol scheme or malformed URL: {}", *errbuf ? errbuf : curl_easy_strerror(code));
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return fmt::format("read tcp {}: {}", addr, *errbuf ? errbuf : curl_easy_strerror(code));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return fmt::format("tls: failed to verify certificate of {}: {}", addr,
                         *errbuf ? errbuf : curl_easy_strerror(code));
    case CURLE_WRITE_ERROR:
      // A write error that is not an overflow, such as an exception caught in a callback, falls to
      // the generic text.
      if (overflow) return "response body exceeds the size limit";
      [[fallthrough]];
    default:
      return *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  std::mutex mu;
  std::vector<CURL*> idle;  // kept-alive handles, reused so connections are kept

  CURL* Acquire() {
    {
      std::lock_guard lock(mu);
      // The most recently released handle is reused; curl_easy_reset clears its options but keeps
      // its live connections, so a kept-alive connection can serve this request.
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    // A new handle is made outside the lock when none is idle, so the pool caps only idle handles,
    // not requests in flight.
    return curl_easy_init();
  }

  void Release(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < options.max_idle_connections) idle.push_back(h);
    else curl_easy_cleanup(h);
  }

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

std::string HttpResponse::Header(std::string_view name) const {
  // Names compare ignoring case; the first match in received order wins, such as the first of
  // several Set-Cookie lines.
  for (auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

HttpClient::HttpClient(Duration timeout) : HttpClient(HttpClientOptions{.timeout = timeout}) {}

// libcurl (and the TLS library behind it) is set up on the first request, not when a
// client is made, so an idle gateway does not carry it.
HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

HttpClient::~HttpClient() = default;

Duration HttpClient::timeout() const { return impl_->options.timeout; }

namespace {

// scheme://host:port with the scheme's default port filled in; empty when it does not parse.
std::string OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host) out = ToLower(scheme) + "://" + ToLower(host) + ":" + (port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// `location` resolved against `base`; empty when it does not parse.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) out = full;
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

thread_local std::stop_token t_request_cancel;

// libcurl's progress callback: a non-zero answer aborts the transfer.
int StopRequested(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0;
}
}  // namespace

// Swaps the new token in and keeps the outer one, which the destructor puts back, so nested scopes
// unwind in order.
ScopedRequestCancel::ScopedRequestCancel(std::stop_token token) : previous_(std::exchange(t_request_cancel, token)) {}
ScopedRequestCancel::~ScopedRequestCancel() { t_request_cancel = std::move(previous_); }
const std::stop_token& CurrentRequestCancel() { return t_request_cancel; }

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  if (!req.same_origin_redirects) return Perform(req, true);
  EnsureCurl();
  const std::string origin = OriginOf(req.url);
  HttpRequest cur = req;
  // Each hop sends cur, which keeps the original headers and auth while its URL, method and body
  // may change.
  for (int hop = 0;; ++hop) {
    auto resp = Perform(cur, false);
    if (!resp) return resp;
    long s = resp->status;
    // Only these statuses redirect; any other answer, or a redirect without Location, is returned
    // as received.
    if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308) return resp;
    std::string location = resp->Header("Location");
    if (location.empty()) return resp;
    std::string next = ResolveLocation(cur.url, location);
    // A Location that does not resolve, or leads to another origin, is not followed and its 3xx
    // response goes back to the caller.
    if (next.empty() || OriginOf(next) != origin) {
      Logf("[HTTP] Not following a redirect from {} to another origin ({})", RedactUrl(cur.url), RedactUrl(next));
      return resp;
    }
    // hop counts requests already sent: the request at hop 10 came after 10 followed redirects, so
    // a redirect answering it fails.
    if (hop >= 10)
      return Fail(fmt::format("{} \"{}\": stopped after 10 redirects", GoMethod(ToUpper(cur.method)), RedactUrl(cur.url)));
    std::string method = ToUpper(cur.method.empty() ? "GET" : cur.method);
    // 303 always becomes a body-less GET; 301 and 302 do so only for methods other than GET and
    // HEAD; 307 and 308 keep method and body. A POST answered with 302 is resent as GET to the new
    // URL.
    if (s == 303 || ((s == 301 || s == 302) && method != "GET" && method != "HEAD")) {
      cur.method = "GET";
      cur.body.clear();
    }
    cur.url = std::move(next);
  }
}

Result<HttpResponse> HttpClient::Perform(const HttpRequest& req, bool follow_redirects) const {
  EnsureCurl();
  CURL* h = impl_->Acquire();
  if (!h) return Fail("failed to initialise HTTP client");

  HttpResponse resp;
  Sink sink{&resp.body, req.max_response_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string method = req.method.empty() ? "GET" : ToUpper(req.method);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Handles are reused: the progress check is set or cleared on every request.
  const std::stop_token cancel = t_request_cancel;
  // A token already stopped fails before anything is sent, with the same "context canceled" text
  // as a stop during the transfer.
  if (cancel.stop_requested()) return Fail(fmt::format("{} \"{}\": context canceled", GoMethod(method), RedactUrl(req.url)));
  // A default token can never stop, so the progress callback is switched off entirely.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, cancel.stop_possible() ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel.stop_possible() ? &StopRequested : nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Limits both the first URL and redirect targets to http and https, so a Location cannot switch
  // to another protocol.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (impl_->options.accept_self_signed) {
    // Terminals and face servers on the site LAN carry self-signed certificates.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, AddSiteCAs);
  }
  // A per-request timeout wins over the client's; zero leaves libcurl without a whole-request
  // limit.
  Duration timeout = req.timeout.value_or(impl_->options.timeout);
  // Raised to at least 1 ms: 500 µs would truncate to 0, which libcurl reads as no time-out.
  if (timeout > Duration::zero())
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())));
  if (impl_->options.low_speed_time > Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(impl_->options.low_speed_time).count()));
  }
  if (impl_->options.connect_timeout > Duration::zero())
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(impl_->options.connect_timeout).count()));

  // GET and HEAD use libcurl's own modes, HEAD reading no body; any other method is sent by name
  // through CUSTOMREQUEST.
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // Methods other than GET and HEAD always get POSTFIELDS, zero-length when the body is empty, so
  // they carry an explicit body length; libcurl does not copy the data, which req keeps alive for
  // this call.
  if (!req.body.empty() || (method != "GET" && method != "HEAD")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (auto& [k, v] : req.headers) {
    if (EqualFold(k, "Content-Type")) has_content_type = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  // An empty "Content-Type:" removes the form content type libcurl would add for POSTFIELDS, so
  // the body goes without one unless the caller set it.
  if (!has_content_type && !req.body.empty()) list = curl_slist_append(list, "Content-Type:");
  // No 100-continue round trip. Not for SigV4 requests: libcurl would sign the blanked
  // header it never sends, and the server's signature would not match.
  if (req.aws_sigv4.empty()) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  std::string userpwd;
  if (req.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, req.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.basic_auth->second.c_str());
  }
  if (!req.aws_sigv4.empty() && req.aws_credentials) {
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.aws_sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, req.aws_credentials->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.aws_credentials->second.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(list);
  if (code != CURLE_OK) {
    // Built before cleanup because TransportText queries the handle; an abort counts as
    // cancellation only when the token really is stopped.
    std::string text = fmt::format("{} \"{}\": {}", GoMethod(method), RedactUrl(req.url),
                                   code == CURLE_ABORTED_BY_CALLBACK && cancel.stop_requested()
                                       ? std::string("context canceled")
                                       : TransportText(h, code, errbuf, req.url, sink.overflow));
    curl_easy_cleanup(h);  // a failed connection is not worth keeping
    return Fail(text);
  }
  // Any HTTP status, 4xx and 5xx included, is a successful result; only transport failures are
  // errors.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  impl_->Release(h);
  return resp;
}

Result<HttpResponse> HttpClient::Get(const std::string& url, Headers headers) const {
  return Do(HttpRequest{.method = "GET", .url = url, .headers = std::move(headers)});
}

Result<HttpResponse> HttpClient::Post(const std::string& url, std::string body, Headers headers) const {
  return Do(HttpRequest{.method = "POST", .url = url, .headers = std::move(headers), .body = std::move(body)});
}

HttpClient& DefaultHttpClient() {
  // A zero time-out, so only a per-request timeout limits its requests; the client is never
  // destroyed.
  static HttpClient* c = new HttpClient(Duration::zero());
  return *c;
}

// As browsers and Go's mime/multipart write them: backslash and quote escaped; CR and LF,
// which would end the header line, percent-encoded.
std::string QuoteMultipartParam(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  // A name a"b becomes "a\"b" and a line break becomes %0A, so the value stays one quoted token on
  // its header line.
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// A random boundary is unlikely to occur inside any field value or file content.
MultipartBody::MultipartBody() : boundary_(RandomHex(30)) {}

void MultipartBody::AddField(const std::string& name, const std::string& value) {
  // Each part starts with the --boundary line and its own headers; the value follows a blank line
  // and is not escaped.
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=" + QuoteMultipartParam(name) + "\r\n\r\n";
  body_ += value + "\r\n";
}

void MultipartBody::AddFile(const std::string& name, const std::string& filename, const std::string& content,
                            const std::string& content_type) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=" + QuoteMultipartParam(name) +
           "; filename=" + QuoteMultipartParam(filename) + "\r\n";
  body_ += "Content-Type: " + content_type + "\r\n\r\n";
  body_ += content + "\r\n";
}

std::string MultipartBody::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartBody::Finish() {
  body_ += "--" + boundary_ + "--\r\n";
  // Appends the closing --boundary-- line and moves body_ out, leaving it in an unspecified state
  // for any later call.
  return std::move(body_);
}

}  // namespace norvane
