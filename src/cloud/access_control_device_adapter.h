#pragma once
// Device and server lists of this gateway from the core, and device status reports to it.
// Implemented in core_api.cpp.

#include <memory>
#include <stop_token>
#include <vector>

#include "cloud/core_target.h"
#include "cloud/mqtt_client.h"
#include "core/http_client.h"
#include "core/records.h"

namespace norvane {

class AccessControlDeviceAdapter : protected CoreApiConnection {
 public:
  // `http` defaults to a client with a 15 s time-out.
  explicit AccessControlDeviceAdapter(MqttLinkPtr link, std::shared_ptr<HttpClient> http = nullptr,
                                      CoreApiTarget target = {});
  virtual ~AccessControlDeviceAdapter() = default;

  virtual Result<std::vector<AccessControlDevice>> FetchDevicesHTTP(std::stop_token ctx = {});
  // A 404 answer yields an empty list; other non-2xx answers are errors, like a failed call.
  virtual Result<std::vector<AccessControlServer>> FetchServersHTTP(std::stop_token ctx = {});
  // Publishes on "core/gateway/device-status/<gatewayId>".
  virtual Result<void> PublishDeviceStatus(const std::vector<DeviceStatusResult>& devices);
};

}  // namespace norvane
