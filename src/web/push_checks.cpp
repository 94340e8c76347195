/*
 * Answers the push-checks request with the watchdog's last check per id under "data". With no
 * watchdog, "data" is an empty object and the message says the watchdog is off.
 */
#include "web/push_checks.h"

namespace norvane::web {

WebResponse GetPushChecks(const PushWatchdog* watchdog) {
  OrderedJson data = OrderedJson::object();
  if (watchdog)
    for (const auto& [id, check] : watchdog->LastChecks()) data[id] = ToJson(check);
  OrderedJson j = OrderedJson::object();
  j["error"] = false;
  j["message"] = watchdog ? "Push registration checks" : "Push watchdog is off";
  j["data"] = std::move(data);
  return WebResponse::Json(200, j);
}

}  // namespace norvane::web
