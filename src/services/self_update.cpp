/*
 * Downloads the signed release for this platform, verifies it and swaps it in for the running
 * executable. Begin checks the configuration and claims the single update slot through the atomic
 * running_ flag, and Run calls Perform with freshly computed options, then frees the slot. Perform
 * fetches and checks the manifest and its signature, then the file name, version order and
 * SHA-256, and only then replaces the file: ".new" written beside it, ".old" hard-linked to it,
 * the marker written, one rename. The path to re-exec is kept under g_restart_mu for the shutdown
 * code, and AcquireInstanceLock keeps one flock per directory.
 */
#include "services/self_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "cloud/core_link_checks.h"
#include "core/crypto.h"
#include "core/net.h"
#include "core/redact.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"

namespace norvane {

namespace fs = std::filesystem;

// On Linux x86_64 this gives "norvane-gateway-linux-amd64", and on Windows x86_64
// "norvane-gateway-windows-amd64.exe"; any other architecture puts "unknown" in the name.
std::string ReleaseFileName() {
#if defined(_WIN32)
  const char* os = "windows";
  const char* suffix = ".exe";
#elif defined(__APPLE__)
  const char* os = "darwin";
  const char* suffix = "";
#else
  const char* os = "linux";
  const char* suffix = "";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return fmt::format("norvane-gateway-{}-{}{}", os, arch, suffix);
}

#ifndef NORVANE_VERSION
#define NORVANE_VERSION "1.0.0"
#endif

std::string RunningVersion() { return NORVANE_VERSION; }

// For example "/opt/gw/norvane-gateway" gives "/opt/gw/norvane-gateway.update-pending".
std::string UpdateMarkerPath(const std::string& executable_path) { return executable_path + ".update-pending"; }

namespace {

// After ParseSemVer succeeds, core holds exactly three numbers.
struct SemVer {
  std::vector<uint64_t> core;             // major, minor, patch
  std::vector<std::string> prerelease;    // dot-separated identifiers; empty: a release
};

// Only ASCII digits are accepted, 1 to 18 of them, so the value stays below 10^18 and cannot
// overflow uint64_t; leading zeros pass ("007" is 7).
std::optional<uint64_t> Numeric(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Trace of " v1.2.3-rc.1+b.5 ": trimmed, "v" dropped, "+b.5" cut off, core "1.2.3", pre-release
// ["rc", "1"]. Only the first dash splits, so "1.0.0-alpha-2" has the single identifier "alpha-2";
// a core of two or four parts is refused.
std::optional<SemVer> ParseSemVer(std::string_view text) {
  std::string t = Trim(text);
  std::string_view v = t;
  if (v.starts_with('v') || v.starts_with('V')) v.remove_prefix(1);
  v = v.substr(0, v.find('+'));  // build metadata does not order
  SemVer out;
  std::string_view core = v.substr(0, v.find('-'));
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    for (auto& id : Split(v.substr(dash + 1), '.')) {
      if (id.empty()) return std::nullopt;
      out.prerelease.push_back(id);
    }
  }
  for (auto& part : Split(core, '.')) {
    auto n = Numeric(part);
    if (!n) return std::nullopt;
    out.core.push_back(*n);
  }
  if (out.core.size() != 3) return std::nullopt;
  return out;
}

// Identifiers are compared pairwise: "rc.2" is below "rc.10" because both are numeric, "1" is
// below "alpha", and when one list is a prefix of the other the shorter is lower ("alpha" below
// "alpha.1").
int ComparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A release orders above any of its pre-releases.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    auto na = Numeric(a[i]), nb = Numeric(b[i]);
    if (na && nb) {
      if (*na != *nb) return *na < *nb ? -1 : 1;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers order below alphanumeric ones
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

// Returns only -1, 0 or 1. "v2.0.0" against "1.9.9" gives 1, "1.0.0-rc.1" against "1.0.0" gives
// -1, and "1.0.0+a" against "1.0.0+b" gives 0 because build metadata is dropped.
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto va = ParseSemVer(a), vb = ParseSemVer(b);
  if (!va || !vb) return std::nullopt;
  for (size_t i = 0; i < 3; ++i)
    if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
  return ComparePrerelease(va->prerelease, vb->prerelease);
}

// Ed25519 signs the whole message in one step, so no digest is named in EVP_DigestVerifyInit; a
// valid PEM key of any other type is refused, and each unique_ptr frees its OpenSSL object on
// every return.
Result<void> VerifyEd25519(const std::string& public_key_pem, std::string_view message, std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())),
                                                &BIO_free);
  if (!bio) return Fail("cannot read the release key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) return Fail("release key is not a PEM public key");
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return Fail("release key is not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return Fail("cannot set up signature check");
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return Fail("signature does not match the release key");
  return {};
}

namespace {

// 404 gives "404 Not Found"; a code not in the table is shown as the bare number, for example
// "418".
std::string StatusText(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"},          {301, "Moved Permanently"}, {302, "Found"},       {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"},        {404, "Not Found"},   {500, "Internal Server Error"},
      {502, "Bad Gateway"},  {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return std::to_string(status);
}

std::string OsError(int err) { return std::strerror(err); }

// Any group or other permission bit refuses the key: mode 0600 passes and 0644 fails. stat follows
// links, so the bits checked are those of the file a link points to.
Result<std::string> ReadKeyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errorf("release key {}: {}", path, OsError(errno)));
  if ((st.st_mode & 0077) != 0) return Fail(Errorf("release key {} must be readable by its owner only", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("release key {}: cannot open", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The body is capped by max_bytes in the request, and every status other than 200 fails, 301 and
// 302 included.
Result<std::string> Fetch(const HttpClient& http, const std::string& url, size_t max_bytes) {
  HttpRequest req;
  req.url = url;
  req.max_response_bytes = max_bytes;
  auto resp = http.Do(req);
  if (!resp) return Fail(Wrap("failed to download binary", resp.error()));
  if (resp->status != 200) return Fail(Errorf("bad download status: {}", StatusText(resp->status)));
  return std::move(resp->body);
}

// Writes `bytes` to a new file at `path` that no one else could have prepared: created
// exclusively, owner-only, flushed to disk.
Result<void> WriteNewFile(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());  // a leftover of an interrupted update; unlink never follows links
  // O_EXCL together with O_NOFOLLOW fails if anything, a symlink included, appears at the path
  // between the unlink and the open. Mode 0700 gives the owner execute permission, which the new
  // binary needs once renamed into place.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return Fail(Errorf("failed to create temp file: open {}: {}", path, OsError(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // On a write error or a zero-byte write, the partial file is closed and deleted so no
    // half-written ".new" is left behind.
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Errorf("failed to write temp binary: write {}: {}", path, OsError(err)));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes this file the executable; otherwise a
  // crash could leave a truncated binary under the real name.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errorf("failed to write temp binary: sync {}: {}", path, OsError(err)));
  }
  ::close(fd);
  return {};
}

// fsync on the directory makes the link and rename durable; failing to open or sync it is ignored.
void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// https:// only; plain http:// just to this machine (a local mirror, tests).
Result<void> CheckReleaseAddress(const std::string& url) {
  auto u = ParseUrl(url);
  std::string scheme = u ? ToLower(u->scheme) : std::string();
  if (scheme == "https" || (scheme == "http" && IsLoopbackHost(u->host))) return {};
  return Fail(Errorf("UPDATE_RELEASE_BASE_URL {} must be https:// (plain http:// only to this machine)",
                     RedactUrl(url)));
}

// Guards g_reexec_path, which the update thread writes through RequestRestartAfterUpdate and the
// shutdown path reads through PendingReexecPath.
std::mutex g_restart_mu;
std::string g_reexec_path;

}  // namespace

SelfUpdater::SelfUpdater(SelfUpdateOptions options) : options_(std::move(options)) {}

SelfUpdateOptions SelfUpdater::Effective() const {
  SelfUpdateOptions o = options_;
  if (o.release_base_url.empty()) o.release_base_url = TrimRight(settings::UpdateReleaseBaseUrl(), "/");
  if (o.public_key_file.empty()) o.public_key_file = settings::UpdatePublicKeyFile();
  return o;
}

// refusal starts as kNotConfigured so every configuration failure reports it; only a lost
// compare-exchange gives kBusy. Configuration is checked before the slot is claimed, so a refused
// request never holds it.
Result<void> SelfUpdater::Begin(UpdateRefusal& refusal) {
  refusal = UpdateRefusal::kNotConfigured;
  SelfUpdateOptions o = Effective();
  if (o.release_base_url.empty()) return Fail("self-update is not configured: UPDATE_RELEASE_BASE_URL is not set");
  if (o.public_key_file.empty()) return Fail("self-update is not configured: UPDATE_PUBLIC_KEY_FILE is not set");
  if (auto ok = CheckReleaseAddress(o.release_base_url); !ok) return Fail(Wrap("self-update is not configured", ok.error()));
  auto key = ReadKeyFile(o.public_key_file);
  if (!key) return Fail(Wrap("self-update is not configured", key.error()));
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) {
    refusal = UpdateRefusal::kBusy;
    return Fail("a gateway update is already running");
  }
  refusal = UpdateRefusal::kNone;
  return {};
}

// Effective is computed again here, so the settings may differ from those Begin checked; Perform
// therefore checks the address and reads the key again. running_ is cleared whatever Perform
// returns.
Result<void> SelfUpdater::Run(const std::string& transaction_id, bool allow_downgrade) {
  auto result = Perform(Effective(), transaction_id, allow_downgrade);
  running_.store(false);
  return result;
}

Result<void> SelfUpdater::Perform(const SelfUpdateOptions& o, const std::string& tx, bool allow_downgrade) {
  if (auto ok = CheckReleaseAddress(o.release_base_url); !ok) return Fail(ok.error());
  std::string exe = o.executable_path;
  if (exe.empty()) {
    std::error_code ec;
    // Reads the Linux /proc link to the running executable when no path was configured.
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(Errorf("failed to get executable path: {}", ec.message()));
    exe = link.string();
  }
  std::error_code ec;
  // Resolving links puts ".new", ".old" and the marker beside the real file, and makes the rename
  // replace that file rather than a link to it.
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return Fail(Errorf("failed to evaluate symlinks: {}", ec.message()));
  exe = resolved.string();

  auto key = ReadKeyFile(o.public_key_file);
  if (!key) return Fail(key.error());

  const std::string name = ReleaseFileName();
  const std::string url = o.release_base_url + "/" + name;
  Logf("[UPDATE] Downloading latest binary from: {} (TX: {})", RedactUrl(url), tx);

  // Certificates are checked (the default of the client); a stalled transfer is cut off.
  HttpClientOptions http_options;
  http_options.connect_timeout = o.connect_timeout;
  http_options.low_speed_time = o.low_speed_window;
  HttpClient http(http_options);

  // The manifest and its signature are each capped at 64 KiB.
  auto manifest = Fetch(http, url + ".manifest", 64 * 1024);
  if (!manifest) return Fail(manifest.error());
  auto signature_text = Fetch(http, url + ".manifest.sig", 64 * 1024);
  if (!signature_text) return Fail(signature_text.error());
  // Trim drops surrounding whitespace such as a trailing newline in the signature file before
  // Base64 decoding.
  auto signature = Base64Decode(Trim(*signature_text));
  if (!signature) return Fail("release signature is not Base64");
  // The signature is checked over the exact manifest bytes before any JSON is parsed, so nothing
  // unsigned is read.
  if (auto ok = VerifyEd25519(*key, *manifest, *signature); !ok) return Fail(Wrap("release rejected", ok.error()));

  auto fields = ParseJson(*manifest);
  if (!fields || !fields->is_object()) return Fail("release rejected: manifest is not a JSON object");
  // A missing or non-string field gives an empty string, so a missing "file" fails the name check
  // and a missing "version" fails the version parse.
  auto text = [&](const char* k) {
    auto it = fields->find(k);
    return it != fields->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A correctly signed manifest for another platform is refused here.
  if (text("file") != name)
    return Fail(Errorf("release rejected: manifest names {}, this gateway needs {}", Quote(text("file")), Quote(name)));
  const std::string want_sha = ToLower(text("sha256"));
  if (want_sha.size() != 64) return Fail("release rejected: manifest has no SHA-256");
  const std::string version = text("version");
  const std::string running = o.current_version.empty() ? RunningVersion() : o.current_version;
  auto order = CompareVersions(version, running);
  if (!order) return Fail(Errorf("release rejected: version {} is not a semantic version", Quote(version)));
  // Equal versions also land here: running "1.4.0" with manifest "1.4.0" gives 0, and "1.4.0-rc.1"
  // gives -1, so both need allow_downgrade.
  if (*order <= 0) {
    if (!allow_downgrade)
      return Fail(Errorf("release rejected: version {} is not newer than the running {} (allowDowngrade installs it "
                         "anyway)",
                         version, running));
    Logf("[UPDATE] Installing version {} over the running {}: allowDowngrade was given (TX: {})", version, running,
         tx);
  }

  // The executable is downloaded only after the manifest is accepted, capped by max_bytes.
  auto binary = Fetch(http, url, o.max_bytes);
  if (!binary) return Fail(binary.error());
  if (Sha256Hex(*binary) != want_sha) return Fail("release rejected: the file does not match its manifest's SHA-256");
  Logf("[UPDATE] Release {} verified (version {}, TX: {})", name, text("version"), tx);

  // Both names sit in the executable's own directory, so the rename below stays within one file
  // system, where POSIX rename replaces the target in one step.
  const std::string next = exe + ".new";
  const std::string backup = exe + ".old";
  if (auto ok = WriteNewFile(next, *binary); !ok) return Fail(ok.error());

  // The running file stays where it is: the backup is a second name for it, and one rename
  // puts the new file in its place, so there is an executable at every instant.
  std::remove(backup.c_str());
  // If the hard link fails, ".new" is removed and the running file is untouched.
  if (::link(exe.c_str(), backup.c_str()) != 0) {
    int err = errno;
    std::remove(next.c_str());
    return Fail(Errorf("failed to backup current binary: link {} {}: {}", exe, backup, OsError(err)));
  }
  // Written before the swap, so no new release ever runs without it.
  OrderedJson marker = OrderedJson::object();
  marker["version"] = version;
  marker["previousVersion"] = running;
  marker["transactionId"] = tx;
  // WriteNewFile makes the marker owner-only and synced. On failure ".new" is removed, while
  // ".old" stays as a second name of the running file.
  if (auto ok = WriteNewFile(UpdateMarkerPath(exe), DumpJson(marker)); !ok) {
    std::remove(next.c_str());
    return Fail(Wrap("failed to write the update marker", ok.error()));
  }
  // On failure ".new" and the marker are removed, so the next start finds no pending update.
  if (std::rename(next.c_str(), exe.c_str()) != 0) {
    int err = errno;
    std::remove(next.c_str());
    std::remove(UpdateMarkerPath(exe).c_str());
    return Fail(Errorf("failed to replace binary: rename {} {}: {}", next, exe, OsError(err)));
  }
  SyncDirectory(resolved.parent_path().string());
  Logf("[UPDATE] Binary successfully replaced. Restarting service... (TX: {})", tx);
  // This only records how to restart; Perform returns success and the restart happens later in the
  // shutdown path.
  RequestRestartAfterUpdate(exe);
  return {};
}

// True when the settings carry a non-empty invocation id.
bool RunningUnderSystemd() { return !settings::InvocationId().empty(); }

void RequestRestartAfterUpdate(const std::string& executable_path) {
  std::lock_guard lock(g_restart_mu);
  // Under systemd the stored path is empty, so the shutdown path does not exec.
  g_reexec_path = RunningUnderSystemd() ? std::string() : executable_path;
}

std::string PendingReexecPath() {
  std::lock_guard lock(g_restart_mu);
  return g_reexec_path;
}

Result<void> AcquireInstanceLock(const std::string& dir) {
  std::string path = (fs::path(dir) / ".norvane-gateway.lock").string();
  // O_NOFOLLOW refuses a symlink at the lock path. The lock is tied to this descriptor, so the
  // kernel releases it when the process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, OsError(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // EWOULDBLOCK from the non-blocking flock means another process holds the lock; every other
    // error is reported with its path.
    if (err == EWOULDBLOCK) return Fail(Errorf("another gateway is already running in {}", dir));
    return Fail(Errorf("lock {}: {}", path, OsError(err)));
  }
  return {};  // the descriptor stays open for the life of the process
}

}  // namespace norvane
