#pragma once
// Face image quality check on the one designated ShenXing terminal of the settings.

#include <string>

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

}  // namespace norvane
