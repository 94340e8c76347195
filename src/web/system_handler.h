#pragma once
// POST /api/system/update: answers at once, then updates the gateway in the background.

#include <memory>

#include "services/self_update.h"
#include "web/http_types.h"

namespace norvane::web {

class SystemHandler {
 public:
  explicit SystemHandler(std::shared_ptr<SelfUpdater> updater = std::make_shared<SelfUpdater>())
      : updater_(std::move(updater)) {}
  WebResponse UpdateGateway(const WebRequest& request) const;

 private:
  std::shared_ptr<SelfUpdater> updater_;
};

}  // namespace norvane::web
