#pragma once
// GET /api/health and /health: whether the gateway can do its job (broker link, core API,
// object storage settings, configured devices). Always answered 200; problems become
// component statuses. The core probe may take seconds, so this runs on the management lane.

#include <memory>

#include "cloud/mqtt_client.h"
#include "core/json.h"
#include "core/time.h"
#include "web/http_types.h"

namespace norvane::web {

class HealthHandler {
 public:
  // `core_timeout` is the whole-request time-out of each of the two core probes.
  explicit HealthHandler(MqttLinkPtr link, Duration core_timeout = 3s);
  ~HealthHandler();
  WebResponse CheckHealth(const WebRequest& request) const;
  OrderedJson Report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::web
