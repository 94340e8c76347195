// Capture console: ring order and ids, first values, masking, body caps and binary bodies.

#include <gtest/gtest.h>

#include "web/debug_console.h"

namespace norvane::web {
namespace {

WebRequest Req(std::string method, std::string path, std::string body = {}, HeaderList headers = {},
               std::string query = {}) {
  WebRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.query = std::move(query);
  r.remote_ip = "10.0.0.7";
  return r;
}

// Reads the captures back through GetDebugLogs and returns the "data" array, newest first. It also
// checks that the listing answers 200 with error false.
Json List(const DebugHandler& h) {
  auto resp = h.GetDebugLogs(WebRequest{});
  EXPECT_EQ(resp.status, 200);
  auto j = ParseJson(resp.body);  // always serialisable, whatever was captured
  EXPECT_TRUE(j) << resp.body.substr(0, 200);
  EXPECT_EQ((*j)["error"], false);
  return (*j)["data"];
}

// A ring of 50 fed 51 prints drops the oldest, so ids run from 51 at the front down to 2. Clearing
// empties the list but does not reset the id counter, so the next capture is 52.
TEST(DebugConsole, KeepsTheNewestFiftyAndCountsOnAcrossClears) {
  DebugHandler h(50);
  for (int i = 0; i < 51; ++i) h.ConsolePrint(Req("POST", "/api/debug/inspect"));
  Json list = List(h);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front()["id"], 51);
  EXPECT_EQ(list.back()["id"], 2);

  auto cleared = h.ClearDebugLogs(WebRequest{});
  EXPECT_EQ(cleared.body, R"({"error":false,"message":"Debug logs cleared successfully"})");
  EXPECT_TRUE(List(h).empty());
  auto next = h.ConsolePrint(Req("PUT", "/api/debug/print/x"));
  EXPECT_EQ(next.body,
            R"({"message":"Debug request captured successfully","id":52,"path":"/api/debug/print/x","method":"PUT"})");
}

// Repeated header and query keys keep their first value, and query values are percent-decoded
// ("x%20y" becomes "x y"). The Authorization header keeps its scheme and masks the rest, and the
// cookie value is checked only for being absent.
TEST(DebugConsole, CapturesFirstValuesClientAddressAndMasksCredentials) {
  DebugHandler h;
  h.ConsolePrint(Req("GET", "/api/debug/inspect/some/deep/path", "",
                     {{"X-Trace", "first"}, {"X-Trace", "second"}, {"Authorization", "Basic YWRtaW46c2VjcmV0"},
                      {"Cookie", "session=abc123"}, {"X-Forwarded-For", " 192.168.1.20, 10.0.0.1"}},
                     "a=1&a=2&b=x%20y"));
  Json item = List(h).front();
  EXPECT_EQ(item["path"], "/api/debug/inspect/some/deep/path");
  EXPECT_EQ(item["headers"]["X-Trace"], "first");
  EXPECT_EQ(item["query"]["a"], "1");
  EXPECT_EQ(item["query"]["b"], "x y");
  // The client address is the first X-Forwarded-For entry with its leading space trimmed. Without
  // that header X-Real-IP is used, and without either the socket address is used.
  EXPECT_EQ(item["clientIp"], "192.168.1.20");
  std::string dumped = item.dump();
  EXPECT_EQ(dumped.find("YWRtaW46c2VjcmV0"), std::string::npos);
  EXPECT_EQ(dumped.find("abc123"), std::string::npos);
  EXPECT_EQ(item["headers"]["Authorization"], "Basic ****");

  h.ConsolePrint(Req("GET", "/api/debug/print", "", {{"X-Real-IP", "172.16.0.9"}}));
  EXPECT_EQ(List(h).front()["clientIp"], "172.16.0.9");
  h.ConsolePrint(Req("GET", "/api/debug/print"));
  EXPECT_EQ(List(h).front()["clientIp"], "10.0.0.7");
}

TEST(DebugConsole, LargeAndBinaryBodiesAreCappedAndStoredAsText) {
  // The second argument caps the stored body at 256 KiB. A 1 MiB body is stored at exactly 262144
  // bytes, while bodyLength still reports 1048576 and bodyTruncated is true.
  DebugHandler h(50, 256 * 1024);
  std::string big(1024 * 1024, 'b');
  h.ConsolePrint(Req("POST", "/api/debug/inspect", big));
  Json item = List(h).front();
  EXPECT_EQ(item["body"].get<std::string>().size(), 256u * 1024);
  EXPECT_EQ(item["bodyLength"], 1024 * 1024);
  EXPECT_EQ(item["bodyTruncated"], true);

  // A JPEG start: 0xFF 0xD8 are no UTF-8; each becomes U+FFFD.
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + "\xC3\xA9";
  h.ConsolePrint(Req("POST", "/api/debug/inspect", jpeg, {{"Content-Type", "image/jpeg"}}));
  item = List(h).front();
  // bodyLength counts the 13 raw bytes (11 + 2), not the longer replaced text.
  EXPECT_EQ(item["bodyLength"], 13);
  EXPECT_EQ(item["bodyTruncated"], false);
  // FF, D8, FF and E0 each become a 3-byte U+FFFD; E0 is replaced because the 00 after it cannot
  // continue a sequence. The 00, 10, "JFIF" bytes and the valid C3 A9 pass through unchanged.
  EXPECT_EQ(item["body"], "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" + std::string("\x00\x10JFIF\x00", 7) +
                              "\xC3\xA9");
}

// Each byte of a bad sequence gets its own U+FFFD. A cut 2-of-3 sequence gives two, an overlong
// pair two, and a 3-byte surrogate encoding three.
TEST(ValidUtf8, ReplacesEveryInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // euro sign kept
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out);
}

}  // namespace
}  // namespace norvane::web
