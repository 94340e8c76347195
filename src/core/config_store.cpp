#include "core/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/settings.h"

namespace norvane {
namespace {

constexpr const char* kConfigFile = "config.json";
constexpr const char* kBackupFile = "config.json.bak";
constexpr mode_t kFileMode = 0600;

std::mutex& StoreMutex() {
  static std::mutex m;
  return m;
}

// Serialises whole read-modify-save sequences; taken before the store's own lock.
std::mutex& UpdateMutex() {
  static std::mutex m;
  return m;
}

// "open config.json: no such file or directory": error texts are lower-case throughout.
std::string OsError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

// POSIX reads, so that a directory or an I/O error is a read failure and not an empty file.
Result<std::string> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(OsError("read", path, err));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<AppConfig> Parse(const std::string& text) {
  auto cfg = Unmarshal<AppConfig>(text);
  if (!cfg) return cfg;
  // Absent or null lists decode as empty vectors already.
  return cfg;
}

AppConfig GetAppConfigLocked() {
  auto data = ReadWhole(kConfigFile);
  if (!data) {
    Logf("[CONFIG-RECOVERY] Warning: Unable to read config.json: {}. Attempting recovery...", data.error());
  } else if (data->empty()) {
    LogLine("[CONFIG-RECOVERY] Warning: config.json is empty (0 bytes). Attempting recovery...");
  } else if (auto cfg = Parse(*data)) {
    return *cfg;
  } else {
    Logf("[CONFIG-RECOVERY] Warning: config.json is corrupted (len: {} bytes). Attempting recovery...", data->size());
  }

  if (auto backup = ReadWhole(kBackupFile); backup && !backup->empty()) {
    if (auto cfg = Parse(*backup)) {
      LogLine("[CONFIG-RECOVERY] Successfully restored configuration from config.json.bak");
      (void)configstore::WriteConfigFileAtomic(kConfigFile, *cfg);
      return *cfg;
    }
  }

  AppConfig def = configstore::DefaultAppConfig();
  LogLine("[CONFIG-RECOVERY] Initializing fresh default config.json from environment/defaults");
  if (auto w = configstore::WriteConfigFileAtomic(kConfigFile, def); !w)
    Logf("[CONFIG-RECOVERY] Warning: Failed to persist default config.json: {}", w.error());
  return def;
}

Result<void> SaveLocked(const AppConfig& config) {
  if (auto w = configstore::WriteConfigFileAtomic(kConfigFile, config); !w) return w;
  (void)configstore::WriteConfigFileAtomic(kBackupFile, config);
  return {};
}

}  // namespace

namespace configstore {

AppConfig DefaultAppConfig() {
  AppConfig cfg;
  cfg.GatewayName = settings::Get("GATEWAY_NAME");
  if (cfg.GatewayName.empty()) cfg.GatewayName = "Norvane Gateway";
  cfg.GatewayID = settings::Get("GATEWAY_ID");
  cfg.TenantID = settings::Get("TENANT_ID");
  return cfg;
}

std::string Serialize(const AppConfig& config) { return MarshalIndent(config, 2); }

Result<void> WriteConfigFileAtomic(const std::string& path, const AppConfig& config) {
  std::string text;
  try {
    text = Serialize(config);
  } catch (const std::exception& e) {
    return Fail(Wrap("error marshalling config", Error(e.what())));
  }
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Wrap(fmt::format("error creating temp file for {}", path), Error(OsError("open", tmp, errno))));
  ::fchmod(fd, kFileMode);  // a stale temporary file may carry wider permissions
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Wrap("error writing temp file", Error(OsError("write", tmp, err))));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap("error syncing temp file", Error(OsError("sync", tmp, err))));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap("error closing temp file", Error(OsError("close", tmp, err))));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(fmt::format("error replacing file {}", path),
                     Error(fmt::format("rename {} {}: {}", tmp, path, std::strerror(err)))));
  }
  return {};
}

}  // namespace configstore

Result<AppConfig> GetAppConfig() {
  std::lock_guard lock(StoreMutex());
  return GetAppConfigLocked();
}

Result<void> SaveAppConfig(const AppConfig* config) {
  if (config == nullptr) return Fail("cannot save nil config");
  std::lock_guard lock(StoreMutex());
  return SaveLocked(*config);
}

Result<AppConfig> UpdateAppConfig(const std::function<Result<void>(AppConfig&)>& change) {
  std::lock_guard update(UpdateMutex());
  auto cfg = GetAppConfig();
  if (!cfg) return cfg;
  if (auto r = change(*cfg); !r) return Fail(r.error());
  if (auto r = SaveAppConfig(*cfg); !r) return Fail(r.error());
  return cfg;
}

}  // namespace norvane
