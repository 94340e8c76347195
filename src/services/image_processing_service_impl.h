#pragma once

#include <memory>
#include <string>

#include "cloud/transaction_response_adapter.h"
#include "services/image_processing_service.h"

namespace norvane {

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
