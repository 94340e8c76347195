// Decoders of the terminal pushes; they depend on the core module only, so the fuzz targets
// build them on their own.
#include "ingest/terminal_events.h"

#include <ctime>
#include <vector>

#include "core/text.h"

namespace norvane {

namespace {

// Splits on spaces. The first word becomes the first name and the last word the last name; any
// words between are joined by one space into the middle name. "Ana Maria de Souza" gives Ana,
// Souza and middle "Maria de". A single word sets only FirstName.
void SetNames(PersonInformation& person, const std::string& full) {
  if (full.empty()) return;
  auto parts = Split(full, ' ');
  person.FirstName = parts.front();
  if (parts.size() == 2) {
    person.LastName = parts[1];
  } else if (parts.size() >= 3) {
    person.LastName = parts.back();
    std::string middle;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      if (i > 1) middle += ' ';
      middle += parts[i];
    }
    person.MiddleName = middle;
  }
}

}  // namespace

// Floors to whole seconds so the fraction stays non-negative: -1500 ms gives secs -2 and rem 500,
// i.e. 500000000 ns. The offset is the local zone's offset at that instant from localtime_r, or 0
// when that call fails.
Time LocalTimeFromUnixMillis(int64_t millis) {
  int64_t secs = millis / 1000;
  int64_t rem = millis % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  int32_t offset = 0;
  if (localtime_r(&t, &tm)) offset = static_cast<int32_t>(tm.tm_gmtoff);
  return Time::FromUnix(secs, static_cast<int32_t>(rem * 1000000), offset);
}

Result<AccessEventSchema> DecodeShenxingAccessEvent(std::string_view body, std::string_view device_id) {
  auto payload = Unmarshal<ShenxingAccessEventPayload>(body);
  if (!payload) return Fail(payload.error());
  const auto& p = *payload;

  AccessEventSchema e;
  e.CardNumber = p.CardNumber;
  e.RecordTime = LocalTimeFromUnixMillis(p.Timestamp);
  // The order of tests decides the method. A push with a card number, a QR code, a photo and
  // neither mode equal to 2 is reported as qrcode, not card.
  if (!p.CardNumber.empty() && (p.VerificationMode == 2 || p.VerificationType == 2 || p.Photo.empty()))
    e.AccessMethod = "card";
  else if (!p.QRCode.empty())
    e.AccessMethod = "qrcode";
  else if (!p.CardNumber.empty())
    e.AccessMethod = "card";
  else
    e.AccessMethod = "face";
  // A photo that is not valid Base64 is dropped, and the event is still decoded.
  if (!p.Photo.empty())
    if (auto image = Base64Decode(p.Photo)) e.CaptureImageBytes.data = std::move(*image);
  // Truncation towards zero; scores outside the integer range are not confidences.
  if (p.RecognitionScore > -9.2e18 && p.RecognitionScore < 9.2e18)
    e.Confidence = static_cast<int64_t>(p.RecognitionScore);
  // Only PassType 1 is success; a missing pass_type stays 0 and gives failed.
  e.Result = p.PassType == 1 ? "success" : "failed";
  SetNames(e.PersonInformation, p.PersonName);
  e.PersonInformation.ID = p.PersonID;
  e.DeviceInformation.ID = std::string(device_id);
  e.DeviceInformation.Name = p.DeviceName;
  e.DeviceInformation.IPAddress = p.DeviceIP;
  return e;
}

Result<AccessEventSchema> DecodeUfaceXAccessEvent(std::string_view body, std::string_view device_id) {
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  // Any parsed value other than an object or null fails, with its JSON type named in the message.
  const Json j = parsed->is_null() ? Json::object() : std::move(*parsed);  // null decodes to nothing set
  if (!j.is_object()) return Fail(Errorf("json: cannot unmarshal {} into Go value of type UniubiAccessEventPayload",
                                         jsonrules::TypeName(j)));
  // Absent or null leaves out unchanged. Any other non-string fails, naming the field by `key`.
  auto text = [](const Json* v, std::string_view key, std::string& out) -> Result<void> {
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string())
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field UniubiAccessEventPayload.{} of type string",
                         jsonrules::TypeName(*v), key));
    out = v->get<std::string>();
    return {};
  };

  std::string device_key, ip, time_text, card, person_id, result;
  if (auto r = text(jsonrules::FindKey(j, "deviceKey"), "deviceKey", device_key); !r) return Fail(r.error());
  if (auto r = text(jsonrules::FindKey(j, "ip"), "ip", ip); !r) return Fail(r.error());
  if (auto r = text(jsonrules::FindKey(j, "time"), "time", time_text); !r) return Fail(r.error());
  if (const Json* ev = jsonrules::FindKey(j, "event"); ev && !ev->is_null()) {
    if (!ev->is_object())
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field UniubiAccessEventPayload.event of type "
                         "struct",
                         jsonrules::TypeName(*ev)));
    // eventType is only checked for its type; its value is not used.
    if (const Json* t = jsonrules::FindKey(*ev, "eventType"); t && !t->is_null() && !t->is_number_integer())
      return Fail(Errorf("json: cannot unmarshal {} into Go struct field UniubiAccessEventPayload.event.eventType of "
                         "type int",
                         jsonrules::TypeName(*t)));
    if (auto r = text(jsonrules::FindKey(*ev, "idcardNum"), "event.idcardNum", card); !r) return Fail(r.error());
    if (auto r = text(jsonrules::FindKey(*ev, "personId"), "event.personId", person_id); !r) return Fail(r.error());
    // Terminals send the result as text or as an integer.
    if (const Json* res = jsonrules::FindKey(*ev, "result"); res && !res->is_null()) {
      // An integer result is kept as its JSON text, so 1 becomes "1" and passes below. A value
      // such as 1.0 is not an integer and fails as a non-string.
      if (res->is_number_integer()) result = res->dump();
      else if (auto r = text(res, "event.result", result); !r) return Fail(r.error());
    }
  }

  AccessEventSchema e;
  e.CardNumber = card;
  e.AccessMethod = card.empty() ? "face" : "card";
  // time must be an integer number of milliseconds; otherwise, including when it is absent, the
  // time of receipt is used.
  if (auto ms = ParseInt(time_text)) e.RecordTime = LocalTimeFromUnixMillis(*ms);
  else e.RecordTime = Time::Now();
  // Only the exact text "1" is success; "true" or 2 give failed.
  e.Result = result == "1" ? "success" : "failed";
  e.PersonInformation.ID = person_id;
  e.DeviceInformation.ID = std::string(device_id);
  e.DeviceInformation.Name = device_key;
  e.DeviceInformation.IPAddress = ip;
  return e;
}


}  // namespace norvane
