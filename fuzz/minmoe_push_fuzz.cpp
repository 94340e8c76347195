// MinMoe terminal pushes from arbitrary bytes: the first line of the input is the
// Content-Type, the rest the body; whatever decodes is classified and mapped.
// fuzz-libraries: fuzz_camera_decoders
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/minmoe_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view type = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  // No zone: a zone look-up would read the tz database on every input.
  auto event = norvane::minmoe::DecodePush(type, body, "");
  if (event) {
    auto c = norvane::minmoe::Classify(event->major, event->sub);
    (void)norvane::minmoe::MapEvent(*event, c, "mm");
  }
  (void)norvane::minmoe::ParseDateTime(body.substr(0, 40), "");
  return 0;
}
