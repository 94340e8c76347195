#pragma once
// Hikvision pushes: face events (JSON inside multipart text fields) and licence-plate events
// (an "anpr.xml" part plus pictures). Decoders read only the values the core's records use,
// so an odd value in a field nobody reads never loses an event.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "ingest/multipart.h"

namespace norvane::hikvision {

// What a face event's JSON contributes to the access record.
struct FaceEvent {
  std::string ip_address;
  std::string channel_name;
  Time date_time;
  bool has_candidate = false;  // the first alarm's first face's first identify has a candidate
  std::string candidate_name;  // reserve_field.name of that candidate
  double similarity = 0;       // its similarity
};

// Decodes JSON text over `into`; values read before a faulty one stay filled.
Result<void> DecodeFaceEvent(std::string_view json_text, FaceEvent& into);

// Cuts the text from the first "{" to the last "}" when both exist in that order.
std::string CutJsonObject(std::string_view text);

AccessEventSchema MapFaceEvent(const FaceEvent& event, const std::string& device_id);

// The face event carried by a multipart form: the first text field that decodes, then the
// "faceCapture" field over it. Logs as the endpoint does.
FaceEvent FaceEventFromForm(const std::vector<MultipartPart>& parts);

struct PictureInfo {
  std::string file_name, type;
};

struct LicensePlateAlert {
  std::string license_plate;
  std::vector<PictureInfo> pictures;
};

// Decodes an EventNotificationAlert whatever its namespace or prefix.
Result<LicensePlateAlert> DecodeLicensePlateXml(std::string_view xml);

struct LicensePlateImages {
  std::string scene, plate;
  std::string scene_source, plate_source;  // file names used, for the log
};

// Scene and plate pictures from the files of a licence-plate push, by their exact file
// names, else by the picture types the alert lists.
LicensePlateImages PickLicensePlateImages(const std::map<std::string, std::string>& files,
                                          const std::vector<PictureInfo>& listed);

}  // namespace norvane::hikvision
