// UfaceX push bodies from arbitrary bytes: decoding never crashes, and a decoded event
// keeps the rules every push satisfies whatever its content.
// fuzz-libraries: norvane_core
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ingest/terminal_events.h"

// The decoders are built into the target itself, so the sanitizer build needs only the
// core module.
#include "../src/ingest/terminal_decoders.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto event = norvane::DecodeUfaceXAccessEvent(body, "dev-1");
  if (!event) return 0;
  const auto& e = *event;
  bool ok = (e.Result == "success" || e.Result == "failed") &&
            (e.AccessMethod == "card") == !e.CardNumber.empty() && e.CaptureImageBytes.data.empty() &&
            e.DeviceInformation.ID == "dev-1";
  if (!ok) {
    std::fprintf(stderr, "inconsistent event: result=%s method=%s\n", e.Result.c_str(), e.AccessMethod.c_str());
    std::abort();
  }
  (void)e.RecordTime.ToRFC3339();
  return 0;
}
