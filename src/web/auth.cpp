/*
 * Guards the installer web pages and runs their login, one-time setup, logout and session-state
 * endpoints. InstallerAuth::Create loads the account file, or makes one from ADMIN_PASSWORD_FILE,
 * or else prints a one-time setup code; it then logs the event-source rule, resolves the canonical
 * host name and reads this machine's addresses. Admit runs before each handler and checks the
 * route's access kind, the Host header, Sec-Fetch-Site, the session cookie and the CSRF header,
 * setting r.anonymous for SessionState to read, while Finish adds anti-framing headers to each
 * response. All state lives in Impl behind separate mutexes for the account, sessions, failed
 * attempts, own hosts and push sources, and failed logins and failed setups share one back-off per
 * source address.
 */
#include "web/auth.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "web/web_assets.h"

namespace norvane::web {

namespace {

using Clock = std::chrono::steady_clock;

// Block size and parallelism for new accounts; N comes from options.scrypt_n. Verify uses the
// parameters stored in each account file, not these.
constexpr uint32_t kScryptR = 8, kScryptP = 1;
// A 16-byte random salt and a 32-byte derived key; ScryptHash always asks for kHashBytes.
constexpr size_t kSaltBytes = 16, kHashBytes = 32;
// Setup codes avoid letters and digits that read alike (0/O, 1/I/L).
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// JSON shape of the account file. Kdf "scrypt" marks a usable account; Load sets "unreadable" or
// "damaged" in memory for a file it cannot use, and those fail Verify because N stays 0.
struct AccountFile {
  std::string Kdf;
  int64_t N = 0, R = 0, P = 0;
  std::string Salt, Hash, Created;
  static auto JsonFields() {
    using T = AccountFile;
    return std::make_tuple(Key("kdf", &T::Kdf), Key("n", &T::N), Key("r", &T::R), Key("p", &T::P),
                           Key("salt", &T::Salt), Key("hash", &T::Hash), Key("created", &T::Created));
  }
};

// Request body of Login and Setup; Login reads only Password.
struct PasswordBody {
  std::string Password, SetupCode;
  static auto JsonFields() {
    using T = PasswordBody;
    return std::make_tuple(Key("password", &T::Password), Key("setupCode", &T::SetupCode));
  }
};

// The length check comes first and reveals only the length; CRYPTO_memcmp takes the same time
// wherever the bytes differ.
bool SafeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Body {"error":true,"message":...}, with the keys kept in that order.
WebResponse JsonError(int status, std::string_view message) {
  OrderedJson j = OrderedJson::object();
  j["error"] = true;
  j["message"] = message;
  return WebResponse::Json(status, j);
}

// ASCII lower-casing; the cast to unsigned char keeps bytes above 127 valid input for tolower.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "::ffff:10.0.0.5" -> "10.0.0.5": a v4 peer on a dual-stack socket.
std::string NormalizeIp(std::string ip) {
  // The dot test leaves "::ffff:abcd"-style v6 text alone; 7 is the length of "::ffff:".
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
  return Lower(ip);
}

// A configured address as an IP literal ("10.0.0.5", "10.0.0.5:80", "[fe80::1]:80"); empty
// when it is none.
std::string IpLiteral(std::string_view text) {
  std::string t(Trim(text));
  if (t.starts_with("[")) {
    auto end = t.find(']');
    if (end == std::string::npos) return {};
    t = t.substr(1, end - 1);
  } else if (std::count(t.begin(), t.end(), ':') == 1) {
    t = t.substr(0, t.find(':'));
  }
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1) return NormalizeIp(t);
  return {};
}

// Host header -> host part, lower case, no port, no brackets.
std::string HostPart(std::string_view host) {
  // "[FE80::1]:8080" gives "fe80::1" and "Gate.Local.:8080" gives "gate.local"; an unclosed
  // bracket returns the whole lower-cased text. Dropping the trailing dot lets the fully qualified
  // form match.
  std::string h = Lower(std::string(Trim(host)));
  if (h.starts_with("[")) {
    auto end = h.find(']');
    return end == std::string::npos ? h : h.substr(1, end - 1);
  }
  if (std::count(h.begin(), h.end(), ':') == 1) h = h.substr(0, h.find(':'));
  if (h.ends_with(".")) h.pop_back();
  return h;
}

bool IsLoopback(const std::string& ip) { return ip == "::1" || ip.starts_with("127."); }

// Splits on ';', trims each pair and returns the value of the first pair whose name matches
// exactly; empty when the cookie is absent or has an empty value.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    std::string part = Trim(header.substr(0, semi));
    auto eq = part.find('=');
    if (eq != std::string::npos && std::string_view(part).substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

// Safe methods skip the cross-site and CSRF checks in Admit.
bool ChangesState(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// 32 random bytes encode to 43 base64url characters; substr drops any padding.
std::string RandomToken() { return Base64UrlEncode(RandomBytes(32)).substr(0, 43); }

// Each of 12 random bytes picks one of the 31 letters, with a dash every four, giving the shape
// "ABCD-EFGH-JKMN".
std::string NewSetupCode() {
  std::string raw = RandomBytes(12), code;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i && i % 4 == 0) code += '-';
    code += kCodeAlphabet[static_cast<unsigned char>(raw[i]) % kCodeAlphabet.size()];
  }
  return code;
}

// What an installer types: letter case, spaces and dashes do not matter.
std::string NormalizeCode(std::string_view code) {
  std::string out;
  for (char c : code)
    if (c != '-' && c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Returns 32 bytes, or empty when OpenSSL refuses the parameters or the memory limit; callers
// treat empty as failure. For N=16384 and r=8, maxmem is 16 MiB plus 1 MiB.
std::string ScryptHash(std::string_view secret, std::string_view salt, uint64_t n, uint32_t r, uint32_t p) {
  std::string out(kHashBytes, '\0');
  // maxmem must cover 128 * N * r bytes plus a little.
  uint64_t maxmem = 128ull * n * r + (1u << 20);
  if (EVP_PBE_scrypt(secret.data(), secret.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     n, r, p, maxmem, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
    return {};
  return out;
}

// HTTP_ALLOWED_HOSTS is a comma list with each entry passed through HostPart and empty entries
// skipped; "<=" also runs the final entry after the last comma. EVENT_SOURCE_CHECK stays on unless
// it is off, false, 0 or no in any case, so unset means on.
AuthOptions AuthOptionsFromSettings() {
  AuthOptions o;
  o.password_file = settings::Get("ADMIN_PASSWORD_FILE");
  std::string hosts = settings::Get("HTTP_ALLOWED_HOSTS");
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t end = hosts.find(',', start);
    if (end == std::string::npos) end = hosts.size();
    std::string h = HostPart(hosts.substr(start, end - start));
    if (!h.empty()) o.allowed_hosts.push_back(h);
    start = end + 1;
  }
  std::string check = Lower(settings::Get("EVENT_SOURCE_CHECK"));
  o.source_check = !(check == "off" || check == "false" || check == "0" || check == "no");
  return o;
}

// Holds all state; the InstallerAuth members reach it through impl_.
struct InstallerAuth::Impl {
  AuthOptions options;
  // options.clock lets tests move time for session expiry and back-off.
  Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }

  // Account and setup code.
  mutable std::mutex account_mu;
  // nullopt means no account yet and setup is open. A placeholder "unreadable" or "damaged"
  // account still counts as present, which blocks Setup and makes every login fail.
  std::optional<AccountFile> account;
  std::string setup_salt, setup_hash;  // of the one-time code; empty once an account exists
  // The code in plain text, kept only so SetupCodeForTests can return it.
  std::string setup_code_for_tests;

  // Sessions, by token.
  struct Session {
    std::string csrf;
    Clock::time_point created, last_seen;
  };
  std::mutex session_mu;
  // Keyed by the cookie token; each entry holds its CSRF token and the two times checked against
  // the idle and absolute timeouts.
  std::map<std::string, Session> sessions;

  // Failed logins, by source address.
  struct Failures {
    int count = 0;
    // Earliest time this address may try again.
    Clock::time_point next_allowed;
  };
  std::mutex failure_mu;
  std::map<std::string, Failures> failures;

  // This machine's addresses and names, refreshed now and then (DHCP may change them).
  std::mutex host_mu;
  std::set<std::string> own_hosts;
  std::string canonical_name;  // resolved once at start: a resolver may block
  // Time of the last refresh; HostAllowed rereads the list once it is 10 s old.
  Clock::time_point own_hosts_at;
  bool own_hosts_read = false;

  // Push sources: the configured addresses, rebuilt when config.json changes.
  CachedConfigReader config_reader;
  std::mutex source_mu;
  // The config snapshot that sources was built from, compared by pointer, so each new snapshot
  // from config_reader triggers a rebuild.
  std::shared_ptr<const AppConfig> sources_of;
  std::set<std::string> sources;
  SourceRefusals refusals;

  // --- account -----------------------------------------------------------------
  Result<AccountFile> MakeAccount(std::string_view password) const {
    AccountFile a;
    a.Kdf = "scrypt";
    a.N = static_cast<int64_t>(options.scrypt_n);
    a.R = kScryptR;
    a.P = kScryptP;
    std::string salt = RandomBytes(kSaltBytes);
    std::string hash = ScryptHash(password, salt, options.scrypt_n, kScryptR, kScryptP);
    if (hash.empty()) return Fail("failed to hash the password");
    a.Salt = Base64Encode(salt);
    a.Hash = Base64Encode(hash);
    a.Created = Time::Now().ToRFC3339();
    return a;
  }

  // Written atomically with mode 0600, so a reader never sees a half-written file.
  Result<void> SaveAccount(const AccountFile& a) const {
    auto written = WriteFileAtomic(options.account_file, MarshalIndent(a), 0600);
    if (!written) return Fail(Wrap("failed to save the installer account", written.error().error));
    return {};
  }

  // Uses the salt and parameters stored in the file; undecodable base64 or parameters below the
  // minimum give false rather than an error.
  static bool Verify(const AccountFile& a, std::string_view password) {
    auto salt = Base64Decode(a.Salt);
    auto hash = Base64Decode(a.Hash);
    if (!salt || !hash || a.N < 2 || a.R < 1 || a.P < 1) return false;
    std::string got = ScryptHash(password, *salt, static_cast<uint64_t>(a.N), static_cast<uint32_t>(a.R),
                                 static_cast<uint32_t>(a.P));
    return !got.empty() && SafeEqual(got, *hash);
  }

  // Tries the existing account file first, then ADMIN_PASSWORD_FILE, then issues a setup code.
  // Create calls it once before serving, so it takes no lock.
  void Load() {
    auto text = ReadWholeFileIfPresent(options.account_file);
    if (!text) {
      // Unreadable is not "absent": never offer a setup code over an account we cannot read.
      Logf("[AUTH] WARNING: cannot read {}: {}; logins fail until it is readable or removed", options.account_file,
           text.error());
      AccountFile broken;
      broken.Kdf = "unreadable";
      account = broken;
      return;
    }
    // The read succeeded; an empty inner value means the file is absent.
    if (*text) {
      auto parsed = Unmarshal<AccountFile>(**text);
      if (!parsed || parsed->Kdf != "scrypt") {
        Logf("[AUTH] WARNING: {} is damaged; delete it on this machine to set the password again",
             options.account_file);
        AccountFile broken;
        broken.Kdf = "damaged";
        account = broken;
        return;
      }
      account = std::move(*parsed);
      Logf("[AUTH] Installer account loaded from {}", options.account_file);
      return;
    }
    // No account file: an installer-provided password file may create one.
    if (!options.password_file.empty()) {
      auto password = ReadWholeFile(options.password_file);
      if (!password) {
        Logf("[AUTH] WARNING: cannot read ADMIN_PASSWORD_FILE: {}", password.error());
      } else {
        // Trailing CR and LF are dropped so a file saved with a newline matches the typed
        // password.
        std::string pw(TrimRight(*password, "\r\n"));
        if (pw.size() < kMinPasswordLength) {
          Logf("[AUTH] WARNING: the password in ADMIN_PASSWORD_FILE is shorter than {} characters; ignored",
               kMinPasswordLength);
        } else if (auto a = MakeAccount(pw); !a) {
          Logf("[AUTH] WARNING: {}", a.error());
        } else if (auto saved = SaveAccount(*a); !saved) {
          Logf("[AUTH] WARNING: {}", saved.error());
          // The account stays in memory even though the save failed.
          account = std::move(*a);  // usable for this run at least
        } else {
          account = std::move(*a);
          Logf("[AUTH] Installer account created from ADMIN_PASSWORD_FILE (the file may now be deleted)");
        }
        // A short password or a hashing failure leaves no account, so control falls through to the
        // setup code.
        if (account) return;
      }
    }
    std::string code = NewSetupCode();
    // A random one-time code needs no slow hash (the failed-attempt back-off guards it).
    setup_salt = RandomBytes(kSaltBytes);
    // The stored hash is SHA-256 of the salt followed by the normalized code.
    setup_hash = Sha256(setup_salt + NormalizeCode(code));
    setup_code_for_tests = code;
    std::string line = "[AUTH] No installer account yet. One-time setup code: " + code +
                       " (enter it with a new password on the /config page)";
    // Printed and flushed on stdout as well as logged, so it shows on the console at once.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    LogLine(line);
  }

  // --- sessions ----------------------------------------------------------------
  // A live session for the token (its idle clock restarted); nullopt otherwise.
  std::optional<std::string> Touch(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(session_mu);
    auto it = sessions.find(token);
    if (it == sessions.end()) return std::nullopt;
    auto now = Now();
    if (now - it->second.last_seen >= options.idle_timeout || now - it->second.created >= options.absolute_timeout) {
      sessions.erase(it);
      return std::nullopt;
    }
    it->second.last_seen = now;
    return it->second.csrf;
  }

  // First prunes expired sessions, then evicts the least recently seen until there is room; max
  // with 1 keeps room for one session when max_sessions is 0. Returns the cookie token and its
  // CSRF token.
  std::pair<std::string, std::string> Open() {
    std::lock_guard lock(session_mu);
    auto now = Now();
    std::erase_if(sessions, [&](const auto& s) {
      return now - s.second.last_seen >= options.idle_timeout || now - s.second.created >= options.absolute_timeout;
    });
    while (sessions.size() >= std::max<size_t>(1, options.max_sessions)) {
      auto oldest = std::min_element(sessions.begin(), sessions.end(),
                                     [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
      sessions.erase(oldest);
    }
    std::string token = RandomToken(), csrf = RandomToken();
    sessions[token] = Session{csrf, now, now};
    return {token, csrf};
  }

  // --- failed logins -------------------------------------------------------------
  Duration Backoff(int failures_so_far) const {
    Duration d = options.backoff_first;
    for (int i = 1; i < failures_so_far && d < options.backoff_max; ++i) d *= 2;
    return std::min(d, options.backoff_max);
  }

  // Time still to wait for this address; zero when it may try now. A permitted attempt
  // holds the address back until it is decided, so parallel guesses gain nothing.
  Duration TakeAttempt(const std::string& ip) {
    std::lock_guard lock(failure_mu);
    auto now = Now();
    auto it = failures.find(ip);
    // Still inside the back-off window: report the remaining wait.
    if (it != failures.end() && now < it->second.next_allowed)
      return std::chrono::duration_cast<Duration>(it->second.next_allowed - now);
    if (it == failures.end()) {
      // The table is full: drop addresses whose back-off ended more than backoff_max ago, and if
      // it is still full drop the first key in map order.
      if (failures.size() >= options.max_tracked_addresses) {
        std::erase_if(failures, [&](const auto& f) { return f.second.next_allowed + options.backoff_max < now; });
        if (failures.size() >= options.max_tracked_addresses) failures.erase(failures.begin());
      }
      it = failures.emplace(ip, Failures{}).first;
    }
    // Blocks the address as if this attempt will fail, using the count Failed would reach;
    // Succeeded or Failed then settles it.
    it->second.next_allowed = now + Backoff(it->second.count + 1);
    return Duration::zero();
  }

  // Erases the record, so the next failure starts again from backoff_first.
  void Succeeded(const std::string& ip) {
    std::lock_guard lock(failure_mu);
    failures.erase(ip);
  }

  // operator[] recreates a record that was evicted since TakeAttempt. Logging happens after the
  // lock is released.
  void Failed(const std::string& ip, std::string_view what) {
    int count;
    Duration wait;
    {
      std::lock_guard lock(failure_mu);
      auto& f = failures[ip];
      count = ++f.count;
      wait = Backoff(count);
      f.next_allowed = Now() + wait;
    }
    Logf("[AUTH] Failed {} from {} ({} in a row); next attempt allowed in {}", what, ip, count, FormatDuration(wait));
  }

  // --- Host allow-list -----------------------------------------------------------
  void RefreshOwnHosts() {
    std::set<std::string> hosts{"localhost"};
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
      std::string n = Lower(name);
      hosts.insert(n);
      hosts.insert(n + ".local");
      hosts.insert(n.substr(0, n.find('.')));
    }
    hosts.insert(canonical_name);
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET)
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
        else if (i->ifa_addr->sa_family == AF_INET6)
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
        if (buf[0]) hosts.insert(Lower(buf));
      }
      freeifaddrs(list);
    }
    for (const auto& h : options.allowed_hosts) hosts.insert(h);
    std::lock_guard lock(host_mu);
    own_hosts = std::move(hosts);
    own_hosts_at = Now();
    own_hosts_read = true;
  }

  // IP literals are compared in inet_ntop form, so "[FE80::1]" matches "fe80::1"; names are
  // compared as written. An unknown host on a list older than 10 s forces a refresh before
  // refusing.
  bool HostAllowed(std::string_view header) {
    // Browsers always send Host; without one there is nothing a rebinding page could use.
    if (Trim(header).empty()) return true;
    std::string host = HostPart(header);
    std::string ip = IpLiteral(host);
    if (!ip.empty() && IsLoopback(ip)) return true;
    bool fresh;
    {
      std::lock_guard lock(host_mu);
      if (own_hosts_read && own_hosts.contains(ip.empty() ? host : ip)) return true;
      fresh = own_hosts_read && Now() - own_hosts_at < 10s;
    }
    if (fresh) return ConfiguredAddress(ip);
    RefreshOwnHosts();
    {
      std::lock_guard lock(host_mu);
      if (own_hosts.contains(ip.empty() ? host : ip)) return true;
    }
    return ConfiguredAddress(ip);
  }

  // The gateway's address as the installer set it in config.json (behind address translation).
  bool ConfiguredAddress(const std::string& ip) {
    if (ip.empty()) return false;
    auto cfg = config_reader.Read();
    return cfg && IpLiteral((*cfg)->IPAddress) == ip;
  }

  // --- push sources --------------------------------------------------------------
  // nullopt: accept. Rebuilds the address set when config.json changed.
  std::optional<WebResponse> CheckSource(const WebRequest& r) {
    if (!options.source_check) return std::nullopt;
    auto cfg = config_reader.Read();
    if (!cfg) return std::nullopt;  // config.json unreadable: do not drop events for it
    std::string ip = NormalizeIp(r.remote_ip);
    {
      std::lock_guard lock(source_mu);
      if (sources_of != *cfg) {
        sources_of = *cfg;
        sources.clear();
        for (const auto& d : (*cfg)->Devices)
          if (auto a = IpLiteral(d.IPAddress); !a.empty()) sources.insert(a);
        for (const auto& s : (*cfg)->Servers)
          if (auto a = IpLiteral(s.IPAddress); !a.empty()) sources.insert(a);
      }
      if (sources.empty() || sources.contains(ip)) return std::nullopt;
      bool note = refusals.last_address != ip || refusals.count % 1000 == 0;
      ++refusals.count;
      refusals.last_address = ip;
      refusals.last_path = r.path;
      refusals.last_at = Time::Now().ToRFC3339();
      if (note)
        Logf("[AUTH] Refused event push {} from {}: not the address of a configured device or server", r.path, ip);
    }
    return WebResponse::Message(403, "event source not allowed");
  }

  // Logged once at start; an unreadable config counts as no configured address.
  void NoteSourceRule() {
    if (!options.source_check) {
      LogLine("[AUTH] EVENT_SOURCE_CHECK is off: event pushes are accepted from any address");
      return;
    }
    auto cfg = config_reader.Read();
    bool none = true;
    if (cfg)
      for (const auto& d : (*cfg)->Devices) none = none && IpLiteral(d.IPAddress).empty();
    if (cfg)
      for (const auto& s : (*cfg)->Servers) none = none && IpLiteral(s.IPAddress).empty();
    if (none)
      LogLine("[AUTH] No device or server address is configured: event pushes are accepted from any address "
              "until one is");
  }

  // Only a GET whose Accept includes text/html gets the login page; other requests, and a page
  // that fails to render, get JSON 401. Setup tells the page to ask for the setup code.
  WebResponse LoginRequired(const WebRequest& r) {
    bool page = r.method == "GET" && r.Header("Accept").find("text/html") != std::string::npos;
    if (!page) return JsonError(401, "login required");
    Json data = Json::object();
    {
      std::lock_guard lock(account_mu);
      data["Setup"] = !account.has_value();
    }
    auto html = RenderPage("login.html", data);
    if (!html) {
      Logf("[WEB] Error rendering page: {}", html.error());
      return JsonError(401, "login required");
    }
    WebResponse resp{401, "text/html; charset=utf-8", std::move(*html), {}};
    resp.headers.emplace_back("Content-Security-Policy", "default-src 'self'");
    resp.headers.emplace_back("Cache-Control", "no-store");
    return resp;
  }

  // The cookie is HttpOnly and SameSite=Strict, and Secure only when a proxy reports https in
  // X-Forwarded-Proto. The body carries the CSRF token the page must send in kCsrfHeader.
  WebResponse SessionAnswer(const WebRequest& r, const std::string& token, const std::string& csrf,
                            std::string_view message) {
    OrderedJson j = OrderedJson::object();
    j["error"] = false;
    j["message"] = message;
    j["csrfToken"] = csrf;
    auto resp = WebResponse::Json(200, j);
    std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    if (WebRequest::EqualFold(r.Header("X-Forwarded-Proto"), "https")) cookie += "; Secure";
    resp.headers.emplace_back("Set-Cookie", cookie);
    resp.headers.emplace_back("Cache-Control", "no-store");
    return resp;
  }
};

InstallerAuth::InstallerAuth(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InstallerAuth::~InstallerAuth() = default;

// The canonical name is resolved before RefreshOwnHosts because that method inserts it; a resolver
// can block, so this happens only here.
std::shared_ptr<InstallerAuth> InstallerAuth::Create(AuthOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->Load();
  impl->NoteSourceRule();
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0]) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &info) == 0 && info) {
      if (info->ai_canonname) impl->canonical_name = Lower(info->ai_canonname);
      freeaddrinfo(info);
    }
  }
  impl->RefreshOwnHosts();
  return std::shared_ptr<InstallerAuth>(new InstallerAuth(std::move(impl)));
}

bool InstallerAuth::HasAccount() const {
  std::lock_guard lock(impl_->account_mu);
  return impl_->account.has_value();
}

// Empty when no code was issued or once setup has finished.
std::string InstallerAuth::SetupCodeForTests() const {
  std::lock_guard lock(impl_->account_mu);
  return impl_->setup_hash.empty() ? std::string() : impl_->setup_code_for_tests;
}

InstallerAuth::SourceRefusals InstallerAuth::Refusals() const {
  std::lock_guard lock(impl_->source_mu);
  return impl_->refusals;
}

// Push routes get only the source check and device routes none. Other routes face the Host check
// (421), refusal of cross-site state changes and the session lookup; public routes pass with
// r.anonymous set, and the rest need a session plus a matching CSRF header for state changes.
std::optional<WebResponse> InstallerAuth::Admit(WebRequest& r, const Route& route) {
  Impl& m = *impl_;
  if (route.access == Access::kPush) return m.CheckSource(r);
  if (route.access == Access::kDevice) return std::nullopt;
  if (!m.HostAllowed(r.Header("Host"))) {
    Logf("[AUTH] Refused {} {} for unknown Host \"{}\" from {}", r.method, r.path, r.Header("Host"), r.remote_ip);
    return WebResponse::Text(421, "misdirected request: unknown host");
  }
  const bool changes = ChangesState(r.method);
  if (changes && WebRequest::EqualFold(r.Header("Sec-Fetch-Site"), "cross-site"))
    return JsonError(403, "cross-site request refused");
  auto csrf = m.Touch(CookieValue(r.Header("Cookie"), kSessionCookie));
  r.anonymous = !csrf;
  if (route.access == Access::kPublic) return std::nullopt;
  if (!csrf) return m.LoginRequired(r);
  if (changes && !SafeEqual(r.Header(kCsrfHeader), *csrf)) return JsonError(403, "missing or invalid CSRF token");
  return std::nullopt;
}

// Adds frame-ancestors 'none' to each Content-Security-Policy that lacks it, or adds one policy if
// none exists; X-Frame-Options is always appended.
void InstallerAuth::Finish(WebResponse& resp) {
  bool has_csp = false;
  for (auto& [k, v] : resp.headers) {
    if (!WebRequest::EqualFold(k, "Content-Security-Policy")) continue;
    has_csp = true;
    if (v.find("frame-ancestors") == std::string::npos) v += "; frame-ancestors 'none'";
  }
  if (!has_csp) resp.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  resp.headers.emplace_back("X-Frame-Options", "DENY");
}

// A missing account answers 409 before the back-off, so it costs no attempt. The account is copied
// under the lock so scrypt runs without holding it. Retry-After rounds up to whole seconds, at
// least 1: a 1.2 s wait sends 2.
WebResponse InstallerAuth::Login(const WebRequest& r) {
  Impl& m = *impl_;
  auto body = Unmarshal<PasswordBody>(r.body);
  if (!body || body->Password.empty()) return JsonError(400, "password is required");
  std::optional<AccountFile> account;
  {
    std::lock_guard lock(m.account_mu);
    account = m.account;
  }
  if (!account) return JsonError(409, "no installer account yet: set a password with the setup code");
  const std::string ip = NormalizeIp(r.remote_ip);
  if (Duration wait = m.TakeAttempt(ip); wait > Duration::zero()) {
    auto resp = JsonError(429, "too many failed logins from this address; try again later");
    auto secs = std::chrono::ceil<std::chrono::seconds>(wait).count();
    resp.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(1, secs)));
    return resp;
  }
  if (!Impl::Verify(*account, body->Password)) {
    m.Failed(ip, "login");
    return JsonError(401, "wrong password");
  }
  m.Succeeded(ip);
  auto [token, csrf] = m.Open();
  Logf("[AUTH] Installer logged in from {}", ip);
  return m.SessionAnswer(r, token, csrf, "Logged in");
}

// The password length is checked before the back-off, so a short password uses no attempt. The
// account is checked again under the lock before saving because another Setup may have finished
// during hashing; clearing setup_hash makes the code single-use.
WebResponse InstallerAuth::Setup(const WebRequest& r) {
  Impl& m = *impl_;
  auto body = Unmarshal<PasswordBody>(r.body);
  if (!body) return JsonError(400, "invalid request body");
  {
    std::lock_guard lock(m.account_mu);
    if (m.account) return JsonError(409, "the installer account is already set up");
  }
  if (body->Password.size() < kMinPasswordLength)
    return JsonError(400, fmt::format("the password needs at least {} characters", kMinPasswordLength));
  const std::string ip = NormalizeIp(r.remote_ip);
  if (Duration wait = m.TakeAttempt(ip); wait > Duration::zero()) {
    auto resp = JsonError(429, "too many failed attempts from this address; try again later");
    resp.headers.emplace_back("Retry-After",
                              std::to_string(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count())));
    return resp;
  }
  std::string salt, hash;
  {
    std::lock_guard lock(m.account_mu);
    salt = m.setup_salt;
    hash = m.setup_hash;
  }
  std::string got = hash.empty() ? std::string() : Sha256(salt + NormalizeCode(body->SetupCode));
  if (got.empty() || !SafeEqual(got, hash)) {
    m.Failed(ip, "setup");
    return JsonError(401, "wrong setup code");
  }
  auto account = m.MakeAccount(body->Password);
  if (!account) return JsonError(500, "failed to set the password");
  {
    std::lock_guard lock(m.account_mu);
    if (m.account) return JsonError(409, "the installer account is already set up");
    if (auto saved = m.SaveAccount(*account); !saved) {
      Logf("[AUTH] {}", saved.error());
      return JsonError(500, "failed to save the installer account");
    }
    m.account = std::move(*account);
    m.setup_hash.clear();
    m.setup_code_for_tests.clear();
  }
  m.Succeeded(ip);
  Logf("[AUTH] Installer account set up from {}", ip);
  auto [token, csrf] = m.Open();
  return m.SessionAnswer(r, token, csrf, "Password set");
}

// Erases the session named by the cookie, doing nothing when there is none, and expires the cookie
// with Max-Age=0.
WebResponse InstallerAuth::Logout(const WebRequest& r) {
  std::string token = CookieValue(r.Header("Cookie"), kSessionCookie);
  {
    std::lock_guard lock(impl_->session_mu);
    impl_->sessions.erase(token);
  }
  OrderedJson j = OrderedJson::object();
  j["error"] = false;
  j["message"] = "Logged out";
  auto resp = WebResponse::Json(200, j);
  resp.headers.emplace_back("Set-Cookie",
                            std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return resp;
}

// Relies on Admit having set r.anonymous; the second Touch also restarts the idle clock.
WebResponse InstallerAuth::SessionState(const WebRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["setupRequired"] = !HasAccount();
  j["authenticated"] = !r.anonymous;
  if (!r.anonymous) {
    // The guard has just seen the session; its token pairs with the cookie.
    if (auto csrf = impl_->Touch(CookieValue(r.Header("Cookie"), kSessionCookie))) j["csrfToken"] = *csrf;
  }
  auto resp = WebResponse::Json(200, j);
  resp.headers.emplace_back("Cache-Control", "no-store");
  return resp;
}

// Refusals copies the counters under source_mu, so the report is one consistent snapshot.
WebResponse InstallerAuth::EventSources(const WebRequest&) {
  auto refused = Refusals();
  OrderedJson j = OrderedJson::object();
  j["error"] = false;
  j["message"] = "Event source check";
  OrderedJson d = OrderedJson::object();
  d["check"] = impl_->options.source_check ? "on" : "off";
  d["refusedCount"] = refused.count;
  d["lastRefusedAddress"] = refused.last_address;
  d["lastRefusedPath"] = refused.last_path;
  d["lastRefusedAt"] = refused.last_at;
  j["data"] = std::move(d);
  return WebResponse::Json(200, j);
}

// Each handler holds a shared_ptr, so auth lives as long as any handler does.
void AddAuthRoutes(RouteHandlers& h, const std::shared_ptr<InstallerAuth>& auth) {
  h.auth_login = [auth](const WebRequest& r) { return auth->Login(r); };
  h.auth_setup = [auth](const WebRequest& r) { return auth->Setup(r); };
  h.auth_logout = [auth](const WebRequest& r) { return auth->Logout(r); };
  h.auth_session = [auth](const WebRequest& r) { return auth->SessionState(r); };
  h.event_sources = [auth](const WebRequest& r) { return auth->EventSources(r); };
}

}  // namespace norvane::web
