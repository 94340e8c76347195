#pragma once
// Who may do what on the local server. The gateway opens doors, so its management surface
// needs the installer's login; the rules every request meets before its handler live here,
// behind one hook in the server (`Admit`, plus `Finish` on every answer):
//  - Host must name this machine (its addresses, "localhost", its host names or
//    HTTP_ALLOWED_HOSTS): anything else is a DNS-rebinding attempt and gets 421;
//  - a route needs the installer's session unless its row in the route table opens it;
//    requests that change state also carry the session's CSRF token (X-CSRF-Token), and a
//    browser's cross-site request to them is refused;
//  - vendor pushes are accepted only from configured device and server addresses
//    (EVENT_SOURCE_CHECK); while none is configured there is nothing to check against;
//  - no answer may be framed.
//
// The account: one password, hashed with scrypt (OpenSSL) with its salt and parameters in a
// file of its own (mode 0600) beside config.json. Without it the gateway prints a one-time
// setup code at start and keeps only that code's hash; ADMIN_PASSWORD_FILE preseeds the
// password for unattended installs. Resetting means deleting the file on the machine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "web/http_types.h"
#include "web/route_table.h"

namespace norvane::web {

inline constexpr const char* kSessionCookie = "norvane_session";
inline constexpr const char* kCsrfHeader = "X-CSRF-Token";
inline constexpr size_t kMinPasswordLength = 10;

struct AuthOptions {
  std::string account_file = "installer_account.json";
  std::string password_file;               // ADMIN_PASSWORD_FILE: preseeds the account
  std::vector<std::string> allowed_hosts;  // HTTP_ALLOWED_HOSTS, besides this machine's own
  bool source_check = true;                // EVENT_SOURCE_CHECK
  Duration idle_timeout = 30min;
  Duration absolute_timeout = 12h;
  // Failed logins from one address: the n-th failure makes it wait first * 2^(n-1), at most max.
  Duration backoff_first = 1s;
  Duration backoff_max = 60s;
  size_t max_sessions = 32;                 // the oldest goes first
  size_t max_tracked_addresses = 4096;      // failed-login records kept
  uint64_t scrypt_n = 1u << 15;             // 32 MiB with r = 8
  // Tests move time forward instead of waiting.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// ADMIN_PASSWORD_FILE, HTTP_ALLOWED_HOSTS (comma separated), EVENT_SOURCE_CHECK ("off",
// "false" or "0" turn it off).
AuthOptions AuthOptionsFromSettings();

// scrypt of `secret`; exposed for tests. Empty on failure.
std::string ScryptHash(std::string_view secret, std::string_view salt, uint64_t n, uint32_t r, uint32_t p);

class InstallerAuth {
 public:
  // Loads the account, or seeds it from the password file, or makes the setup code and
  // prints it (standard output and the log).
  static std::shared_ptr<InstallerAuth> Create(AuthOptions options);
  ~InstallerAuth();

  // The hook before a handler: nullopt lets the request through (marked authenticated when
  // it came with a live session); otherwise the answer to send instead.
  std::optional<WebResponse> Admit(WebRequest& request, const Route& route);
  // Headers every answer carries (no framing).
  static void Finish(WebResponse& response);

  // Routes: POST /api/auth/login {"password"}, POST /api/auth/setup {"setupCode",
  // "password"}, POST /api/auth/logout, GET /api/auth/session, GET /api/event-sources.
  WebResponse Login(const WebRequest& r);
  WebResponse Setup(const WebRequest& r);
  WebResponse Logout(const WebRequest& r);
  WebResponse SessionState(const WebRequest& r);
  WebResponse EventSources(const WebRequest& r);

  bool HasAccount() const;
  // The setup code made at start (tests and the start banner only); empty once used.
  std::string SetupCodeForTests() const;

  struct SourceRefusals {
    uint64_t count = 0;
    std::string last_address;
    std::string last_path;
    std::string last_at;  // RFC 3339
  };
  SourceRefusals Refusals() const;

  struct Impl;

 private:
  explicit InstallerAuth(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fills the auth route slots.
void AddAuthRoutes(RouteHandlers& handlers, const std::shared_ptr<InstallerAuth>& auth);

}  // namespace norvane::web
