#pragma once
// The tenant's server list from the core (unsigned call).
// Implemented in core_api.cpp.

#include <memory>
#include <stop_token>
#include <vector>

#include "cloud/core_target.h"
#include "cloud/mqtt_client.h"
#include "core/http_client.h"
#include "core/records.h"

namespace norvane {

class AccessControlServerAdapter : protected CoreApiConnection {
 public:
  // `http` defaults to a client with a 15 s time-out.
  explicit AccessControlServerAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http = nullptr,
                                      CoreApiTarget target = {});
  virtual ~AccessControlServerAdapter() = default;

  // Only status 200 counts as success.
  virtual Result<std::vector<AccessControlServer>> FetchServersHTTP(std::stop_token ctx = {});
};

}  // namespace norvane
