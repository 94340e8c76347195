#pragma once
// GET /api/device/push-checks: the push watchdog's last check of each device and server,
// {"error": false, "message": ..., "data": {"<id>": {"kind", "at", "outcome", "detail"}}}.

#include "services/push_watchdog.h"
#include "web/http_types.h"

namespace norvane::web {

WebResponse GetPushChecks(const PushWatchdog* watchdog);

}  // namespace norvane::web
