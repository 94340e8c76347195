// Dahua reports from arbitrary text, mapped through both endpoints' rules.
// fuzz-libraries: fuzz_camera_decoders
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/dahua_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto report = norvane::dahua::DecodeFaceReport(text);
  if (!report || report->event_count == 0) return 0;
  (void)norvane::dahua::MapFaceReport(*report, "id", norvane::dahua::Endpoint::kJson);
  (void)norvane::dahua::MapFaceReport(*report, "id", norvane::dahua::Endpoint::kStream, "pic");
  return 0;
}
