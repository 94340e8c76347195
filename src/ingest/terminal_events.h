#pragma once
// Shenxing and UfaceX terminal pushes: JSON bodies decoded into the shared access event
// and handed to event forwarding. The decoders are plain functions so they can be tested
// and fuzzed without a server.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/records.h"
#include "services/push_data_service.h"
#include "web/http_types.h"

namespace norvane {

// Body of a Shenxing push. A value of the wrong JSON type fails the decoding.
struct ShenxingAccessEventPayload {
  std::string DeviceName;
  int64_t ServerVerify = 0;
  std::string ClockStatus, QRCode;
  int64_t FailReason = 0;
  double LivenessScore = 0, RecognitionScore = 0;
  std::string DeviceSN;
  int64_t VerificationMode = 0;
  std::string DeviceIP, DeviceToken, JsonFlag, Floors;
  double Temperature = 0;
  int64_t Timestamp = 0;  // milliseconds since 1970 UTC
  int64_t MaskType = 0, VerificationType = 0;
  std::string PersonName;
  int64_t VIP = 0;
  std::string IDCardNumber, DeviceAddr;
  int64_t LivenessType = 0;
  std::string CardNumber;
  int64_t TemperatureType = 0, RecognitionType = 0;
  std::string PersonID;
  int64_t PassType = 0;
  std::string Photo, PersonCode, BackgroundPhoto;

  static auto JsonFields() {
    using T = ShenxingAccessEventPayload;
    return std::make_tuple(
        Key("device_name", &T::DeviceName), Key("server_verify", &T::ServerVerify),
        Key("clock_status", &T::ClockStatus), Key("qr_code", &T::QRCode), Key("fail_reason", &T::FailReason),
        Key("liveness_score", &T::LivenessScore), Key("recognition_score", &T::RecognitionScore),
        Key("device_sn", &T::DeviceSN), Key("verification_mode", &T::VerificationMode),
        Key("device_ip", &T::DeviceIP), Key("device_token", &T::DeviceToken), Key("json_flag", &T::JsonFlag),
        Key("floors", &T::Floors), Key("temperature", &T::Temperature), Key("timestamp", &T::Timestamp),
        Key("mask_type", &T::MaskType), Key("verification_type", &T::VerificationType),
        Key("person_name", &T::PersonName), Key("vip", &T::VIP), Key("idcard_number", &T::IDCardNumber),
        Key("device_addr", &T::DeviceAddr), Key("liveness_type", &T::LivenessType),
        Key("card_number", &T::CardNumber), Key("temperature_type", &T::TemperatureType),
        Key("recognition_type", &T::RecognitionType), Key("person_id", &T::PersonID),
        Key("pass_type", &T::PassType), Key("photo", &T::Photo), Key("person_code", &T::PersonCode),
        Key("background_photo", &T::BackgroundPhoto));
  }
};

// Decodes a Shenxing push for the terminal `device_id` (the route's :id).
Result<AccessEventSchema> DecodeShenxingAccessEvent(std::string_view body, std::string_view device_id);

// Decodes a UfaceX push. `event.result` may be text or an integer (1 and "1" both pass);
// `time` that is not a decimal number of milliseconds gives the time of receipt.
Result<AccessEventSchema> DecodeUfaceXAccessEvent(std::string_view body, std::string_view device_id);

// A time from milliseconds since 1970 UTC, in the gateway's local zone.
Time LocalTimeFromUnixMillis(int64_t millis);

// What both push endpoints do with a push: decode it and queue it for forwarding.
class TerminalPushHandler {
 public:
  explicit TerminalPushHandler(std::shared_ptr<PushDataService> push) : push_(std::move(push)) {}

 protected:
  // The answer to a push: 400 when it did not decode, 503 when it could not be queued,
  // else `ok`, the protocol's own answer (possibly sent later, once the event is taken).
  web::WebResponse Queue(Result<AccessEventSchema> event, std::function<web::WebResponse()> ok) const;

 private:
  std::shared_ptr<PushDataService> push_;
};

class ShenxingHandler : public TerminalPushHandler {
 public:
  using TerminalPushHandler::TerminalPushHandler;
  // POST /third-party/megvii/shenxing/face-recognition/:id
  web::WebResponse AccessEvent(const web::WebRequest& request) const;
};

class UfaceXHandler : public TerminalPushHandler {
 public:
  using TerminalPushHandler::TerminalPushHandler;
  // POST /third-party/uniubi/ufacex/face-recognition/:id
  web::WebResponse AccessEvent(const web::WebRequest& request) const;
};

}  // namespace norvane
