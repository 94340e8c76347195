/*
 * HTTP handlers for camera pushes: Hikvision face and licence plate events sent as multipart
 * forms, and Dahua face reports sent as a JSON body or as a multipart/x-mixed-replace stream. Each
 * handler decodes the body with the vendor's decoder, maps it to an event record and hands it to
 * Forward. Forward leaves the reply to AnswerWhenQueued and supplies only the success message. For
 * a stream marked as cut, the stream handler first trims the parts down to those that arrived
 * whole.
 */
#include "ingest/camera_endpoints.h"

#include <map>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "ingest/dahua_events.h"
#include "ingest/hikvision_events.h"
#include "ingest/multipart.h"
#include "ingest/queued_answer.h"
#include "web/http_server.h"

namespace norvane {

using web::WebRequest;
using web::WebResponse;

namespace {

WebResponse ErrorField(int status, std::string_view text) {
  OrderedJson j = OrderedJson::object();
  j["error"] = text;
  return WebResponse::Json(status, j);
}

// Forwarding refused the event for want of room: tell the device to send it again later.
WebResponse Forward(PushDataService& push, std::any record, std::string_view kind, std::string_view ok_message) {
  // The success message is copied into the lambda because the string_view may not outlive this
  // call.
  return AnswerWhenQueued(push, std::move(record), kind,
                          [ok = std::string(ok_message)] { return WebResponse::Message(200, ok); });
}

// A stream cut at a bound stops inside a part as a rule. Kept: the parts a delimiter
// followed, and the last one only when its Content-Length shows it arrived whole.
std::vector<MultipartPart> CompletePartsOfCutStream(std::string_view body, const std::string& boundary,
                                                    std::vector<MultipartPart> parts) {
  const std::string b = Trim(boundary);
  // The last occurrence of the boundary ends the last part known to be complete; a blank boundary
  // means there are no delimited parts.
  size_t last = b.empty() ? std::string_view::npos : body.rfind(b);
  std::vector<MultipartPart> delimited;
  if (last != std::string_view::npos) {
    // The stream is re-read only up to and including that boundary, which gives the parts that a
    // delimiter followed; a failed re-read leaves none.
    if (auto read = ReadMultipart(body.substr(0, last + b.size()), b); read) delimited = std::move(*read);
  }
  // The trailing part is a candidate only when exactly one more part was read than were delimited,
  // and it is kept only if its Content-Length equals its body size, for example 5120 declared and
  // 5120 received.
  if (parts.size() == delimited.size() + 1) {
    const MultipartPart& tail = parts.back();
    auto length = tail.headers.find("content-length");
    if (length != tail.headers.end()) {
      auto n = ParseInt(length->second);
      if (n && *n >= 0 && static_cast<size_t>(*n) == tail.body.size()) return parts;
    }
    Logf("[DAHUA] Stream was cut inside part {}; that part is dropped", parts.size());
  }
  // In every other case only the delimited parts survive, including when the first full read had
  // failed and parts was empty.
  return delimited;
}

}  // namespace

WebResponse HikVisionHandler::AccessEvent(const WebRequest& request) const {
  auto parts = ReadMultipartRequest(request.Header("Content-Type"), request.body);
  if (!parts) return WebResponse::Message(400, "Not a multipart form");
  auto event = hikvision::FaceEventFromForm(*parts);
  // The device ID comes from the route's id parameter.
  AccessEventSchema record = hikvision::MapFaceEvent(event, request.Param("id"));
  PrintLine(Marshal(record));
  return Forward(*push_, std::move(record), "face-recognition", "Successfully receive face recognition event");
}

WebResponse HikVisionHandler::LicensePlateRecognition(const WebRequest& request) const {
  auto parts = ReadMultipartRequest(request.Header("Content-Type"), request.body);
  if (!parts) return ErrorField(400, parts.error().message());

  LicensePlateRecognitionEventSchema record;
  record.AccessControlDeviceID = request.Param("id");
  record.Result = "success";
  record.RecordTime = Time::Now();

  std::vector<hikvision::PictureInfo> listed;
  std::map<std::string, std::string> files;
  bool have_alert = false;
  for (const auto& part : *parts) {
    if (part.name == "anpr.xml") {
      // The flag is set before decoding, so a second anpr.xml is skipped even when the first fails
      // to decode.
      if (have_alert) continue;  // the first one counts
      have_alert = true;
      auto alert = hikvision::DecodeLicensePlateXml(part.body);
      if (!alert) {
        PrintLine("Error decoding XML: " + alert.error().message());
        continue;
      }
      std::string plate = ToUpper(alert->license_plate);
      // The plate is upper-cased first, so "unknown" in any case also rejects the request before
      // anything is forwarded.
      if (plate.empty() || plate == "UNKNOWN") return WebResponse::Message(400, "unknown license plate");
      record.LicensePlateText = std::move(plate);
      listed = std::move(alert->pictures);
    } else if (part.IsFile()) {
      // Keyed by the file's own name, only to pick pictures; never used as a path.
      files[*part.filename] = part.body;
    }
  }
  // The scene and plate images are chosen from the uploaded files using the pictures listed in the
  // XML.
  auto images = hikvision::PickLicensePlateImages(files, listed);
  record.CaptureImageBytes.data = std::move(images.scene);
  record.LicensePlateImageBytes.data = std::move(images.plate);
  return Forward(*push_, std::move(record), "license-plate-recognition",
                 "Successfully receive license plate recognition event");
}

WebResponse DahuaCameraFaceRecognitionHandler::FaceRecognitionEvent(const WebRequest& request) const {
  auto report = dahua::DecodeFaceReport(request.body);
  if (!report) return WebResponse::Message(400, "Failed to read request body: " + report.error().message());
  // A report that decodes but carries no events is answered 500 and not forwarded.
  if (report->event_count == 0) return WebResponse::Message(500, "report holds no event");
  auto record = dahua::MapFaceReport(*report, request.Param("id"), dahua::Endpoint::kJson);
  return Forward(*push_, std::move(record), "face-recognition", "Successfully receive face recognition event");
}

WebResponse DahuaCameraFaceRecognitionHandler::FaceRecognitionImageEvent(const WebRequest& request) const {
  const std::string content_type = request.Header("Content-Type");
  // rfind at position 0 is a case-sensitive prefix test, so a content type such as
  // "Multipart/x-mixed-replace" is rejected.
  if (content_type.rfind("multipart/x-mixed-replace", 0) != 0) {
    Logf("ERROR: Invalid Content-Type: {}", content_type);
    return ErrorField(400, "Unsupported content type. Expected multipart/x-mixed-replace");
  }
  auto media = ParseMediaType(content_type);
  if (!media) {
    Logf("ERROR: Failed to parse Content-Type: {}", media.error());
    return ErrorField(400, "Invalid Content-Type header");
  }
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) {
    LogLine("ERROR: Missing boundary in Content-Type");
    return ErrorField(400, "Missing boundary in Content-Type");
  }

  std::vector<MultipartPart> parts;
  // A failed read leaves parts empty and continues; for a cut stream the step below can still
  // recover the delimited parts.
  if (auto read = ReadMultipart(request.body, boundary->second); read) parts = std::move(*read);
  else Logf("ERROR: Failed to read next part: {}", read.error());
  // Only requests that the web server marked with kStreamCutHeader are trimmed.
  if (request.HasHeader(web::kStreamCutHeader))
    parts = CompletePartsOfCutStream(request.body, boundary->second, std::move(parts));

  auto content = dahua::ReadStream(parts);
  // The answer is 400 when report parts existed but none decoded, and 500 when the stream had no
  // report part.
  if (!content.report) {
    if (content.report_parts > 0)
      return WebResponse::Message(400, "no report part of the stream could be decoded");
    return WebResponse::Message(500, "stream holds no report");
  }
  if (content.report->event_count == 0) return WebResponse::Message(500, "report holds no event");
  auto record = dahua::MapFaceReport(*content.report, request.Param("id"), dahua::Endpoint::kStream,
                                     std::move(content.picture));
  return Forward(*push_, std::move(record), "face-recognition", "Face recognition stream processing initiated");
}

}  // namespace norvane
