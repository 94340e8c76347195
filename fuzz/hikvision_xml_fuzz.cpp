// Licence-plate alerts from arbitrary text, then the picture choice.
// fuzz-libraries: fuzz_camera_decoders
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/hikvision_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  auto alert = norvane::hikvision::DecodeLicensePlateXml(xml);
  // Picture choice runs only when the alert decodes, always against the same single file entry.
  if (alert) (void)norvane::hikvision::PickLicensePlateImages({{"a.jpg", "x"}}, alert->pictures);
  // The face decoder fills this event, and mapping then runs on it whether or not decoding
  // succeeded.
  norvane::hikvision::FaceEvent event;
  (void)norvane::hikvision::DecodeFaceEvent(norvane::hikvision::CutJsonObject(xml), event);
  (void)norvane::hikvision::MapFaceEvent(event, "id");
  return 0;
}
