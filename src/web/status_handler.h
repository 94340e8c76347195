#pragma once
// GET /api/status (the dashboard's JSON) and GET /metrics (the Prometheus text exposition
// format, version 0.0.4) over the status model. Rows follow the configuration: only
// configured devices and servers appear, in configuration order, so the label sets of the
// metrics are bounded by what the installer configured. Both answer from memory; nothing
// is probed while a page or a scraper waits.

#include <memory>
#include <string>

#include "core/config_store.h"
#include "core/json.h"
#include "services/status_model.h"
#include "web/http_types.h"

namespace norvane::web {

// METRICS_ENABLED: on unless "false", "0", "off" or "no".
bool MetricsEnabled();

OrderedJson StatusJson(const StatusSnapshot& snapshot, const AppConfig& config);
std::string RenderMetrics(const StatusSnapshot& snapshot, const AppConfig& config, size_t model_bytes = 0);

class StatusHandler {
 public:
  explicit StatusHandler(std::shared_ptr<StatusModel> model);
  WebResponse GetStatus(const WebRequest& request);
  WebResponse GetMetrics(const WebRequest& request);

 private:
  std::shared_ptr<const AppConfig> Config();
  std::shared_ptr<StatusModel> model_;
  CachedConfigReader config_;
};

}  // namespace norvane::web
