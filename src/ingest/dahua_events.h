#pragma once
// Dahua face-recognition reports: a JSON post, or a multipart/x-mixed-replace stream of
// report parts and JPEG pictures. Only the values the access record uses are read, so an
// odd value elsewhere in a report never loses the event.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "ingest/multipart.h"

namespace norvane::dahua {

// The first event of a report, as far as the access record needs it.
struct FaceReport {
  size_t event_count = 0;
  int64_t real_utc = 0;
  int64_t face_age = 0;
  std::string face_sex;
  bool has_candidate = false;
  int64_t similarity = 0;
  int64_t person_age = 0;
  std::string person_sex, person_id, person_name;
};

Result<FaceReport> DecodeFaceReport(std::string_view json_text);

enum class Endpoint { kJson, kStream };

// Maps the first event; `picture` becomes the capture image. Requires event_count > 0.
AccessEventSchema MapFaceReport(const FaceReport& report, const std::string& device_id, Endpoint endpoint,
                                std::string picture = {});

// What a stream carried: the latest report that decoded and the latest picture.
struct StreamContent {
  std::optional<FaceReport> report;
  std::string picture;
  size_t report_parts = 0;  // parts that claimed to be reports
  size_t bad_reports = 0;   // of those, the ones that did not decode
};

// Walks the parts in order, logging as the endpoint does. A report part that is not JSON
// is logged and skipped; earlier good reports are kept.
StreamContent ReadStream(const std::vector<MultipartPart>& parts);

}  // namespace norvane::dahua
