#pragma once
// Request signature of the core's public API: HMAC-SHA256 of "tenantId:<tenant>;<timestamp>;"
// under the shared key, sent with the tenant, item and timestamp headers.

#include <string>
#include <string_view>

#include "core/http_client.h"

namespace norvane {

// Current Unix time in whole seconds, as decimal text.
std::string CurrentTimestampString();

// Lower-case hex HMAC-SHA256. An empty `key` means CORE_API_SECRET_KEY (or its built-in default).
std::string GeneratePublicAPISignature(std::string_view tenant_id, std::string_view timestamp,
                                       std::string_view key = {});

// Adds X-Tenant-Id, X-Item-Id (only when not empty), X-Timestamp and X-Signature.
void SetPublicAPIAuthHeaders(Headers& headers, std::string_view tenant_id, std::string_view item_id,
                             std::string_view key = {});

}  // namespace norvane
