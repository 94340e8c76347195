// Shenxing and UfaceX push decoding: the mapping rules and what refuses a body.

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "ingest/terminal_events.h"

namespace norvane {
namespace {

// Checks the Shenxing and UfaceX decoders directly. Shenxing decodes with a fixed device id; when
// a body is refused it records a test failure with the body and message and returns an empty
// schema, so later checks fail instead of reading an error. The tests cover the rule order that
// picks the access method, the field mapping with name splitting and millisecond time, the JSON
// type errors that refuse a body, and UfaceX result and time parsing.
AccessEventSchema Shenxing(const std::string& body) {
  auto e = DecodeShenxingAccessEvent(body, "dev-7");
  EXPECT_TRUE(e) << body << ": " << e.error().message();
  return e ? *e : AccessEventSchema{};
}

TEST(ShenxingDecoder, AccessMethodFollowsTheOrderOfItsRules) {
  struct Case {
    const char* body;
    const char* method;
  } cases[] = {
      {R"({"card_number":"C1","photo":"AAAA","verification_mode":1,"verification_type":1,"qr_code":"Q"})", "qrcode"},
      {R"({"card_number":"C1","photo":"","qr_code":"Q"})", "card"},
      {R"({"card_number":"C1","photo":"AAAA","verification_mode":2,"qr_code":"Q"})", "card"},
      {R"({"card_number":"C1","photo":"AAAA","verification_type":2,"qr_code":"Q"})", "card"},
      {R"({"card_number":"C1","photo":"AAAA","verification_mode":1})", "card"},
      {R"({"qr_code":"Q","photo":"AAAA"})", "qrcode"},
      {R"({"photo":"AAAA"})", "face"},
      {R"({})", "face"},
  };
  // From the cases: a QR code wins only with a photo, verification_mode 1 and verification_type 1.
  // Otherwise a card number gives card, otherwise a QR code gives qrcode, and otherwise the method
  // is face, even for an empty object.
  for (const auto& c : cases) EXPECT_EQ(Shenxing(c.body).AccessMethod, c.method) << c.body;
}

TEST(ShenxingDecoder, MapsTheRestOfTheRecord) {
  const std::string photo = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg";
  auto e = Shenxing(R"({"person_name":"Anna Maria de Souza","person_id":"p-1","card_number":"","pass_type":1,
      "recognition_score":92.7,"timestamp":1700000000123,"device_name":"Lobby","device_ip":"10.0.0.5",
      "photo":")" + Base64Encode(photo) + R"(","unknown_key":[1,2]})");
  EXPECT_EQ(e.Result, "success");
  // A score of 92.7 is truncated to 92, not rounded.
  EXPECT_EQ(e.Confidence, 92);
  EXPECT_EQ(e.CaptureImageBytes.data, photo);
  EXPECT_EQ(e.PersonInformation.FirstName, "Anna");
  // Everything between the first and last words becomes the middle name.
  EXPECT_EQ(e.PersonInformation.MiddleName, "Maria de");
  EXPECT_EQ(e.PersonInformation.LastName, "Souza");
  EXPECT_EQ(e.PersonInformation.ID, "p-1");
  EXPECT_EQ(e.DeviceInformation.ID, "dev-7");
  EXPECT_EQ(e.DeviceInformation.Name, "Lobby");
  EXPECT_EQ(e.DeviceInformation.IPAddress, "10.0.0.5");
  EXPECT_EQ(e.RecordTime.Unix(), 1700000000);
  EXPECT_EQ(e.RecordTime.Nanos(), 123000000);
  // The record time carries the local zone's offset for that instant.
  EXPECT_EQ(e.RecordTime.Offset(), LocalTimeFromUnixMillis(1700000000123).Offset());

  struct Names {
    const char *full, *first, *middle, *last;
  } names[] = {{"Anna", "Anna", "", ""}, {"Anna Souza", "Anna", "", "Souza"}, {"", "", "", ""}};
  for (const auto& n : names) {
    auto p = Shenxing(std::string(R"({"person_name":")") + n.full + "\"}").PersonInformation;
    EXPECT_EQ(p.FirstName, n.first);
    EXPECT_EQ(p.MiddleName, n.middle);
    EXPECT_EQ(p.LastName, n.last);
  }
  // Only pass_type 1 is success; 0, 2 and a missing pass_type all give "failed".
  for (const char* pass : {R"({"pass_type":0})", R"({"pass_type":2})", "{}"}) EXPECT_EQ(Shenxing(pass).Result, "failed");
  // A photo that is not standard padded base64 only drops the image.
  auto bad = Shenxing(R"({"photo":"not base64!","pass_type":1})");
  EXPECT_TRUE(bad.CaptureImageBytes.data.empty());
  EXPECT_EQ(bad.Result, "success");
}

TEST(TerminalDecoders, MalformedBodiesAreRefused) {
  // Refused bodies: empty, truncated, an array root, strings where numbers are expected, a number
  // where the photo string is expected, and bytes that are not JSON.
  const char* bodies[] = {"", "{\"pass_type\":1", "[]", R"({"pass_type":"1"})", R"({"timestamp":"1700"})",
                          R"({"photo":12})", R"({"recognition_score":"high"})", "\xFF\xFE"};
  for (const char* b : bodies) {
    auto e = DecodeShenxingAccessEvent(b, "d");
    EXPECT_FALSE(e) << b;
  }
  // An empty body yields the same parser message the endpoint returns in its 400 answer.
  EXPECT_EQ(DecodeShenxingAccessEvent("", "d").error().message(), "unexpected end of JSON input");
  const char* uface[] = {"", "{\"event\":", "[]", R"({"event":"x"})", R"({"time":1700000000000})",
                         R"({"event":{"result":true}})", R"({"event":{"result":1.5}})", R"({"event":{"eventType":"1"}})",
                         R"({"deviceKey":7})"};
  // UfaceX also refuses a non-object event, a numeric time, a boolean or fractional result, a
  // string eventType and a numeric deviceKey.
  for (const char* b : uface) EXPECT_FALSE(DecodeUfaceXAccessEvent(b, "d")) << b;
}

TEST(UfaceXDecoder, ResultCardAndTime) {
  struct Case {
    const char* result_json;
    const char* result;
  } cases[] = {{R"("1")", "success"}, {"1", "success"}, {R"("01")", "failed"}, {R"("true")", "failed"},
               {"0", "failed"},       {R"("")", "failed"}};
  for (const auto& c : cases) {
    auto e = DecodeUfaceXAccessEvent(std::string(R"({"event":{"result":)") + c.result_json + "}}", "d");
    ASSERT_TRUE(e) << c.result_json;
    EXPECT_EQ(e->Result, c.result) << c.result_json;
  }

  auto e = DecodeUfaceXAccessEvent(R"({"deviceKey":"84E0F4","ip":"10.0.0.9","time":"1700000000123",
      "event":{"eventType":3,"idcardNum":"CARD-9","personId":"p-9","result":"1"}})", "u-1");
  ASSERT_TRUE(e);
  // A card number gives the card method, whatever the eventType value.
  EXPECT_EQ(e->AccessMethod, "card");
  EXPECT_EQ(e->CardNumber, "CARD-9");
  EXPECT_EQ(e->PersonInformation.ID, "p-9");
  EXPECT_EQ(e->DeviceInformation.ID, "u-1");
  // deviceKey becomes the device name, and the path id becomes the device id.
  EXPECT_EQ(e->DeviceInformation.Name, "84E0F4");
  EXPECT_EQ(e->DeviceInformation.IPAddress, "10.0.0.9");
  EXPECT_EQ(e->RecordTime.Unix(), 1700000000);
  EXPECT_EQ(e->RecordTime.Nanos(), 123000000);
  EXPECT_TRUE(e->CaptureImageBytes.data.empty());

  // A time that is not a decimal number is the time of receipt.
  for (const char* t : {"12:00", "", "1.7e12", "0x10"}) {
    auto before = Time::Now().Unix();
    auto r = DecodeUfaceXAccessEvent(std::string(R"({"time":")") + t + R"(","event":{"idcardNum":""}})", "d");
    ASSERT_TRUE(r) << t;
    // Since the time falls back to now, it must not be earlier than the moment just before
    // decoding. An empty idcardNum leaves the method as face.
    EXPECT_GE(r->RecordTime.Unix(), before) << t;
    EXPECT_EQ(r->AccessMethod, "face");
  }
}

}  // namespace
}  // namespace norvane
