#pragma once
// Person-sync results to the core: over MQTT when a client exists, else posted over HTTP.
// Implemented in core_api.cpp.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/core_target.h"
#include "cloud/mqtt_client.h"
#include "core/http_client.h"
#include "core/records.h"

namespace norvane {

class IntegrationResponseAdapter : protected CoreApiConnection {
 public:
  // `http` defaults to a client with a 10 s time-out.
  explicit IntegrationResponseAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http = nullptr,
                                      CoreApiTarget target = {});
  virtual ~IntegrationResponseAdapter() = default;

  // An empty list sends nothing. Without an MQTT client the outcome of the HTTP post is
  // returned; with one the publication is queued and success returned.
  virtual Result<void> PublishProcessResult(const std::string& transaction_id,
                                            const std::optional<std::string>& session_id,
                                            const std::vector<ProcessResultItem>& results);

  // Posts an envelope to /api/public/process-person-sync-result (signed).
  Result<void> sendProcessResultHTTP(const AppConfig& config, const OrderedJson& envelope);
};

}  // namespace norvane
