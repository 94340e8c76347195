#include "ingest/terminal_events.h"

#include "core/log.h"

namespace norvane {

namespace {

constexpr std::string_view kReceived = "Successfully receive face recognition event";

web::WebResponse DecodeFailure(const Error& error) {
  std::string text = "Failed to read request body: " + error.message();
  LogLine(text);
  return web::WebResponse::Message(400, text);
}

}  // namespace

std::optional<web::WebResponse> TerminalPushHandler::Queue(Result<AccessEventSchema> event) const {
  if (!event) return DecodeFailure(event.error());
  if (push_->PushDataToDestination(std::move(*event), "face-recognition") != kProcessingComplete)
    return web::WebResponse::Message(503, "Event queue is full, try again later");
  return std::nullopt;
}

web::WebResponse ShenxingHandler::AccessEvent(const web::WebRequest& request) const {
  if (auto refused = Queue(DecodeShenxingAccessEvent(request.body, request.Param("id")))) return std::move(*refused);
  return web::WebResponse::Message(200, kReceived);
}

web::WebResponse UfaceXHandler::AccessEvent(const web::WebRequest& request) const {
  if (auto refused = Queue(DecodeUfaceXAccessEvent(request.body, request.Param("id")))) return std::move(*refused);
  // The terminals resend a push until the answer carries result 1 and success true.
  OrderedJson j = OrderedJson::object();
  j["message"] = kReceived;
  j["result"] = 1;
  j["success"] = true;
  return web::WebResponse::Json(200, j);
}

}  // namespace norvane
