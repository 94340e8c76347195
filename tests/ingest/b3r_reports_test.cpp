// B3R reports decoded by what the gateway controls: description, faceToken/imageId, a picture
// and the channel, wherever the server puts them.

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "ingest/b3r_reports.h"

namespace norvane::testing {
namespace {

// Checks that b3r::DecodeReport finds the person keys, picture, channel and time in JSON at any
// nesting depth and in multipart forms, and rejects bodies it cannot read. kJpeg is a 66-byte
// value (4 + 60 + 2) used as the picture so decoded bytes compare exactly.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(60, 'x') + std::string("\xFF\xD9", 2);

TEST(B3RReport, JsonAtAnyDepthAndMultipart) {
  // The keys sit under data, and FaceToken and Description inside a result array with capitals;
  // the string channelId "3" becomes the number 3.
  auto nested = b3r::DecodeReport(
      "application/json;charset=UTF-8",
      R"({"code":0,"data":{"channelId":"3","captureTime":1714527000123,"imageId":"img-9",)"
      R"("result":[{"FaceToken":"tok-1","Description":"p-1|Ann Lee","similarity":91}],)"
      R"("sceneImage":"data:image/jpeg;base64,)" + Base64Encode(kJpeg) + R"("}})");
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(nested->description, "p-1|Ann Lee");
  EXPECT_EQ(nested->face_token, "tok-1");
  EXPECT_EQ(nested->image_id, "img-9");
  EXPECT_EQ(nested->channel, 3);
  // captureTime is read as milliseconds since the epoch; the trailing 123 shows up as .123
  // seconds.
  EXPECT_EQ(nested->time.UTC().ToRFC3339(), "2024-05-01T01:30:00.123Z");
  // The data URL prefix is stripped and the rest base64-decoded back to kJpeg.
  EXPECT_EQ(nested->picture, kJpeg);
  // top_keys lists only the top-level keys, not those inside data.
  EXPECT_EQ(nested->top_keys, (std::vector<std::string>{"code", "data"}));

  auto form = b3r::DecodeReport(
      "multipart/form-data; boundary=x",
      "--x\r\nContent-Disposition: form-data; name=\"faceToken\"\r\n\r\ntok-2\r\n"
      "--x\r\nContent-Disposition: form-data; name=\"info\"\r\nContent-Type: application/json\r\n\r\n"
      "{\"videoNo\":2}\r\n"
      "--x\r\nContent-Disposition: form-data; name=\"img\"; filename=\"c.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
          kJpeg + "\r\n--x--\r\n");
  ASSERT_TRUE(form) << form.error().message();
  EXPECT_EQ(form->face_token, "tok-2");
  // The channel comes from videoNo inside the JSON part; the picture is the file part's raw bytes.
  EXPECT_EQ(form->channel, 2);
  EXPECT_EQ(form->picture, kJpeg);

  // An image-named field that is no picture, and a report without any person key.
  auto stranger = b3r::DecodeReport("application/json", R"({"alarmImage":"not a picture","videoNo":1})");
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(stranger->picture.empty());
  EXPECT_TRUE(stranger->face_token.empty() && stranger->description.empty() && stranger->image_id.empty());

  // A top-level JSON array is rejected, as is a text/plain body.
  EXPECT_FALSE(b3r::DecodeReport("application/json", "[]"));
  EXPECT_FALSE(b3r::DecodeReport("text/plain", "hello"));
}

}  // namespace
}  // namespace norvane::testing
