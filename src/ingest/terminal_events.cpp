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

web::WebResponse ShenxingHandler::AccessEvent(const web::WebRequest& request) const {
  auto event = DecodeShenxingAccessEvent(request.body, request.Param("id"));
  if (!event) return DecodeFailure(event.error());
  if (push_->PushDataToDestination(std::move(*event), "face-recognition") != kProcessingComplete)
    return web::WebResponse::Message(503, "Event queue is full, try again later");
  return web::WebResponse::Message(200, kReceived);
}

web::WebResponse UfaceXHandler::AccessEvent(const web::WebRequest& request) const {
  auto event = DecodeUfaceXAccessEvent(request.body, request.Param("id"));
  if (!event) return DecodeFailure(event.error());
  if (push_->PushDataToDestination(std::move(*event), "face-recognition") != kProcessingComplete)
    return web::WebResponse::Message(503, "Event queue is full, try again later");
  // The terminals resend a push until the answer carries result 1 and success true.
  OrderedJson j = OrderedJson::object();
  j["message"] = kReceived;
  j["result"] = 1;
  j["success"] = true;
  return web::WebResponse::Json(200, j);
}

}  // namespace norvane
