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

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"

namespace norvane {

namespace fs = std::filesystem;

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return Fail(Errorf("failed to create temp file: open {}: {}", path, OsError(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(Errorf("failed to write temp binary: write {}: {}", path, OsError(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errorf("failed to write temp binary: sync {}: {}", path, OsError(err)));
  }
  ::close(fd);
  return {};
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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

Result<void> SelfUpdater::Begin(UpdateRefusal& refusal) {
  refusal = UpdateRefusal::kNotConfigured;
  SelfUpdateOptions o = Effective();
  if (o.release_base_url.empty()) return Fail("self-update is not configured: UPDATE_RELEASE_BASE_URL is not set");
  if (o.public_key_file.empty()) return Fail("self-update is not configured: UPDATE_PUBLIC_KEY_FILE is not set");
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

Result<void> SelfUpdater::Run(const std::string& transaction_id) {
  auto result = Perform(Effective(), transaction_id);
  running_.store(false);
  return result;
}

Result<void> SelfUpdater::Perform(const SelfUpdateOptions& o, const std::string& tx) {
  std::string exe = o.executable_path;
  if (exe.empty()) {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail(Errorf("failed to get executable path: {}", ec.message()));
    exe = link.string();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return Fail(Errorf("failed to evaluate symlinks: {}", ec.message()));
  exe = resolved.string();

  auto key = ReadKeyFile(o.public_key_file);
  if (!key) return Fail(key.error());

  const std::string name = ReleaseFileName();
  const std::string url = o.release_base_url + "/" + name;
  Logf("[UPDATE] Downloading latest binary from: {} (TX: {})", url, tx);

  // Certificates are checked (the default of the client); a stalled transfer is cut off.
  HttpClientOptions http_options;
  http_options.connect_timeout = o.connect_timeout;
  http_options.low_speed_time = o.low_speed_window;
  HttpClient http(http_options);

  auto manifest = Fetch(http, url + ".manifest", 64 * 1024);
  if (!manifest) return Fail(manifest.error());
  auto signature_text = Fetch(http, url + ".manifest.sig", 64 * 1024);
  if (!signature_text) return Fail(signature_text.error());
  auto signature = Base64Decode(Trim(*signature_text));
  if (!signature) return Fail("release signature is not Base64");
  if (auto ok = VerifyEd25519(*key, *manifest, *signature); !ok) return Fail(Wrap("release rejected", ok.error()));

  auto fields = ParseJson(*manifest);
  if (!fields || !fields->is_object()) return Fail("release rejected: manifest is not a JSON object");
  auto text = [&](const char* k) {
    auto it = fields->find(k);
    return it != fields->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("file") != name)
    return Fail(Errorf("release rejected: manifest names {}, this gateway needs {}", Quote(text("file")), Quote(name)));
  const std::string want_sha = ToLower(text("sha256"));
  if (want_sha.size() != 64) return Fail("release rejected: manifest has no SHA-256");

  auto binary = Fetch(http, url, o.max_bytes);
  if (!binary) return Fail(binary.error());
  if (Sha256Hex(*binary) != want_sha) return Fail("release rejected: the file does not match its manifest's SHA-256");
  Logf("[UPDATE] Release {} verified (version {}, TX: {})", name, text("version"), tx);

  const std::string next = exe + ".new";
  const std::string backup = exe + ".old";
  if (auto ok = WriteNewFile(next, *binary); !ok) return Fail(ok.error());

  std::remove(backup.c_str());
  if (std::rename(exe.c_str(), backup.c_str()) != 0) {
    int err = errno;
    std::remove(next.c_str());
    return Fail(Errorf("failed to backup current binary: rename {} {}: {}", exe, backup, OsError(err)));
  }
  if (std::rename(next.c_str(), exe.c_str()) != 0) {
    int err = errno;
    std::rename(backup.c_str(), exe.c_str());
    return Fail(Errorf("failed to replace binary: rename {} {}: {}", next, exe, OsError(err)));
  }
  SyncDirectory(resolved.parent_path().string());
  Logf("[UPDATE] Binary successfully replaced. Restarting service... (TX: {})", tx);
  RequestRestartAfterUpdate(exe);
  return {};
}

bool RunningUnderSystemd() { return !settings::InvocationId().empty(); }

void RequestRestartAfterUpdate(const std::string& executable_path) {
  std::lock_guard lock(g_restart_mu);
  g_reexec_path = RunningUnderSystemd() ? std::string() : executable_path;
}

std::string PendingReexecPath() {
  std::lock_guard lock(g_restart_mu);
  return g_reexec_path;
}

Result<void> AcquireInstanceLock(const std::string& dir) {
  std::string path = (fs::path(dir) / ".norvane-gateway.lock").string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, OsError(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Fail(Errorf("another gateway is already running in {}", dir));
    return Fail(Errorf("lock {}: {}", path, OsError(err)));
  }
  return {};  // the descriptor stays open for the life of the process
}

}  // namespace norvane
