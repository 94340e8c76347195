#pragma once
// Hikvision and Dahua camera pushes: decode, hand the event to forwarding, answer at once.

#include <cstddef>
#include <memory>

#include "services/push_data_service.h"
#include "web/http_types.h"

namespace norvane {

class HikVisionHandler {
 public:
  explicit HikVisionHandler(std::shared_ptr<PushDataService> push) : push_(std::move(push)) {}
  web::WebResponse AccessEvent(const web::WebRequest& request) const;
  web::WebResponse LicensePlateRecognition(const web::WebRequest& request) const;

 private:
  std::shared_ptr<PushDataService> push_;
};

struct DahuaStreamLimits {
  size_t max_bytes = 32u << 20;  // DAHUA_STREAM_MAX_BYTES; a longer stream is cut there
};
DahuaStreamLimits DahuaStreamLimitsFromSettings();

class DahuaCameraFaceRecognitionHandler {
 public:
  explicit DahuaCameraFaceRecognitionHandler(std::shared_ptr<PushDataService> push,
                                             DahuaStreamLimits limits = DahuaStreamLimitsFromSettings())
      : push_(std::move(push)), limits_(limits) {}
  web::WebResponse FaceRecognitionEvent(const web::WebRequest& request) const;
  web::WebResponse FaceRecognitionImageEvent(const web::WebRequest& request) const;

 private:
  std::shared_ptr<PushDataService> push_;
  DahuaStreamLimits limits_;
};

}  // namespace norvane
