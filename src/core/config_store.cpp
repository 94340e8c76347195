/*
 * Keeps the configuration in config.json with a backup copy, recovering on every read.
 * GetAppConfig reads the main file, falls back to the backup (and rewrites the main file from it),
 * and otherwise writes and returns defaults. SaveAppConfig writes the main file and then the
 * backup under StoreMutex. UpdateAppConfig holds UpdateMutex over a whole read, change and save.
 * CachedConfigReader returns the same parsed copy while a stat-based key of the file stays the
 * same.
 */
#include "core/config_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/file.h"
#include "core/log.h"
#include "core/settings.h"

namespace norvane {
namespace {

// Relative paths resolve against the working directory, which is why FileKey includes the working
// directory.
constexpr const char* kConfigFile = "config.json";
constexpr const char* kBackupFile = "config.json.bak";
constexpr mode_t kFileMode = 0600;

// Reads also take this lock because recovery can write config.json.
std::mutex& StoreMutex() {
  static std::mutex m;
  return m;
}

// Serialises whole read-modify-save sequences; taken before the store's own lock.
std::mutex& UpdateMutex() {
  static std::mutex m;
  return m;
}

Result<AppConfig> Parse(const std::string& text) {
  auto cfg = Unmarshal<AppConfig>(text);
  if (!cfg) return cfg;
  // Absent or null lists decode as empty vectors already.
  return cfg;
}

// The main file is abandoned on a read error, when it is empty or when it fails to parse. A parsed
// backup is written back to the main file and the result of that write is ignored. The defaults
// are written to the main file only, and they are returned even if that write fails, so this never
// yields an error.
AppConfig GetAppConfigLocked() {
  auto data = ReadWholeFile(kConfigFile);
  if (!data) {
    Logf("[CONFIG-RECOVERY] Warning: Unable to read config.json: {}. Attempting recovery...", data.error());
  } else if (data->empty()) {
    LogLine("[CONFIG-RECOVERY] Warning: config.json is empty (0 bytes). Attempting recovery...");
  } else if (auto cfg = Parse(*data)) {
    return *cfg;
  } else {
    Logf("[CONFIG-RECOVERY] Warning: config.json is corrupted (len: {} bytes). Attempting recovery...", data->size());
  }

  // An empty backup counts as missing.
  if (auto backup = ReadWholeFile(kBackupFile); backup && !backup->empty()) {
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

// If the main file fails, the function returns before the backup is touched. A failed backup write
// is ignored, so the backup can lag one save behind.
Result<void> SaveLocked(const AppConfig& config) {
  if (auto w = configstore::WriteConfigFileAtomic(kConfigFile, config); !w) return w;
  (void)configstore::WriteConfigFileAtomic(kBackupFile, config);
  return {};
}

}  // namespace

namespace configstore {

AppConfig DefaultAppConfig() {
  AppConfig cfg;
  cfg.GatewayName = settings::GatewayName();
  if (cfg.GatewayName.empty()) cfg.GatewayName = "Norvane Gateway";
  cfg.GatewayID = settings::GatewayId();
  cfg.TenantID = settings::TenantId();
  return cfg;
}

std::string Serialize(const AppConfig& config) { return MarshalIndent(config, 2); }

// A serialisation exception becomes an error, and each failing write step gets its own message.
Result<void> WriteConfigFileAtomic(const std::string& path, const AppConfig& config) {
  std::string text;
  try {
    text = Serialize(config);
  } catch (const std::exception& e) {
    return Fail(Wrap("error marshalling config", Error(e.what())));
  }
  auto written = WriteFileAtomic(path, text, kFileMode);
  if (written) return {};
  const Error& cause = written.error().error;
  switch (written.error().step) {
    case FileWriteStep::kOpen:
      return Fail(Wrap(fmt::format("error creating temp file for {}", path), cause));
    case FileWriteStep::kWrite:
      return Fail(Wrap("error writing temp file", cause));
    case FileWriteStep::kSync:
      return Fail(Wrap("error syncing temp file", cause));
    case FileWriteStep::kClose:
      return Fail(Wrap("error closing temp file", cause));
    case FileWriteStep::kRename:
      break;
  }
  // Reached for kRename.
  return Fail(Wrap(fmt::format("error replacing file {}", path), cause));
}

}  // namespace configstore


Result<AppConfig> GetAppConfig() {
  std::lock_guard lock(StoreMutex());
  return GetAppConfigLocked();
}

// The null check runs before the lock is taken.
Result<void> SaveAppConfig(const AppConfig* config) {
  if (config == nullptr) return Fail("cannot save nil config");
  std::lock_guard lock(StoreMutex());
  return SaveLocked(*config);
}

// StoreMutex is released between the read and the save; only UpdateMutex spans the whole sequence.
Result<AppConfig> UpdateAppConfig(const std::function<Result<void>(AppConfig&)>& change) {
  std::lock_guard update(UpdateMutex());
  auto cfg = GetAppConfig();
  if (!cfg) return cfg;
  // If change fails, nothing is saved and its error is returned.
  if (auto r = change(*cfg); !r) return Fail(r.error());
  if (auto r = SaveAppConfig(*cfg); !r) return Fail(r.error());
  return cfg;
}

Result<std::shared_ptr<const AppConfig>> CachedConfigReader::Read() {
  // One read at a time: tasks starting together wait for one parse instead of each
  // parsing (and holding) a copy of their own.
  std::lock_guard lock(mu_);
  std::optional<std::string> key = FileKey();  // before the read: a racing save only causes a re-read
  if (key && cached_ && key == key_) return cached_;
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(cfg.error());
  auto shared = std::make_shared<const AppConfig>(std::move(*cfg));
  key_ = key;
  // With no key (for example, config.json missing before GetAppConfig wrote defaults), the fresh
  // copy is returned but not cached. The next Read stats the new file and caches it.
  cached_ = key ? shared : nullptr;
  return shared;
}

// The key joins working directory, device, inode, size and modification and change times in
// nanoseconds. A working directory longer than the buffer makes getcwd fail, and then nothing is
// cached.
std::optional<std::string> CachedConfigReader::FileKey() {
  struct stat st {};
  if (::stat(kConfigFile, &st) != 0) return std::nullopt;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
  return fmt::format("{}|{}|{}|{}|{}.{}|{}.{}", cwd, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

}  // namespace norvane
