/*
 * Checks a face image's quality on the ShenXing terminal named in the settings and answers the
 * requester. Each check builds a fresh adapter from the current host and credentials, logs in,
 * asks, and logs out. A transport success is then read by RejectedByAnswer, because the terminal
 * can refuse inside a 200 body. The outcome is sent to the response topic before it is returned:
 * the error's message on failure, "success" otherwise.
 */
#include "services/image_processing_service_impl.h"

#include "core/json.h"
#include "core/settings.h"
#include "hardware/device/shenxing_adapter.h"

namespace norvane {

namespace {

// A terminal that cannot use the image may still answer 200, with a non-zero code or
// "qualified": false in its JSON answer; that is a rejection, not a success.
std::optional<Error> RejectedByAnswer(const std::string& raw) {
  auto body = ParseJson(raw);
  // An answer that is not a JSON object counts as success.
  if (!body || !body->is_object()) return std::nullopt;
  const Json* code = jsonrules::FindKey(*body, "code");
  const Json* qualified = jsonrules::FindKey(*body, "qualified");
  // Either sign is enough: {"code":0,"qualified":false} is rejected, and so is {"code":5} with no
  // qualified key. A non-integer code or a non-boolean qualified is ignored.
  bool rejected = (qualified && qualified->is_boolean() && !qualified->get<bool>()) ||
                  (code && code->is_number_integer() && code->get<int64_t>() != 0);
  if (!rejected) return std::nullopt;
  std::string why;
  for (const char* key : {"msg", "message"}) {
    const Json* m = jsonrules::FindKey(*body, key);
    if (m && m->is_string() && !m->get<std::string>().empty()) {
      why = m->get<std::string>();
      break;
    }
  }
  // With no usable message, {"code":5} gives "code 5", and {"code":0,"qualified":false} gives
  // "code 0". Only a body with no integer code gives "rejected".
  if (why.empty()) why = code && code->is_number_integer() ? fmt::format("code {}", code->get<int64_t>()) : "rejected";
  return Errorf("face image not qualified: {}", why);
}

}  // namespace

ImageProcessingServiceImpl::ImageProcessingServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses)
    : responses_(std::move(responses)) {}

Result<void> ImageProcessingServiceImpl::CheckFaceImageQualifyFromDevice(const std::string& response_topic,
                                                                         const std::string& transaction_id,
                                                                         const CheckFaceImageQualifyData& data) {
  auto device = std::make_shared<AccessControlDevice>();
  device->Model = "SHENXING";
  device->IPAddress = settings::CheckFaceDeviceHostAddress();
  device->Username = settings::CheckFaceDeviceUsername();
  device->Password = settings::CheckFaceDevicePassword();
  ShenXingAdapterImpl adapter(device);

  // A failed login shows up as the failure of the check itself.
  (void)adapter.Login();
  RawOutcome checked = adapter.CheckFaceImageQualify(data.ImageBase64);
  (void)adapter.Logout();
  if (checked.ok()) {
    // Only a transport success is re-read; the body's verdict becomes its error.
    if (auto rejected = RejectedByAnswer(checked.raw)) checked.error = std::move(rejected);
  }

  if (!checked.ok()) {
    AnswerIfAsked(responses_.get(), response_topic, transaction_id, false, checked.error->message());
    return Fail(*checked.error);
  }
  AnswerIfAsked(responses_.get(), response_topic, transaction_id, true, "success");
  return {};
}

}  // namespace norvane
