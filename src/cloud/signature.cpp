/*
 * Builds the credentials for the core's public API: a Unix timestamp in whole seconds, an
 * HMAC-SHA256 over the tenant and that timestamp, and the request headers that carry both.
 */
#include "cloud/signature.h"

#include <chrono>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/settings.h"

namespace norvane {

std::string CurrentTimestampString() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string GeneratePublicAPISignature(std::string_view tenant_id, std::string_view timestamp,
                                       std::string_view key) {
  // An empty key falls back to settings::CoreApiSecretKey(), so callers that pass no key sign with
  // the configured shared secret.
  std::string k = key.empty() ? settings::CoreApiSecretKey() : std::string(key);
  return HexEncode(HmacSha256(k, fmt::format("tenantId:{};{};", tenant_id, timestamp)));
}

void SetPublicAPIAuthHeaders(Headers& headers, std::string_view tenant_id, std::string_view item_id,
                             std::string_view key) {
  // The timestamp is read once and used both in X-Timestamp and in the signed text, so the header
  // always matches what was signed.
  std::string timestamp = CurrentTimestampString();
  headers.emplace_back("X-Tenant-Id", std::string(tenant_id));
  if (!item_id.empty()) headers.emplace_back("X-Item-Id", std::string(item_id));
  headers.emplace_back("X-Timestamp", timestamp);
  headers.emplace_back("X-Signature", GeneratePublicAPISignature(tenant_id, timestamp, key));
}

}  // namespace norvane
