#pragma once
// Where the core's HTTP API is and which key signs requests to it. Empty fields are read
// from the settings at each call (CORE_API_BASE_URL, CORE_API_SECRET_KEY), so a changed
// environment takes effect without a restart; tests and tools fill them to point at a fake core.

#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/records.h"

namespace norvane {

struct CoreApiTarget {
  std::string base_url;    // trailing '/' removed when used
  std::string secret_key;

  std::string BaseUrl() const;
  std::string Key() const;
};

namespace coreapi {
// A cancelled context fails a call before it sends anything.
Result<void> CheckContext(const std::stop_token& ctx);
// Reads config.json, wrapping a failure as "failed to get app config: ...".
Result<AppConfig> LoadConfig();
inline bool IsSuccess(long status) { return status >= 200 && status <= 299; }
}  // namespace coreapi

}  // namespace norvane
