/*
 * Decodes access-controller pushes into an Event, then classifies and maps it. A push is either a
 * bare JSON or XML event, or multipart with an event part and a picture. DecodePush picks the
 * parts, DecodeEventText chooses XML or JSON by the first non-space character, and Fill reads both
 * through Source so one set of key lookups serves either shape. Stamps without an offset are
 * resolved in a given zone. Classify turns major and sub codes into a kind, method and result, and
 * MapEvent builds the AccessEventSchema.
 */
#include "ingest/minmoe_events.h"

#include <cctype>
#include <ctime>

#include <pugixml.hpp>

#include "core/json.h"
#include "core/text.h"
#include "ingest/multipart.h"

namespace norvane::minmoe {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// At most 18 characters, so the digits can never overflow int64. An optional sign is allowed: " +7
// " gives 7, while "1.0", "-" or "" give nothing.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  std::string t = Trim(s);
  if (t.empty() || t.size() > 18) return std::nullopt;
  size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (!IsDigit(t[i])) return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return t[0] == '-' ? -v : v;
}

// Counts days from 1970-01-01 to a proleptic Gregorian date, with years counted from March so the
// leap day falls last. For 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and
// 4*146097+135080-719468 gives 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads `n` digits at `at`; advances it.
std::optional<int64_t> Digits(std::string_view s, size_t& at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[at + i])) return std::nullopt;
    v = v * 10 + (s[at + i] - '0');
  }
  at += n;
  return v;
}

// An empty zone means UTC. An unresolvable zone falls back to the host's offset at that moment.
// The second lookup matters near an offset change, where the instant reached through the first
// guess can fall on the other side; if it fails, the first result stands.
int32_t OffsetOfZone(std::string_view zone, int64_t local_seconds) {
  if (zone.empty()) return 0;
  // The offset at the wall time read as UTC, then again at the instant that gives.
  auto first = ZoneOffset(zone, Time::FromUnix(local_seconds));
  if (!first) {
    std::time_t tt = static_cast<std::time_t>(local_seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return static_cast<int32_t>(tm.tm_gmtoff);
  }
  auto second = ZoneOffset(zone, Time::FromUnix(local_seconds - *first));
  return second ? *second : *first;
}

}  // namespace

// ISO 8601 as terminals write it: "2024-05-01T08:30:00+07:00", "...Z", "+0700", a space for
// the T, fractional seconds, or no offset at all (the terminal's local time).
std::optional<Time> ParseDateTime(std::string_view text, std::string_view local_zone) {
  // A full RFC 3339 stamp is taken as is; only other forms reach the hand parser below.
  std::string s = Trim(text);
  if (auto t = Time::ParseRFC3339(s)) return t;
  size_t at = 0;
  auto y = Digits(s, at, 4);
  if (!y || at >= s.size() || s[at++] != '-') return std::nullopt;
  auto mo = Digits(s, at, 2);
  if (!mo || at >= s.size() || s[at++] != '-') return std::nullopt;
  auto d = Digits(s, at, 2);
  if (!d || at >= s.size() || (s[at] != 'T' && s[at] != ' ')) return std::nullopt;
  ++at;
  auto h = Digits(s, at, 2);
  if (!h || at >= s.size() || s[at++] != ':') return std::nullopt;
  auto mi = Digits(s, at, 2);
  if (!mi || at >= s.size() || s[at++] != ':') return std::nullopt;
  auto sec = Digits(s, at, 2);
  if (!sec) return std::nullopt;
  // Each field is checked against a fixed range: month 1-12, day 1-31, hour to 23, minute to 59,
  // second to 60.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  int64_t nanos = 0;
  // A dot or comma starts a fraction. Up to nine digits are kept as nanoseconds and the rest are
  // read and dropped, so ".5" gives 500000000.
  if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
    ++at;
    int digits = 0;
    while (at < s.size() && IsDigit(s[at])) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[at] - '0');
        ++digits;
      }
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // This is the wall time read as UTC, with the offset subtracted at the end. "2024-05-01
  // 08:30:00+0700" gives offset 25200 and the instant 01:30 UTC.
  int64_t local = DaysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *sec;
  int32_t offset = 0;
  // No suffix means the terminal's local time, resolved through local_zone.
  if (at == s.size()) {
    offset = OffsetOfZone(local_zone, local);
  } else if (s[at] == 'Z' && at + 1 == s.size()) {
    offset = 0;
  } else if (s[at] == '+' || s[at] == '-') {
    int sign = s[at] == '-' ? -1 : 1;
    ++at;
    auto oh = Digits(s, at, 2);
    if (!oh) return std::nullopt;
    int64_t om = 0;
    if (at < s.size() && s[at] == ':') ++at;
    if (at < s.size()) {
      auto m = Digits(s, at, 2);
      if (!m) return std::nullopt;
      om = *m;
    }
    if (at != s.size() || *oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<int32_t>(sign * (*oh * 3600 + om * 60));
  } else {
    return std::nullopt;
  }
  return Time::FromUnix(local - offset, static_cast<int32_t>(nanos), offset);
}

namespace {

// Field access over both shapes of the event.
struct Source {
  virtual ~Source() = default;
  // Returns the value under a key as text, or nothing when absent, so Fill never needs to know
  // whether it reads JSON or XML.
  virtual std::optional<std::string> Text(std::string_view key) const = 0;
};

std::optional<int64_t> IntOf(const Source& src, std::string_view key) {
  auto t = src.Text(key);
  return t ? ParseDecimal(*t) : std::nullopt;
}

struct JsonSource : Source {
  const Json* obj;
  explicit JsonSource(const Json* o) : obj(o) {}
  std::optional<std::string> Text(std::string_view key) const override {
    if (!obj || !obj->is_object()) return std::nullopt;
    const Json* v = jsonrules::FindKey(*obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    if (v->is_number_integer()) return v->dump();
    // Whole floats within ±1e15 print as integers, so 12.0 becomes "12" and IntOf still parses it;
    // 12.5 keeps its JSON form and IntOf yields nothing. Objects and arrays give nothing.
    if (v->is_number_float()) {
      double f = v->get<double>();
      if (f == static_cast<double>(static_cast<int64_t>(f)) && f > -1e15 && f < 1e15)
        return std::to_string(static_cast<int64_t>(f));
      return v->dump();
    }
    return std::nullopt;
  }
};

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node ChildNamed(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) return c;
  return {};
}

struct XmlSource : Source {
  pugi::xml_node node;
  explicit XmlSource(pugi::xml_node n) : node(n) {}
  // Gives the child's first text untrimmed; IntOf trims through ParseDecimal, and a missing node
  // or child gives nothing.
  std::optional<std::string> Text(std::string_view key) const override {
    if (!node) return std::nullopt;
    pugi::xml_node c = ChildNamed(node, key);
    if (!c) return std::nullopt;
    return std::string(c.child_value());
  }
};

// Alert fields are always read. Access fields are read only when an access event exists; otherwise
// the Event keeps its own defaults. major and sub become -1 when missing or not a plain integer,
// and an unparsable dateTime leaves date_time as it was. employeeNoString wins over employeeNo
// unless it trims to empty. currentEvent is true for any value except "false" in any case, and is
// untouched when absent.
void Fill(const Source& alert, const Source& access, bool has_access, std::string_view zone, Event& out) {
  out.ip_address = alert.Text("ipAddress").value_or("");
  out.mac_address = alert.Text("macAddress").value_or("");
  out.event_type = alert.Text("eventType").value_or("");
  if (auto dt = alert.Text("dateTime"))
    if (auto t = ParseDateTime(*dt, zone)) out.date_time = *t;
  out.has_access_event = has_access;
  if (!has_access) return;
  out.major = IntOf(access, "majorEventType").value_or(-1);
  out.sub = IntOf(access, "subEventType").value_or(-1);
  out.device_name = access.Text("deviceName").value_or("");
  out.name = Trim(access.Text("name").value_or(""));
  out.card_no = Trim(access.Text("cardNo").value_or(""));
  out.employee_no = Trim(access.Text("employeeNoString").value_or(""));
  if (out.employee_no.empty()) out.employee_no = Trim(access.Text("employeeNo").value_or(""));
  out.serial_no = IntOf(access, "serialNo");
  if (auto current = access.Text("currentEvent")) out.current_event = Trim(ToLower(*current)) != "false";
}

Result<void> DecodeEventText(std::string_view text, std::string_view zone, Event& out) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail(Error("event part is empty"));
  // The XML root is taken whatever its name, and its AccessControllerEvent child may be absent.
  if (text[first] == '<') {
    pugi::xml_document doc;
    auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) return Fail(Errorf("failed to parse event XML: {}", parsed.description()));
    pugi::xml_node root = doc.document_element();
    pugi::xml_node access = ChildNamed(root, "AccessControllerEvent");
    Fill(XmlSource(root), XmlSource(access), static_cast<bool>(access), zone, out);
    return {};
  }
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Wrap("failed to parse event JSON", parsed.error()));
  const Json* root = &*parsed;
  if (!root->is_object()) return Fail(Error("event is not a JSON object"));
  // A JSON body may wrap everything in an EventNotificationAlert object; when it does, lookups
  // start inside it.
  if (const Json* inner = jsonrules::FindKey(*root, "EventNotificationAlert"); inner && inner->is_object())
    root = inner;
  const Json* access = jsonrules::FindKey(*root, "AccessControllerEvent");
  bool has_access = access && access->is_object();
  Fill(JsonSource(root), JsonSource(has_access ? access : nullptr), has_access, zone, out);
  return {};
}

// A JSON or XML content type is enough, and any other stated type outside text/ rules the part
// out. A text or missing type is judged by whether the body starts with "{" or "<".
bool LooksLikeEvent(const MultipartPart& part) {
  std::string type = ToLower(part.content_type);
  if (Contains(type, "json") || Contains(type, "xml")) return true;
  if (!type.empty() && !type.starts_with("text/")) return false;
  size_t first = part.body.find_first_not_of(" \t\r\n");
  return first != std::string::npos && (part.body[first] == '{' || part.body[first] == '<');
}

}  // namespace

Result<Event> DecodePush(std::string_view content_type, std::string_view body, std::string_view local_zone) {
  Event out;
  std::string type = ToLower(Trim(content_type));
  if (!type.starts_with("multipart/")) {
    if (auto ok = DecodeEventText(body, local_zone, out); !ok) return Fail(ok.error());
    return out;
  }
  // The first image part becomes the picture and later ones are ignored; only the first part that
  // looks like an event is decoded.
  auto parts = ReadMultipartRequest(content_type, body);
  if (!parts) return Fail(Wrap("failed to read multipart push", parts.error()));
  const MultipartPart* event = nullptr;
  for (const auto& part : *parts) {
    if (ToLower(part.content_type).starts_with("image/")) {
      if (out.picture.empty()) out.picture = part.body;
    } else if (!event && LooksLikeEvent(part)) {
      event = &part;
    }
  }
  if (!event) return Fail(Error("multipart push holds no event part"));
  std::string picture = std::move(out.picture);
  if (auto ok = DecodeEventText(event->body, local_zone, out); !ok) return Fail(ok.error());
  out.picture = std::move(picture);
  return out;
}

// Only major 5 gives access or door kinds; 2 and 3 give exception and operation with no method or
// result. For example, (5, 75) gives face success, (5, 22) gives door and (1, 75) gives unknown.
Classification Classify(int64_t major, int64_t sub) {
  if (major == 2) return {Kind::kException, "", ""};
  if (major == 3) return {Kind::kOperation, "", ""};
  if (major != 5) return {Kind::kUnknown, "", ""};
  auto access = [](const char* method, bool pass) { return Classification{Kind::kAccess, method, pass ? "success" : "fail"}; };
  switch (sub) {
    case 75: return access("face", true);
    case 76: case 80: return access("face", false);
    case 77: case 54: case 57: case 60: case 63: case 66: case 153: return access("combined", true);
    case 78: case 79: case 55: case 56: case 58: case 59: case 61: case 62: case 64: case 65: case 67: case 68:
      return access("combined", false);
    case 1: return access("card", true);
    case 2: return access("combined", true);
    case 3: case 4: return access("combined", false);
    case 6: case 7: case 8: case 9: case 10: return access("card", false);
    case 38: return access("fingerprint", true);
    case 39: case 49: return access("fingerprint", false);
    case 101: case 181: return access("pin", true);
    case 102: case 151: case 152: return access("pin", false);
    case 113: return access("", false);  // block-listed person, whatever credential was shown
    default: break;
  }
  if (sub >= 21 && sub <= 28) return {Kind::kDoor, "", ""};
  return {Kind::kUnknown, "", ""};
}

// Any value not named in the switch, kUnknown included, reads as "unknown".
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kAccess: return "access";
    case Kind::kDoor: return "door";
    case Kind::kException: return "exception";
    case Kind::kOperation: return "operation";
    case Kind::kUnknown: break;
  }
  return "unknown";
}

// A 32-character hex string is lower-cased and dashed 8-4-4-4-12, so
// "ABCDEF0123456789ABCDEF0123456789" gives "abcdef01-2345-6789-abcd-ef0123456789". Anything else
// is returned unchanged.
std::string PersonIdFromEmployeeNo(std::string_view no) {
  if (no.size() != 32) return std::string(no);
  for (char c : no)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string(no);
  std::string lower = ToLower(no);
  return lower.substr(0, 8) + "-" + lower.substr(8, 4) + "-" + lower.substr(12, 4) + "-" + lower.substr(16, 4) + "-" +
         lower.substr(20);
}

// RecordTime falls back to the current time when the event carried no usable dateTime. Code keeps
// the employee number as received, while ID may be its dashed form.
AccessEventSchema MapEvent(const Event& event, const Classification& c, const std::string& device_id) {
  AccessEventSchema r;
  r.AccessMethod = c.method;
  r.Result = c.result;
  r.RecordTime = event.date_time.IsZero() ? Time::Now() : event.date_time;
  r.CardNumber = event.card_no;
  if (!event.employee_no.empty()) {
    r.PersonInformation.ID = PersonIdFromEmployeeNo(event.employee_no);
    r.PersonInformation.Code = event.employee_no;
  }
  // The core joins first and last name with one space.
  if (auto space = event.name.find(' '); space != std::string::npos) {
    // Splits at the first space only, so "a b c" gives first a and last "b c".
    r.PersonInformation.FirstName = event.name.substr(0, space);
    r.PersonInformation.LastName = Trim(event.name.substr(space + 1));
  } else {
    r.PersonInformation.FirstName = event.name;
  }
  r.DeviceInformation.ID = device_id;
  r.DeviceInformation.Name = event.device_name;
  r.DeviceInformation.IPAddress = event.ip_address;
  r.DeviceInformation.MACAddress = event.mac_address;
  r.CaptureImageBytes.data = event.picture;
  return r;
}

}  // namespace norvane::minmoe
