#pragma once
// Hikvision and Dahua camera pushes: decode, hand the event to forwarding, answer at once.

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

// The picture stream is bounded in bytes and time by the HTTP server (a stream route); a
// stream cut at a bound arrives with web::kStreamCutHeader and is read up to its last
// complete part.
class DahuaCameraFaceRecognitionHandler {
 public:
  explicit DahuaCameraFaceRecognitionHandler(std::shared_ptr<PushDataService> push) : push_(std::move(push)) {}
  web::WebResponse FaceRecognitionEvent(const web::WebRequest& request) const;
  web::WebResponse FaceRecognitionImageEvent(const web::WebRequest& request) const;

 private:
  std::shared_ptr<PushDataService> push_;
};

}  // namespace norvane
