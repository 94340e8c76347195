#pragma once
// Face image quality check on the one designated ShenXing terminal of the settings.

#include <memory>
#include <string>

#include "cloud/transaction_response_adapter.h"
#include "core/error.h"
#include "core/records.h"

namespace norvane {

class ImageProcessingService {
 public:
  virtual ~ImageProcessingService() = default;
  virtual Result<void> CheckFaceImageQualifyFromDevice(const std::string& response_topic,
                                                       const std::string& transaction_id,
                                                       const CheckFaceImageQualifyData& data) = 0;
};

// The terminal's address and credentials come from CHECK_FACE_DEVICE_HOST_ADDRESS,
// CHECK_FACE_DEVICE_USERNAME and CHECK_FACE_DEVICE_PASSWORD, read at every check, so a
// changed setting applies to the next check. Checks are not queued and may overlap.
class ImageProcessingServiceImpl : public ImageProcessingService {
 public:
  explicit ImageProcessingServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses);

  Result<void> CheckFaceImageQualifyFromDevice(const std::string& response_topic, const std::string& transaction_id,
                                               const CheckFaceImageQualifyData& data) override;

 private:
  std::shared_ptr<TransactionResponseAdapter> responses_;
};

}  // namespace norvane
