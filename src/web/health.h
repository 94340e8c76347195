#pragma once
// GET /api/health and /health: whether the gateway can do its job (broker link, core API,
// object storage settings, configured devices). Always answered 200; problems become
// component statuses. The core probe may take seconds: it runs on a thread of its own, one
// at a time; its result is reused for `max_age`, and a request waits for a new one at most
// `wait_bound`, then answers from the last one.

#include <memory>

#include "cloud/mqtt_client.h"
#include "core/json.h"
#include "core/time.h"
#include "web/http_types.h"

namespace norvane::web {

class HealthHandler {
 public:
  // `core_timeout` is the whole-request time-out of each of the two core probes.
  explicit HealthHandler(MqttLinkPtr link, Duration core_timeout = 3s, Duration max_age = 5s,
                         Duration wait_bound = 1500ms);
  ~HealthHandler();
  WebResponse CheckHealth(const WebRequest& request) const;
  OrderedJson Report() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvane::web
