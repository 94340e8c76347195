#pragma once
// Where the core's HTTP API is and which key signs requests to it. Empty fields are read
// from the settings at each call (CORE_API_BASE_URL, CORE_API_SECRET_KEY), so a changed
// environment takes effect without a restart; tests and tools fill them to point at a fake core.
//
// Implemented in core_api.cpp, together with every adapter of the core's API
// (access_control_device_adapter.h, access_control_server_adapter.h,
// integration_gateway_adapter.h, integration_response_adapter.h, person_adapter.h,
// transaction_response_adapter.h).

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cloud/mqtt_client.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/records.h"
#include "core/time.h"

namespace norvane {

struct CoreApiTarget {
  std::string base_url;    // trailing '/' removed when used
  std::string secret_key;

  std::string BaseUrl() const;
  std::string Key() const;
};

// What every adapter of the core's API works through: the broker link, an HTTP client (a
// new one with `timeout` when none is given) and the target.
class CoreApiConnection {
 protected:
  CoreApiConnection(MqttLinkPtr link, std::shared_ptr<HttpClient> http, Duration timeout, CoreApiTarget target);

  MqttLinkPtr link_;
  std::shared_ptr<HttpClient> http_;
  CoreApiTarget target_;
};

namespace coreapi {
// A cancelled context fails a call before it sends anything.
Result<void> CheckContext(const std::stop_token& ctx);
// Reads config.json, wrapping a failure as "failed to get app config: ...".
Result<AppConfig> LoadConfig();
inline bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// One call signed for the public API: X-Tenant-Id, X-Item-Id (the gateway, when known),
// X-Timestamp and X-Signature, then Content-Type: application/json when there is a body,
// else Accept: application/json. Each caller words its own errors.
struct SignedCall {
  std::string method = "GET";
  std::string url;
  std::string tenant_id, item_id, key;
  std::optional<std::string> body;
};
Result<HttpResponse> SendSigned(const HttpClient& http, const SignedCall& call);
}  // namespace coreapi

}  // namespace norvane
