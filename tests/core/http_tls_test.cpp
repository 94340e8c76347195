// HTTPS certificate checks: verified against the system store plus TLS_CA_FILE by default,
// self-signed certificates accepted only by clients made for LAN terminals and servers.

#include <httplib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "core/http_client.h"
#include "core/log.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

using namespace std::chrono_literals;

// A throwaway CA with a server certificate for 127.0.0.1, and a self-signed certificate.
struct Certificates {
  // Declared before ok so the directory exists before the constructor body writes san.ext and the
  // openssl outputs into it.
  TempDir dir;
  // Stays false unless all four openssl commands exit with status 0; the && chain stops at the
  // first failure, so no later step runs on files that were never made.
  bool ok = false;

  Certificates() {
    const std::string d = dir.path();
    // Every key is a fresh P-256 EC key written without a passphrase (-nodes), so the servers can
    // load it directly.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
    // The order is: a self-signed site CA, a request for the core key, the CA signing that request
    // with san.ext, then a separate self-signed certificate carrying the same IP name, so the two
    // server certificates differ only in who signed them.
    ok = Run("openssl req -x509 " + ec + " -days 1 -subj /CN=Site-CA -keyout " + d + "/ca.key -out " + d +
             "/ca.pem") &&
         Run("openssl req " + ec + " -subj /CN=127.0.0.1 -keyout " + d + "/core.key -out " + d + "/core.csr") &&
         Run("openssl x509 -req -days 1 -in " + d + "/core.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -extfile " + d + "/san.ext -out " + d + "/core.pem") &&
         Run("openssl req -x509 " + ec + " -days 1 -subj /CN=terminal -addext subjectAltName=IP:127.0.0.1 -keyout " +
             d + "/self.key -out " + d + "/self.pem");
  }
  // Output is discarded; success means the shell reported exit status 0.
  static bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
  std::string File(const std::string& name) const { return dir.File(name); }
};

class HttpsServer {
 public:
  HttpsServer(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    // Binding first fixes the port before the listening thread starts, so Url() is usable as soon
    // as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() ends listen_after_bind on the server thread; without it the join would wait forever.
  ~HttpsServer() {
    server_.stop();
    thread_.join();
  }
  // False when the certificate or key could not be loaded or no port could be bound.
  bool valid() const { return server_.is_valid() && port_ > 0; }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/v1/health"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpsCertificates, CoreIsVerifiedAndLanDevicesMayBeSelfSigned) {
  Certificates certs;
  ASSERT_TRUE(certs.ok) << "openssl could not make the test certificates";
  HttpsServer core(certs.File("core.pem"), certs.File("core.key"));
  HttpsServer terminal(certs.File("self.pem"), certs.File("self.key"));
  ASSERT_TRUE(core.valid());
  ASSERT_TRUE(terminal.valid());
  const std::string site_ca = certs.File("ca.pem");

  // One row per trust decision: which server is called, which extra CA file is set, whether the
  // client accepts self-signed certificates, and the expected outcome.
  struct Case {
    const char* name;
    const HttpsServer& server;
    const char* ca_file;  // TLS_CA_FILE
    bool lan_client;
    bool accepted;
  } cases[] = {
      {"core signed by an unknown CA", core, nullptr, false, false},
      {"core signed by the site CA", core, site_ca.c_str(), false, true},
      {"self-signed terminal, verified client", terminal, site_ca.c_str(), false, false},
      {"self-signed terminal, LAN client", terminal, nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The client is built after this, inside the loop, so each case's client is made while that
    // case's TLS_CA_FILE is in force.
    ScopedEnv ca("TLS_CA_FILE", c.ca_file);
    HttpClient client(HttpClientOptions{.timeout = 5s, .accept_self_signed = c.lan_client});
    for (int attempt = 0; attempt < 2; ++attempt) {  // a reused connection handle decides alike
      auto resp = client.Get(c.server.Url());
      if (c.accepted) {
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
      } else {
        ASSERT_FALSE(resp);
        // A rejection must come from certificate verification of this host, not from any other
        // transport failure.
        EXPECT_NE(resp.error().message().find("tls: failed to verify certificate of 127.0.0.1:"), std::string::npos)
            << resp.error().message();
      }
    }
  }
}

// A TLS_CA_FILE that cannot be read does not stop the client from being built; it logs a warning,
// and the core's site-CA certificate is still rejected because no extra CA was loaded.
TEST(HttpsCertificates, UnreadableCaFileIsLoggedAndTrustsNothingExtra) {
  Certificates certs;
  ASSERT_TRUE(certs.ok);
  HttpsServer core(certs.File("core.pem"), certs.File("core.key"));
  ScopedEnv ca("TLS_CA_FILE", certs.File("missing.pem").c_str());
  // Capture starts before the client is built, so a warning raised while the CA file is loaded is
  // caught.
  LogCapture logs;
  HttpClient client(5s);
  EXPECT_FALSE(client.Get(core.Url()));
  EXPECT_TRUE(logs.Has("[TLS] Warning: cannot read TLS_CA_FILE " + certs.File("missing.pem")));
}

TEST(Multipart, ParameterValuesCannotBreakTheForm) {
  struct Case {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"p1.jpg", R"("p1.jpg")"},
      {"a\"b.jpg", R"("a\"b.jpg")"},
      {"a\\b", R"("a\\b")"},
      {"x\r\nContent-Type: text/html\r\n\r\nevil", R"("x%0D%0AContent-Type: text/html%0D%0A%0D%0Aevil")"},
  };
  // Quotes and backslashes get a backslash before them, and CR and LF become %0D and %0A, so a
  // value can neither close the quoted string nor start a new header line.
  for (const auto& c : cases) EXPECT_EQ(QuoteMultipartParam(c.value), c.quoted) << c.value;

  MultipartBody form;
  // The filename holds both a quote and a newline; the header below shows the quote as \" and the
  // newline as %0A.
  form.AddFile("file", "id\"\n.jpg", "data");
  std::string body = form.Finish();
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"file\"; filename=\"id\\\"%0A.jpg\"\r\n"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace norvane::testing
