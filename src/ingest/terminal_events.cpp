/*
 * Connects the Shenxing and UfaceX endpoints to their decoders. Queue answers 400 with the
 * decoder's message when decoding failed. Otherwise it hands the event to AnswerWhenQueued under
 * the face-recognition kind, with the protocol's own success answer built by `ok`.
 */
#include "ingest/terminal_events.h"

#include "core/log.h"
#include "ingest/queued_answer.h"

namespace norvane {

namespace {

constexpr std::string_view kReceived = "Successfully receive face recognition event";

web::WebResponse DecodeFailure(const Error& error) {
  // The same text is written to the log and returned as the 400 body.
  std::string text = "Failed to read request body: " + error.message();
  LogLine(text);
  return web::WebResponse::Message(400, text);
}

}  // namespace

web::WebResponse TerminalPushHandler::Queue(Result<AccessEventSchema> event,
                                           std::function<web::WebResponse()> ok) const {
  if (!event) return DecodeFailure(event.error());
  return AnswerWhenQueued(*push_, std::move(*event), "face-recognition", std::move(ok));
}

web::WebResponse ShenxingHandler::AccessEvent(const web::WebRequest& request) const {
  // The decoded event carries the route's :id as its device id.
  return Queue(DecodeShenxingAccessEvent(request.body, request.Param("id")),
               [] { return web::WebResponse::Message(200, kReceived); });
}

web::WebResponse UfaceXHandler::AccessEvent(const web::WebRequest& request) const {
  return Queue(DecodeUfaceXAccessEvent(request.body, request.Param("id")), [] {
    // The terminals resend a push until the answer carries result 1 and success true.
    OrderedJson j = OrderedJson::object();
    j["message"] = kReceived;
    j["result"] = 1;
    j["success"] = true;
    return web::WebResponse::Json(200, j);
  });
}

}  // namespace norvane
