#pragma once
// The gateway's configuration file, config.json, with its backup config.json.bak in the
// working directory. Every read parses the file afresh; every save replaces both files
// atomically. Files are created readable and writable by the owner only (they hold
// device credentials).

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/records.h"

namespace norvane {

// Always yields a configuration: recovers from the backup, else from defaults.
Result<AppConfig> GetAppConfig();
// Writes config.json, then the backup. Errors: "cannot save nil config", or the failing
// step of writing config.json.
Result<void> SaveAppConfig(const AppConfig* config);
inline Result<void> SaveAppConfig(const AppConfig& config) { return SaveAppConfig(&config); }

// Read-modify-save under one lock, so concurrent changes (a pairing and a device sync)
// do not overwrite each other. Only sequences that all go through here are serialised
// against each other; `change` must not call UpdateAppConfig itself (it would deadlock).
// `change` returning an error leaves the file untouched and is returned as is.
Result<AppConfig> UpdateAppConfig(const std::function<Result<void>(AppConfig&)>& change);

// Each device task looks its device up in config.json. With thousands of devices and tasks,
// parsing the file per task would dominate a site-wide sync, so the parsed copy is kept
// while the file is unchanged. Saves replace the file by rename, so any save changes the
// identity checked here (directory, inode, size, times); a failed stat or read always goes
// to the store.
class CachedConfigReader {
 public:
  Result<std::shared_ptr<const AppConfig>> Read();

 private:
  static std::optional<std::string> FileKey();

  std::mutex mu_;
  std::optional<std::string> key_;
  std::shared_ptr<const AppConfig> cached_;
};

namespace configstore {
// Internal steps, exposed for tests.
AppConfig DefaultAppConfig();
Result<void> WriteConfigFileAtomic(const std::string& path, const AppConfig& config);
std::string Serialize(const AppConfig& config);
}  // namespace configstore

}  // namespace norvane
