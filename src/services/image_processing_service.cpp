#include "services/image_processing_service.h"

#include "core/settings.h"
#include "hardware/device/shenxing_adapter.h"

namespace norvane {

ImageProcessingServiceImpl::ImageProcessingServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses)
    : responses_(std::move(responses)) {}

Result<void> ImageProcessingServiceImpl::CheckFaceImageQualifyFromDevice(const std::string& response_topic,
                                                                         const std::string& transaction_id,
                                                                         const CheckFaceImageQualifyData& data) {
  auto device = std::make_shared<AccessControlDevice>();
  device->Model = "SHENXING";
  device->IPAddress = settings::Get("CHECK_FACE_DEVICE_HOST_ADDRESS");
  device->Username = settings::Get("CHECK_FACE_DEVICE_USERNAME");
  device->Password = settings::Get("CHECK_FACE_DEVICE_PASSWORD");
  ShenXingAdapterImpl adapter(device);

  // A failed login shows up as the failure of the check itself.
  (void)adapter.Login();
  RawOutcome checked = adapter.CheckFaceImageQualify(data.ImageBase64);
  (void)adapter.Logout();

  const bool answer = !response_topic.empty() && responses_;
  if (!checked.ok()) {
    if (answer) (void)responses_->PublishTransactionResponse(response_topic, transaction_id, false, checked.error->message());
    return Fail(*checked.error);
  }
  if (answer) (void)responses_->PublishTransactionResponse(response_topic, transaction_id, true, "success");
  return {};
}

}  // namespace norvane
