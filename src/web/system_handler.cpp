#include "web/system_handler.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "core/crypto.h"
#include "core/log.h"
#include "core/timing.h"

namespace norvane::web {

namespace {
WebResponse Answer(int code, const char* status, std::string_view message, const std::string& tx = {}) {
  OrderedJson j = OrderedJson::object();
  j["code"] = code;
  j["status"] = status;
  j["message"] = message;
  if (!tx.empty()) j["transactionId"] = tx;
  return WebResponse::Json(code, j);
}

// {"allowDowngrade": true} in the body, or allowDowngrade=true in the query.
bool AllowDowngrade(const WebRequest& request) {
  for (const auto& [k, v] : request.QueryPairs())
    if (k == "allowDowngrade" && (v == "true" || v == "1")) return true;
  if (request.body.empty()) return false;
  auto body = ParseJson(request.body);
  if (!body || !body->is_object()) return false;
  const Json* flag = jsonrules::FindKey(*body, "allowDowngrade");
  return flag && flag->is_boolean() && flag->get<bool>();
}
}  // namespace

WebResponse SystemHandler::UpdateGateway(const WebRequest& request) const {
  const std::string tx = "update-" + NewUuidString().substr(0, 8);
  Logf("[UPDATE] Gateway self-update triggered (TX: {})", tx);
  const bool allow_downgrade = AllowDowngrade(request);
  if (allow_downgrade) Logf("[UPDATE] The request allows a downgrade (TX: {})", tx);
  UpdateRefusal refusal = UpdateRefusal::kNone;
  if (auto ok = updater_->Begin(refusal); !ok) {
    Logf("[UPDATE] Update refused (TX: {}): {}", tx, ok.error());
    return Answer(refusal == UpdateRefusal::kBusy ? 409 : 500, "Error", ok.error().message(), tx);
  }
  // One update at a time (Begin holds the slot), so one thread of its own is bounded.
  std::thread([updater = updater_, tx, allow_downgrade] {
    std::this_thread::sleep_for(Timing().self_update_delay);
    if (auto done = updater->Run(tx, allow_downgrade); !done) {
      Logf("[UPDATE] Error during self-update (TX: {}): {}", tx, done.error());
      return;
    }
    std::this_thread::sleep_for(Timing().self_update_exit_delay);
    // The ordinary shutdown path runs; it then execs the new file or leaves it to systemd.
    ::kill(::getpid(), SIGTERM);
  }).detach();
  return Answer(200, "Success", "Gateway update initiated. The service will restart automatically in a few seconds.", tx);
}

}  // namespace norvane::web
