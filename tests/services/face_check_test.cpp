// The face image check on the ShenXing simulator, configured through the environment.

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "devsim/shenxing_sim.h"
#include "services/image_processing_service_impl.h"
#include "services/server_fixture.h"

namespace norvane {
namespace {

using devsim::ShenXingSim;
using testing::RecordingResponses;
using testing::ScopedEnv;

// The explicit length 16 takes the four leading bytes and the twelve characters after them, so the
// whole literal is encoded; the simulator passes this image.
const std::string kJpeg = Base64Encode(std::string("\xFF\xD8\xFF\xE0 a tiny jpeg", 16));
// Plain text, which the simulator answers with a no-face verdict.
const std::string kText = Base64Encode(std::string("not an image"));

class FaceCheck : public ::testing::Test {
 protected:
  // Settings are read at each check: every test sets them after the service exists.
  ShenXingSim sim_;
  // Shared with the service, so each test reads back exactly what the service sent as a response.
  std::shared_ptr<RecordingResponses> responses_ = std::make_shared<RecordingResponses>();
  ImageProcessingServiceImpl service_{responses_};
  // Only the username is common to all tests; host and password are set inside each test.
  ScopedEnv user_{"CHECK_FACE_DEVICE_USERNAME", "admin"};
};

TEST_F(FaceCheck, VerdictOfTheTerminalIsAnswered) {
  ScopedEnv host("CHECK_FACE_DEVICE_HOST_ADDRESS", sim_.Address().c_str());
  ScopedEnv pass("CHECK_FACE_DEVICE_PASSWORD", "admin");

  // A passing image returns a value and sends one success response whose data is the literal null.
  ASSERT_TRUE(service_.CheckFaceImageQualifyFromDevice("resp/face", "tx-1", {kJpeg}).has_value());
  ASSERT_EQ(responses_->sent.size(), 1u);
  EXPECT_TRUE(responses_->sent[0].success);
  EXPECT_EQ(responses_->sent[0].message, "success");
  EXPECT_EQ(responses_->sent[0].data, "null");

  auto rejected = service_.CheckFaceImageQualifyFromDevice("resp/face", "tx-2", {kText});
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "face image not qualified: no face detected");
  ASSERT_EQ(responses_->sent.size(), 2u);
  EXPECT_FALSE(responses_->sent[1].success);
  // A refused image sends the same text as the returned error, so the caller and the response
  // topic see one message.
  EXPECT_EQ(responses_->sent[1].message, rejected.error().message());
  EXPECT_EQ(responses_->sent[1].data, "null");

  // No response topic: only the outcome comes back.
  EXPECT_FALSE(service_.CheckFaceImageQualifyFromDevice("", "tx-3", {kText}).has_value());
  EXPECT_EQ(responses_->sent.size(), 2u);
}

TEST_F(FaceCheck, WrongPasswordFailsTheCheckWithTheTerminalsStatus) {
  ScopedEnv host("CHECK_FACE_DEVICE_HOST_ADDRESS", sim_.Address().c_str());
  ScopedEnv pass("CHECK_FACE_DEVICE_PASSWORD", "wrong");
  auto r = service_.CheckFaceImageQualifyFromDevice("resp/face", "tx-1", {kJpeg});
  ASSERT_FALSE(r.has_value());
  // The terminal's HTTP status, here 401 for the wrong password, ends up in the error text.
  EXPECT_EQ(r.error().message(), "shenxing api returned status: 401");
  ASSERT_EQ(responses_->sent.size(), 1u);
  EXPECT_FALSE(responses_->sent[0].success);
  EXPECT_EQ(responses_->sent[0].message, "shenxing api returned status: 401");
}

TEST_F(FaceCheck, NoHostSetFailsTheRequest) {
  // Passing nullptr leaves no host configured for this test.
  ScopedEnv host("CHECK_FACE_DEVICE_HOST_ADDRESS", nullptr);
  auto r = service_.CheckFaceImageQualifyFromDevice("resp/face", "tx-1", {kJpeg});
  ASSERT_FALSE(r.has_value());
  // Only the prefix is fixed; the rest comes from the failed transport and is printed if the check
  // fails.
  EXPECT_TRUE(r.error().message().starts_with("failed to send request: ")) << r.error().message();
  ASSERT_EQ(responses_->sent.size(), 1u);
  EXPECT_FALSE(responses_->sent[0].success);
  EXPECT_EQ(responses_->sent[0].message, r.error().message());
}

}  // namespace
}  // namespace norvane
