// Multipart reader on arbitrary bodies: the first line of the input is the Content-Type.
// fuzz-libraries: fuzz_camera_decoders
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/dahua_events.h"
#include "ingest/hikvision_events.h"
#include "ingest/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto parts = norvane::ReadMultipartRequest(type, body);
  if (!parts) return 0;
  (void)norvane::hikvision::FaceEventFromForm(*parts);
  (void)norvane::dahua::ReadStream(*parts);
  return 0;
}
