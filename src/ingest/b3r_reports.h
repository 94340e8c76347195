#pragma once
// B3R (MegBox) server reports, decoded by what the gateway itself controls rather than by a
// body layout nobody documents: the face's description (written by the gateway as
// "<person id>|<name>"), its faceToken or imageId (which the gateway can look up on the
// server), a picture (an image part, or a Base64 JPEG/PNG in any field named like an image)
// and the channel (video) number. Keys are found at any depth, letter case ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace norvane::b3r {

struct Report {
  std::string description, face_token, image_id;
  std::optional<int64_t> channel;  // videoNo, channelNo, channelId, videoId or channel
  Time time;                       // unset when the report carries none
  std::string picture;             // image bytes
  std::vector<std::string> top_keys;  // for the log line of a report that names no person
};

// JSON or multipart (JSON part, text fields and image parts). Fails on a body that is
// neither.
Result<Report> DecodeReport(std::string_view content_type, std::string_view body);

}  // namespace norvane::b3r
