/*
 * Turns Dahua face-recognition reports into access records. DecodeFaceReport reads the first
 * event's time, face and first candidate out of the report JSON. ReadStream walks the parts of a
 * multipart stream, keeping the latest report that decodes and the latest picture. MapFaceReport
 * then builds the AccessEventSchema. The Endpoint value changes the mapping in only two places:
 * which age wins when a candidate exists, and whether a name that does not split into two or more
 * pieces is kept.
 */
#include "ingest/dahua_events.h"

#include <ctime>

#include "core/log.h"
#include "core/text.h"
#include "ingest/event_json.h"

namespace norvane::dahua {

using eventjson::Child;
using eventjson::First;

Result<FaceReport> DecodeFaceReport(std::string_view json_text) {
  auto parsed = ParseJson(json_text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object())
    return Fail(Errorf("json: cannot unmarshal {} into value of type DahuaCameraFaceRecognitionEventSchema",
                       jsonrules::TypeName(j)));
  FaceReport r;
  const Json* events = Child(j, "Events");
  // An Events value that is present but not a list fails the whole report. A missing, null or
  // empty list gives a report with event_count 0 and every other field at its default.
  if (events && !events->is_array())
    return Fail(Errorf("json: cannot unmarshal {} into field Events of type []Event", jsonrules::TypeName(*events)));
  if (!events || events->empty()) return r;
  r.event_count = events->size();
  // Only the first event is read; later events only add to event_count, and a first event without
  // Data still counts.
  const Json* data = Child((*events)[0], "Data");
  if (!data) return r;
  // Each read stops the decode at the first value of the wrong type, such as an Age of 30.5 or a
  // Sex given as a number. The partly filled report is then dropped.
  if (auto ok = eventjson::ReadInt(*data, "RealUTC", r.real_utc); !ok) return Fail(ok.error());
  if (const Json* face = Child(*data, "Face")) {
    if (auto ok = eventjson::ReadInt(*face, "Age", r.face_age); !ok) return Fail(ok.error());
    if (auto ok = eventjson::ReadString(*face, "Sex", r.face_sex); !ok) return Fail(ok.error());
  }
  // Only the first entry of Candidates is used, and has_candidate is set even when that entry
  // holds no Similarity or Person.
  if (const Json* candidate = First(*data, "Candidates")) {
    r.has_candidate = true;
    if (auto ok = eventjson::ReadInt(*candidate, "Similarity", r.similarity); !ok) return Fail(ok.error());
    if (const Json* person = Child(*candidate, "Person")) {
      if (auto ok = eventjson::ReadInt(*person, "Age", r.person_age); !ok) return Fail(ok.error());
      if (auto ok = eventjson::ReadString(*person, "Sex", r.person_sex); !ok) return Fail(ok.error());
      if (auto ok = eventjson::ReadString(*person, "ID", r.person_id); !ok) return Fail(ok.error());
      if (auto ok = eventjson::ReadString(*person, "Name", r.person_name); !ok) return Fail(ok.error());
    }
  }
  return r;
}

namespace {

// Keeps the instant and attaches the host zone's offset at it, as localtime_r reports in
// tm_gmtoff, so the report time carries the host's wall-clock offset.
Time LocalTimeFromUnix(int64_t seconds) {
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return Time::FromUnix(seconds, 0, static_cast<int32_t>(tm.tm_gmtoff));
}

// Splits on single spaces. "a b" gives first a and last b, and "a b c" gives first, middle and
// last. Four or more pieces keep only the first, and a name giving fewer than two pieces is
// written only for the stream endpoint.
void ApplyName(PersonInformation& person, const std::string& name, Endpoint endpoint) {
  auto pieces = Split(name, ' ');
  if (pieces.size() == 2) {
    person.FirstName = pieces[0];
    person.LastName = pieces[1];
  } else if (pieces.size() == 3) {
    person.FirstName = pieces[0];
    person.MiddleName = pieces[1];
    person.LastName = pieces[2];
  } else if (pieces.size() > 3) {
    person.FirstName = pieces[0];
  } else if (endpoint == Endpoint::kStream) {
    person.FirstName = name;  // no space at all: the stream keeps the whole name
  }
}

}  // namespace

// Face values are the fallback. A candidate overwrites gender and, for the JSON endpoint only,
// age, so a stream keeps the age estimated from the face. Result is success whether or not a
// candidate matched.
AccessEventSchema MapFaceReport(const FaceReport& report, const std::string& device_id, Endpoint endpoint,
                                std::string picture) {
  AccessEventSchema r;
  r.Result = "success";
  r.AccessMethod = "face";
  r.RecordTime = LocalTimeFromUnix(report.real_utc);
  r.PersonInformation.Age = report.face_age;
  r.PersonInformation.Gender = report.face_sex;
  if (report.has_candidate) {
    if (endpoint == Endpoint::kJson) r.PersonInformation.Age = report.person_age;
    r.PersonInformation.Gender = report.person_sex;
    r.Confidence = report.similarity;
    r.PersonInformation.ID = report.person_id;
    ApplyName(r.PersonInformation, report.person_name, endpoint);
  }
  r.DeviceInformation.ID = device_id;
  r.CaptureImageBytes.data = std::move(picture);
  return r;
}

// Parts are numbered from 1 in the logs. Content types match by substring, so "text/plain;
// charset=utf-8" counts as a report. A report part that fails to parse or decode adds to
// bad_reports and leaves any earlier report in place; a later good one replaces it, just as each
// JPEG part replaces the picture.
StreamContent ReadStream(const std::vector<MultipartPart>& parts) {
  StreamContent content;
  size_t number = 0;
  for (const auto& part : parts) {
    ++number;
    const std::string& type = part.content_type;
    if (Contains(type, "text/plain") || Contains(type, "application/json")) {
      ++content.report_parts;
      auto parsed = ParseJson(part.body);
      if (!parsed || !parsed->is_object()) {
        std::string why = parsed ? "not a JSON object" : parsed.error().message();
        Logf("WARNING: Part {} (JSON/Text) - Failed to unmarshal JSON: {}. Raw data length: {}", number, why,
             part.body.size());
        ++content.bad_reports;
        continue;  // heartbeats and log lines share the stream; keep what came before
      }
      Logf("INFO: Part {} (JSON Event) - Processed event data. Length: {}", number, part.body.size());
      auto report = DecodeFaceReport(part.body);
      if (!report) {
        Logf("ERROR: Failed to unmarshal JSON part {}: {}", number, report.error());
        ++content.bad_reports;
        continue;
      }
      content.report = std::move(*report);
    } else if (Contains(type, "image/jpeg")) {
      content.picture = part.body;
      if (!content.picture.empty()) LogLine("Success to get image base64");
    } else {
      Logf("WARNING: Part {} - Unknown Content-Type: {}", number, type);
    }
  }
  LogLine("INFO: End of multipart stream (EOF).");
  return content;
}

}  // namespace norvane::dahua
