// The JSON rules every record, file and message relies on, and the shared records' exact forms.

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/records.h"

namespace norvane {
namespace {

// One record with a field of every kind the rules treat differently.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  std::optional<std::string> Note;
  std::optional<bool> Ok;
  Time At;
  std::optional<Uuid> Id;
  Bytes Blob;
  Json Any;
  std::vector<std::string> Tags;
  std::map<std::string, Json> Params;

  // Fields are written in tuple order. Key fields are always written. Omit fields are left out at
  // their zero value (0, false, empty text, list, map or bytes), and optionals only when they hold
  // nothing. That is why "note" and "ok" come before "at" when they are set.
  static auto JsonFields() {
    using T = Sample;
    return std::make_tuple(Key("name", &T::Name), Omit("count", &T::Count), Omit("flag", &T::Flag),
                           Omit("note", &T::Note), Omit("ok", &T::Ok), Key("at", &T::At), Omit("id", &T::Id),
                           Omit("blob", &T::Blob), Omit("any", &T::Any), Omit("tags", &T::Tags),
                           Omit("params", &T::Params));
  }
};

// A default Time writes as year 1 midnight UTC; because at is a Key field, every expected output
// that leaves the time unset contains this text.
constexpr const char* kUnset = R"("at":"0001-01-01T00:00:00Z")";

// One decode-and-write case. A case with written left empty expects a decoding error containing
// error.
struct RoundTrip {
  const char* what;
  std::string input;
  // Marshal of the decoded record; empty when decoding must fail.
  std::string written;
  const char* error = "";  // a fragment of the error when decoding fails
};

// Decoding, then writing again, shows both directions of each rule in one line.
TEST(JsonRules, DecodeThenWrite) {
  // Held as a std::string so the raw string literals below can be joined to it with +.
  const std::string unset = kUnset;
  // The first group must decode and write back exactly the given text. The second group leaves
  // written empty and must fail with an error that contains the fragment.
  const RoundTrip cases[] = {
      {"all empty: omit keys left out, plain keys kept", "{}", R"({"name":"",)" + unset + "}"},
      {"unknown keys ignored", R"({"name":"a","extra":{"x":1},"EXTRA2":[1]})", R"({"name":"a",)" + unset + "}"},
      {"keys differing in letter case accepted", R"({"NAME":"a","Count":3,"fLaG":true})",
       R"({"name":"a","count":3,"flag":true,)" + unset + "}"},
      {"exact key wins over a case variant", R"({"Name":"fold","name":"exact"})", R"({"name":"exact",)" + unset + "}"},
      {"zero, false and empty lists are omitted", R"({"count":0,"flag":false,"tags":[],"params":{},"blob":""})",
       R"({"name":"",)" + unset + "}"},
      {"optional present but empty is written", R"({"note":"","ok":false})",
       R"({"name":"","note":"","ok":false,)" + unset + "}"},
      {"optional null is absent", R"({"note":null,"ok":null,"id":null})", R"({"name":"",)" + unset + "}"},
      {"null leaves a plain value unset", R"({"name":null,"count":null,"at":null})", R"({"name":"",)" + unset + "}"},
      {"offset and fraction kept", R"({"at":"2024-01-31T23:59:59.5+07:00"})",
       R"({"name":"","at":"2024-01-31T23:59:59.5+07:00"})"},
      {"only the needed fractional digits", R"({"at":"2024-01-31T23:59:59.120000000-05:30"})",
       R"({"name":"","at":"2024-01-31T23:59:59.12-05:30"})"},
      {"zero fraction dropped", R"({"at":"2024-02-29T00:00:00.000Z"})", R"({"name":"","at":"2024-02-29T00:00:00Z"})"},
      {"nanoseconds kept", R"({"at":"2024-01-31T23:59:59.123456789Z"})",
       R"({"name":"","at":"2024-01-31T23:59:59.123456789Z"})"},
      {"UUID written canonical lower-case", R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})",
       R"({"name":"",)" + unset + R"(,"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"},
      {"bytes as standard Base64", R"({"blob":"PD4/Pz4+"})", R"({"name":"",)" + unset + R"(,"blob":"PD4/Pz4+"})"},
      {"any keeps every JSON kind", R"({"any":{"b":[true,null,"x",1.5],"a":{}}})",
       R"({"name":"",)" + unset + R"(,"any":{"a":{},"b":[true,null,"x",1.5]}})"},
      {"any zero value is not empty", R"({"any":0})", R"({"name":"",)" + unset + R"(,"any":0})"},
      {"map of any", R"({"params":{"limit":10,"q":"x"}})",
       R"({"name":"",)" + unset + R"(,"params":{"limit":10,"q":"x"}})"},
      {"escaping of <, > and &", R"({"name":"<b>Tom & Jerry</b>"})",
       R"({"name":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e",)" + unset + "}"},
      {"escaped input written escaped again", R"({"name":"\u003c\u0026"})", R"({"name":"\u003c\u0026",)" + unset + "}"},
      {"invalid UTF-8 replaced, not fatal", "{\"name\":\"M\xFCller\"}", "{\"name\":\"M\xEF\xBF\xBDller\"," + unset + "}"},
      {"line separators escaped", "{\"name\":\"a\xE2\x80\xA8" "b\"}", R"({"name":"a\u2028b",)" + unset + "}"},

      {"text where a number belongs", R"({"count":"3"})", "", "field count"},
      {"fraction where an integer belongs", R"({"count":1.5})", "", "field count"},
      {"integer beyond 64 bits", R"({"count":18446744073709551616})", "", "field count"},
      {"text where a boolean belongs", R"({"flag":"true"})", "", "field flag"},
      {"number where text belongs", R"({"name":7})", "", "field name"},
      {"wrong type inside a list", R"({"tags":["a",1]})", "", "field tags"},
      {"object where a list belongs", R"({"tags":{"a":1}})", "", "field tags"},
      {"time that is not RFC 3339", R"({"at":"2024-01-31 23:59:59"})", "", "RFC 3339"},
      {"time without offset", R"({"at":"2024-01-31T23:59:59"})", "", "RFC 3339"},
      {"impossible date", R"({"at":"2023-02-29T00:00:00Z"})", "", "RFC 3339"},
      {"time as a number", R"({"at":1706745599})", "", "field at"},
      {"malformed UUID", R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964f"})", "", "UUID"},
      {"empty UUID", R"({"id":""})", "", "UUID"},
      {"Base64 without padding", R"({"blob":"aGVsbG8"})", "", "base64"},
      {"Base64 with a foreign character", R"({"blob":"aGVs*G8="})", "", "base64"},
      {"a list instead of a record", "[]", "", "cannot unmarshal array"},
      {"empty text", "", "", "unexpected end of JSON input"},
      {"truncated text", R"({"name":"a","cou)", "", "unexpected end of JSON input"},
      {"trailing garbage", R"({"name":"a"}x)", "", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = Unmarshal<Sample>(c.input);
    // An empty written value selects the failure path, so no case can expect a successful decode
    // to write an empty string.
    if (c.written.empty()) {
      // The streamed Marshal is only evaluated when the assertion fails, that is when decoding
      // succeeded unexpectedly, and it shows what was produced.
      ASSERT_FALSE(decoded) << Marshal(*decoded);
      EXPECT_TRUE(decoded.error().Contains(c.error)) << decoded.error().message();
    } else {
      ASSERT_TRUE(decoded) << decoded.error().message();
      // Writing back what was decoded proves both directions at once; for example, "NAME" is read
      // through case folding and then written as "name".
      EXPECT_EQ(Marshal(*decoded), c.written);
    }
  }
}

// Text the parser itself refuses with an exception of its own (numbers beyond a double)
// is an error like any other, wherever it sits; found by fuzzing the record decoders.
// Every parse refuses nesting past 1,000 levels before any recursive step sees it; brackets
// inside strings do not count.
TEST(JsonRules, NestingIsBoundedAtTheParsePoint) {
  // Builds n opening then n closing brackets; for example, nested(2) is "[[]]", two levels deep.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit is inclusive: exactly 1000 levels parse.
  EXPECT_TRUE(ParseJson(nested(1000)));
  // One level past the limit, a very deep balanced text and 100000 unclosed braces all fail with
  // the same nesting message rather than running out of stack or reporting an unexpected end.
  for (const std::string& text : {nested(1001), nested(200000), std::string(100000, '{')}) {
    auto r = ParseJson(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid JSON: nesting deeper than 1000 levels");
  }
  // 5000 brackets inside a string are text, not nesting, so the parse succeeds.
  EXPECT_TRUE(ParseJson("[\"" + std::string(5000, '[') + "\"]"));
  using Object = std::map<std::string, Json>;
  // The same bound holds when decoding goes through Unmarshal into a map, with the deep value
  // sitting inside an object.
  EXPECT_FALSE(Unmarshal<Object>(R"({"a":)" + nested(1001) + "}"));
}

TEST(JsonRules, UnparsableNumbersAreErrors) {
  // The out-of-range number sits alone, as an object field, deep in a list, and beside a
  // well-formed transaction ID; each position must give the same error.
  for (const char* text : {"1e999", "-1E400", R"({"port":1e999})", R"({"data":{"x":[1,2,3e400]}})",
                           R"({"transactionId":"0f8fad5b-d9cb-469f-a165-70867728950e","data":1e309})"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "json: cannot unmarshal number out of range");
    // Record decoders must refuse the same text rather than let the parser's own failure escape
    // them.
    EXPECT_FALSE(Unmarshal<MQTTPayload>(text));
    EXPECT_FALSE(Unmarshal<AppConfig>(text));
  }
  // 1.7e308 is within double range, so parsing succeeds; the refusal comes from port being an
  // integer field.
  auto big = Unmarshal<AccessControlDevice>(R"({"port":1.7e308,"model":"m"})");
  EXPECT_FALSE(big) << "a float is not an integer";
}

// An unmarked list is written as [] when it exists and as null when it does not; a record
// whose list may be absent declares it optional.
TEST(JsonRules, ListsThatDoNotExistAreNull) {
  struct Lists {
    std::vector<std::string> Always;
    std::optional<std::vector<std::string>> Maybe;
    // Both fields are Key fields, so both are written even when empty.
    static auto JsonFields() { return std::make_tuple(Key("always", &Lists::Always), Key("maybe", &Lists::Maybe)); }
  };
  Lists l;
  // A default vector exists and writes [], while an optional that holds nothing writes null.
  EXPECT_EQ(Marshal(l), R"({"always":[],"maybe":null})");
  l.Maybe.emplace();
  EXPECT_EQ(Marshal(l), R"({"always":[],"maybe":[]})");
  // null on the plain list is accepted, and null on the optional leaves it without a value.
  auto back = Unmarshal<Lists>(R"({"always":null,"maybe":null})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Maybe.has_value());
  // An empty list on the optional makes it hold a value, which tells it apart from null or
  // absence.
  back = Unmarshal<Lists>(R"({"maybe":[]})");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Maybe.has_value());
}

TEST(JsonRules, DecodedValuesAreTyped) {
  auto s = Unmarshal<Sample>(R"({"blob":"aGk=","at":"2024-01-31T23:59:59+07:00","any":{"n":1},"id":null})");
  ASSERT_TRUE(s) << s.error().message();
  // Blob holds the decoded bytes, not the Base64 text.
  EXPECT_EQ(s->Blob.data, "hi");
  // The offset is kept in seconds: 7 × 3600 = 25200.
  EXPECT_EQ(s->At.Offset(), 7 * 3600);
  // The Unix value is the UTC instant: 23:59:59 at +07:00 minus seven hours.
  EXPECT_EQ(s->At.Unix(), 1706720399);  // 2024-01-31T16:59:59Z
  EXPECT_TRUE(s->Any.is_object());
  EXPECT_FALSE(s->Id.has_value());
}

// Indentation is two spaces per level with ": " after each key. Omitted fields stay omitted, so
// count, flag and the rest do not appear.
TEST(JsonRules, IndentedOutputUsesTwoSpacesAndNoTrailingNewline) {
  Sample s;
  s.Name = "x";
  s.Tags = {"a"};
  EXPECT_EQ(MarshalIndent(s), "{\n  \"name\": \"x\",\n  \"at\": \"0001-01-01T00:00:00Z\",\n  \"tags\": [\n    \"a\"\n  ]\n}");
}

TEST(JsonRules, WrittenTimesKeepTheirOwnOffset) {
  // FromUnix takes seconds, nanoseconds and an offset in seconds. 1706745599 is
  // 2024-01-31T23:59:59Z; at -09:30 it is written 14:29:59, and 1000 ns becomes .000001.
  const struct {
    Time t;
    const char* text;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1706745599, 0, 7 * 3600), "2024-02-01T06:59:59+07:00"},
      {Time::FromUnix(1706745599, 1000, -(9 * 3600 + 30 * 60)), "2024-01-31T14:29:59.000001-09:30"},
      {Time::FromUnix(-1, 500000000, 0), "1969-12-31T23:59:59.5Z"},
  };
  // Each text must parse back and write identically, so offset and fraction survive a round trip.
  // In the last case, -1 s plus 0.5 s lands half a second before the epoch.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.ToRFC3339(), c.text);
    auto back = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->ToRFC3339(), c.text);
  }
}

TEST(FormatDuration, PrintsLikeGoDurations) {
  using namespace std::chrono;
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},           {1500ms, "1.5s"},           {20s, "20s"},          {5min, "5m0s"},
      {500ms, "500ms"},      {90s, "1m30s"},             {1h, "1h0m0s"},        {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"}, {-1500ms, "-1.5s"},      {2h + 3min + 4005ms, "2h3m4.005s"},
      {1ns, "1ns"},          {Duration(1000000001), "1.000000001s"},
  };
  // Below one second the value uses the largest smaller unit that keeps it at least 1 (999ns,
  // 500ms). From a second up it splits into h, m and s, with lower parts written even when zero
  // (5m0s, 1h0m0s) and only the needed fractional digits (4.005s, 1.000000001s).
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// Exact keys and order of the shared records: a misspelt or reordered key breaks the core.
TEST(Records, WrittenKeysAndOrder) {
  AccessControlDevice d;
  // The comma operator chains the assignments, so each line fills several fields.
  d.ID = "d1", d.Name = "n", d.Type = "t", d.Brand = "b", d.Series = "s", d.Model = "m", d.IPAddress = "10.0.0.2";
  d.Port = 80, d.Protocol = "http", d.Username = "u", d.Password = "p", d.Token = "tk", d.AccessToken = "at";
  d.APIToken = "api", d.SerialNumber = "sn", d.MACAddress = "mac", d.FirmwareVersion = "fw", d.Status = "ONLINE";
  d.ChannelNo = 2, d.RTSPURL = "rtsp://x", d.AccessControlServerID = "srv";

  AccessControlServer s;
  s.ID = "s1", s.Name = "n", s.Brand = "b", s.Series = "s", s.Model = "m", s.IPAddress = "ip", s.Port = 1;
  s.Protocol = "https", s.Username = "u", s.Password = "p", s.APIToken = "api", s.AccessToken = "at";
  s.SerialNumber = "sn", s.MACAddress = "mac", s.Status = "OFFLINE", s.Information = "i";

  Person p;
  p.ID = "p1";
  p.AccessibleDeviceIDs = {"d1"};

  AccessEventSchema e;
  e.Result = "PASS";
  // Written under captureImageBytes as standard Base64.
  e.CaptureImageBytes.data = "img";
  e.PersonInformation.Age = 30;
  e.DeviceInformation.Name = "cam";

  ProcessResultItem r;
  r.PersonID = "p1";
  r.Status = "SUCCESS";

  // An empty record writes only its always-kept keys, and these differ per record: a device keeps
  // model and ipAddress, a server also id and name, and a person keeps nearly every field.
  const struct {
    const char* what;
    std::string written, expected;
  } cases[] = {
      {"device, every field", Marshal(d),
       R"({"id":"d1","name":"n","type":"t","brand":"b","series":"s","model":"m","ipAddress":"10.0.0.2","port":80,)"
       R"("protocol":"http","username":"u","password":"p","token":"tk","accessToken":"at","apiToken":"api",)"
       R"("serialNumber":"sn","macAddress":"mac","firmwareVersion":"fw","status":"ONLINE","channelNo":2,)"
       R"("rtspUrl":"rtsp://x","accessControlServerId":"srv"})"},
      {"device, empty", Marshal(AccessControlDevice{}), R"({"model":"","ipAddress":""})"},
      {"server, every field", Marshal(s),
       R"({"id":"s1","name":"n","brand":"b","series":"s","model":"m","ipAddress":"ip","port":1,"protocol":"https",)"
       R"("username":"u","password":"p","apiToken":"api","accessToken":"at","serialNumber":"sn","macAddress":"mac",)"
       R"("status":"OFFLINE","information":"i"})"},
      {"server, empty", Marshal(AccessControlServer{}), R"({"id":"","name":"","model":"","ipAddress":""})"},
      {"person with unset validity", Marshal(p),
       R"({"id":"p1","fullName":"","firstName":"","middleName":"","lastName":"","personType":"","personCode":"",)"
       R"("personCategory":"","accessCardNumbers":[],"activeAt":"0001-01-01T00:00:00Z",)"
       R"("expireAt":"0001-01-01T00:00:00Z","status":"","faceImagePath":"","group":"","accessibleDeviceIds":["d1"]})"},
      {"access event, capitalised nested keys", Marshal(e),
       R"({"result":"PASS","accessMethod":"","captureImageBytes":"aW1n","recordTime":"0001-01-01T00:00:00Z",)"
       R"("confidence":0,"cardNumber":"","licensePlateText":"","PersonInformation":{"id":"","code":"",)"
       R"("firstName":"","middleName":"","lastName":"","gender":"","age":30},)"
       R"("DeviceInformation":{"id":"","Name":"cam","ipAddress":"","macAddress":""}})"},
      {"result item", Marshal(r), R"({"personId":"p1","status":"SUCCESS"})"},
      {"people response", Marshal(CoreAPIPeopleResponse{}),
       R"({"code":0,"status":"","data":[],"page":{"page":0,"size":0,"total":0,"totalPage":0}})"},
      {"keep-alive", Marshal(KeepAliveSchema{}), R"({"deviceStatus":[],"recordTime":"0001-01-01T00:00:00Z"})"},
      {"person command", Marshal(PersonAndDeviceIDs{}), R"({"personDataList":[],"deviceIds":[]})"},
      {"function result", Marshal(FunctionExecuteResult{}),
       R"({"targetId":"","targetType":"","function":"","success":false,"latencyMs":0,"rawResponse":""})"},
  };
  // Comparing the whole text checks key spelling, letter case and order together.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.what;
}

TEST(Records, EnvelopeEdgeCases) {
  MQTTPayload answer;
  answer.TransactionID = Uuid::Parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  // Success is optional, so a present false is written; only an unset Success is left out.
  answer.Success = false;
  EXPECT_EQ(Marshal(answer), R"({"transactionId":"0f8fad5b-d9cb-469f-a165-70867728950e","success":false})");

  answer.Message = "done";
  // An empty object in Data is still written as {}.
  answer.Data = Json::object();
  EXPECT_EQ(Marshal(answer),
            R"({"transactionId":"0f8fad5b-d9cb-469f-a165-70867728950e","success":false,"message":"done","data":{}})");

  // One malformed UUID fails the whole decode, even though the other fields are valid.
  auto bad = Unmarshal<MQTTPayload>(R"({"transactionId":"not-a-uuid","responseTopic":"r","data":{"a":1}})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Contains("UUID"));

  // A key in other letter case and an upper-case UUID are accepted, and Data may be any JSON kind,
  // here a list.
  auto ok = Unmarshal<MQTTPayload>(
      R"({"TransactionId":"0F8FAD5B-D9CB-469F-A165-70867728950E","responseTopic":"","data":[1,"x"]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->TransactionID->ToString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // An empty responseTopic is present as "", which differs from absent.
  EXPECT_EQ(ok->ResponseTopic, std::optional<std::string>(""));
  EXPECT_FALSE(ok->Success.has_value());
  EXPECT_EQ(ok->Data, Json::parse(R"([1,"x"])"));
}

TEST(Records, ServerIdEmptyDiffersFromAbsent) {
  AccessControlDevice d;
  EXPECT_EQ(Marshal(d), R"({"model":"","ipAddress":""})");
  // AccessControlServerID is optional: unset it is omitted, and set to empty it is written as "".
  d.AccessControlServerID = "";
  EXPECT_EQ(Marshal(d), R"({"model":"","ipAddress":"","accessControlServerId":""})");

  auto back = Unmarshal<AccessControlDevice>(R"({"accessControlServerId":""})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessControlServerID, std::optional<std::string>(""));
  back = Unmarshal<AccessControlDevice>(R"({"accessControlServerId":null})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->AccessControlServerID.has_value());
}

TEST(Records, GetTokenPrefersTokenThenAccessTokenThenApiToken) {
  const struct {
    const char *token, *access, *api, *want;
  } cases[] = {
      {"", "", "api", "api"}, {"tok", "", "api", "tok"}, {"", "acc", "api", "acc"},
      {"tok", "acc", "api", "tok"}, {"", "", "", ""},
  };
  // Each later token is used only when every earlier one is empty; when all are empty the result
  // is empty.
  for (const auto& c : cases) {
    AccessControlDevice d;
    d.Token = c.token, d.AccessToken = c.access, d.APIToken = c.api;
    EXPECT_EQ(d.GetToken(), c.want);
    EXPECT_EQ(GetToken(&d), c.want);
  }
  // The free function accepts a null device and returns an empty string.
  EXPECT_EQ(GetToken(nullptr), "");
}

}  // namespace
}  // namespace norvane
