#pragma once
// The gateway's configuration file, config.json, with its backup config.json.bak in the
// working directory. Every read parses the file afresh; every save replaces both files
// atomically. Files are created readable and writable by the owner only (they hold
// device credentials).

#include <functional>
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

namespace configstore {
// Internal steps, exposed for tests.
AppConfig DefaultAppConfig();
Result<void> WriteConfigFileAtomic(const std::string& path, const AppConfig& config);
std::string Serialize(const AppConfig& config);
}  // namespace configstore

}  // namespace norvane
