#pragma once
// Every path the hardware pushes events to, in one table. Adapters build the address they
// register from it and the local server routes it, so a path a terminal is told to use is
// always served (the route table test walks this list).

#include <string>
#include <string_view>

namespace norvane {

enum class PushFamily {
  kDahuaFace,
  kDahuaFacePicture,
  kHikvisionCameraFace,
  kHikvisionLicensePlate,
  kShenxing,
  kUfaceX,
  kMinMoe,
  kB3R,
};

struct PushPath {
  PushFamily family;
  std::string_view pattern;  // route pattern; ":id" stands for the device's id at the gateway
  std::string_view name;     // for logs and tests
};

inline constexpr PushPath kPushPaths[] = {
    {PushFamily::kDahuaFace, "/third-party/dahua/camera/face-recognition/:id", "dahua-face"},
    {PushFamily::kDahuaFacePicture, "/third-party/dahua/camera/face-recognition/picture/:id", "dahua-picture"},
    {PushFamily::kHikvisionCameraFace, "/third-party/hikvision/camera/face-recognition/:id", "hikvision-face"},
    {PushFamily::kHikvisionLicensePlate, "/third-party/hikvision/camera/license-plate-recognition/:id",
     "hikvision-plate"},
    {PushFamily::kShenxing, "/third-party/megvii/shenxing/face-recognition/:id", "shenxing"},
    {PushFamily::kUfaceX, "/third-party/uniubi/ufacex/face-recognition/:id", "ufacex"},
    {PushFamily::kMinMoe, "/third-party/hikvision/minmoe/face-recognition/:id", "minmoe"},
    {PushFamily::kB3R, "/third-party/megvii/b3r", "b3r"},
};

constexpr const PushPath& PushPathOf(PushFamily family) {
  for (const auto& p : kPushPaths)
    if (p.family == family) return p;
  return kPushPaths[0];  // unreachable: every family has its row
}

// The path for one device: the pattern with ":id" replaced (patterns without it as they are).
inline std::string PushPathFor(PushFamily family, std::string_view device_id = {}) {
  std::string path(PushPathOf(family).pattern);
  if (auto at = path.find(":id"); at != std::string::npos) path.replace(at, 3, device_id);
  return path;
}

}  // namespace norvane
