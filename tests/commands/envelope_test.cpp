#include <gtest/gtest.h>

#include "commands/command_envelope.h"

namespace norvane {
namespace {

const std::string kTx = "7f3d2a10-4b5c-4d6e-8f90-a1b2c3d4e5f6";

TEST(EnvelopeTest, DecodesInMessageOrderAndKeepsWhatPrecedesAFault) {
  struct Case {
    std::string payload;
    bool fails;
    std::string tx, topic, message;
    std::string data;  // the data as JSON, "null" when absent
  };
  const std::vector<Case> cases = {
      {"", false, "", "", "", "null"},
      {"null", false, "", "", "", "null"},
      {"{}", false, "", "", "", "null"},
      // Keys in any letter case.
      {R"({"TRANSACTIONID":")" + kTx + R"(","ResponseTopic":"r","data":[1]})", false, kTx, "r", "", "[1]"},
      // A faulty field ends the decode: the ones before it stay, the ones after it do not.
      {R"({"transactionId":")" + kTx + R"(","responseTopic":"r","success":"yes","message":"m"})", true, kTx, "r", "",
       R"("{\"transactionId\":\")" + kTx + R"(\",\"responseTopic\":\"r\",\"success\":\"yes\",\"message\":\"m\"}")"},
      {R"({"message":"m","transactionId":"abc","responseTopic":"r"})", true, "", "", "m",
       R"("{\"message\":\"m\",\"transactionId\":\"abc\",\"responseTopic\":\"r\"}")"},
      // Not JSON at all: nothing decoded.
      {R"({"transactionId":")" + kTx + R"("} tail)", true, "", "", "", R"("{\"transactionId\":\")" + kTx + R"(\"} tail")"},
      {" \"quoted text\"\r\n", true, "", "", "", R"("quoted text")"},
      // No data: the whole object is the data.
      {R"({"responseTopic":"r","data":null,"deviceId":"d"})", false, "", "r", "",
       R"({"data":null,"deviceId":"d","responseTopic":"r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto d = DecodeCommandEnvelope(c.payload);
    EXPECT_EQ(d.error.has_value(), c.fails);
    EXPECT_EQ(d.envelope.TransactionID ? d.envelope.TransactionID->ToString() : "", c.tx);
    EXPECT_EQ(d.envelope.ResponseTopic.value_or(""), c.topic);
    EXPECT_EQ(d.envelope.Message, c.message);
    EXPECT_EQ(DumpJson(d.envelope.Data), c.data);
  }
}

TEST(EnvelopeTest, RefusesDeepNestingBeforeParsing) {
  std::string deep = R"({"data":)" + std::string(kMaxCommandNesting, '[') + std::string(kMaxCommandNesting, ']') + "}";
  auto d = DecodeCommandEnvelope(deep);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(), "exceeded max depth");
  EXPECT_TRUE(d.envelope.Data.is_string());

  std::string fits = R"({"data":)" + std::string(kMaxCommandNesting - 1, '[') +
                     std::string(kMaxCommandNesting - 1, ']') + "}";
  EXPECT_FALSE(DecodeCommandEnvelope(fits).error);
  // Brackets inside strings do not count.
  EXPECT_EQ(JsonNestingDepth(R"({"a":"[[[[\"[[","b":[{}]})", 100), 3);
}

}  // namespace
}  // namespace norvane
