/*
 * Decodes a B3R report body into a Report by searching for known keys instead of expecting a fixed
 * layout. JSON bodies are walked recursively, and Take fills each field from the first key that
 * supplies it. Multipart bodies are sorted part by part: image parts become the picture, JSON
 * parts go through the same walk, and other text parts reach Take as a JSON string under the
 * part's name. Only top-level JSON keys or part names are recorded in top_keys.
 */
#include "ingest/b3r_reports.h"

#include "core/crypto.h"
#include "core/json.h"
#include "core/text.h"
#include "ingest/multipart.h"

namespace norvane::b3r {

namespace {

constexpr int kMaxDepth = 8;

// JPEG is recognised by a leading FF D8, PNG by "PNG" right after the first byte.
bool IsImageBytes(std::string_view b) {
  return (b.size() > 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) ||
         (b.size() > 4 && b.substr(1, 3) == "PNG");
}

// A Base64 picture, with or without a data: prefix; empty when the text is none.
std::string PictureFrom(std::string_view text) {
  // Text shorter than 64 characters is never treated as a picture, so short IDs in fields named
  // like images are not decoded.
  if (text.size() < 64) return {};
  if (text.starts_with("data:")) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return {};
    text.remove_prefix(comma + 1);
  }
  auto bytes = Base64Decode(Trim(text));
  // Bytes that decode but are neither JPEG nor PNG are discarded, so a matching key name alone
  // cannot fill picture.
  return bytes && IsImageBytes(*bytes) ? *bytes : std::string();
}

std::optional<int64_t> IntValue(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // Fractions are truncated toward zero, and string values such as " 42 " are parsed after
  // trimming.
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) return ParseInt(Trim(v.get<std::string>()));
  return std::nullopt;
}

Time TimeFrom(const Json& v) {
  if (v.is_string())
    if (auto t = Time::ParseRFC3339(v.get<std::string>())) return *t;
  auto n = IntValue(v);
  // Zero, negative or unreadable values leave the time unset, so the handler falls back to the
  // current time.
  if (!n || *n <= 0) return {};
  // Milliseconds since 1970 when it is that large, else seconds.
  if (*n > 100000000000LL) return Time::FromUnix(*n / 1000, static_cast<int32_t>(*n % 1000) * 1000000).In(Time::Now().Offset());
  return Time::FromUnix(*n).In(Time::Now().Offset());
}

void Take(std::string_view key, const Json& v, Report& r) {
  std::string k = ToLower(key);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Each field keeps the first value met in walk order; later keys with the same name are
    // ignored.
    if (k == "description" && r.description.empty()) r.description = s;
    else if (k == "facetoken" && r.face_token.empty()) r.face_token = s;
    else if (k == "imageid" && r.image_id.empty()) r.image_id = s;
    else if (r.picture.empty() && (Contains(k, "image") || Contains(k, "img") || Contains(k, "picture") ||
                                   Contains(k, "photo") || Contains(k, "capture")))
      r.picture = PictureFrom(s);
  }
  // Channel and time are checked for any value type, so both numeric and string channels are
  // accepted.
  if (!r.channel && (k == "videono" || k == "channelno" || k == "channelid" || k == "videoid" || k == "channel"))
    r.channel = IntValue(v);
  if (r.time.IsZero() && (k == "timestamp" || k == "capturetime" || k == "time" || k == "eventtime"))
    r.time = TimeFrom(v);
}

void Walk(const Json& node, int depth, Report& r) {
  // Nesting deeper than eight levels is ignored, which bounds the recursion.
  if (depth > kMaxDepth) return;
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      Take(it.key(), it.value(), r);
      if (it.value().is_structured()) Walk(it.value(), depth + 1, r);
    }
  } else if (node.is_array()) {
    // Array elements have no key, so only objects inside arrays contribute fields.
    for (const auto& e : node) Walk(e, depth + 1, r);
  }
}

Result<void> DecodeJson(std::string_view text, Report& r, bool top) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(Wrap("failed to parse report JSON", parsed.error()));
  if (!parsed->is_object()) return Fail(Error("report is not a JSON object"));
  // Only the body's own top-level keys are recorded; keys from JSON parts inside multipart are
  // not.
  if (top)
    for (auto it = parsed->begin(); it != parsed->end(); ++it) r.top_keys.push_back(it.key());
  Walk(*parsed, 0, r);
  return {};
}

}  // namespace

Result<Report> DecodeReport(std::string_view content_type, std::string_view body) {
  Report r;
  if (!ToLower(Trim(content_type)).starts_with("multipart/")) {
    if (auto ok = DecodeJson(body, r, true); !ok) return Fail(ok.error());
    return r;
  }
  auto parts = ReadMultipartRequest(content_type, body);
  if (!parts) return Fail(Wrap("failed to read multipart report", parts.error()));
  for (const auto& part : *parts) {
    r.top_keys.push_back(part.name);
    std::string type = ToLower(part.content_type);
    // A part is an image by its declared type or, for a file part, by JPEG/PNG bytes; only the
    // first such part becomes the picture.
    if (type.starts_with("image/") || (part.IsFile() && IsImageBytes(part.body))) {
      if (r.picture.empty()) r.picture = part.body;
      continue;
    }
    size_t first = part.body.find_first_not_of(" \t\r\n");
    // A part is treated as JSON by its type or by a body starting with '{' after whitespace.
    if (Contains(type, "json") || (first != std::string::npos && part.body[first] == '{')) {
      (void)DecodeJson(part.body, r, false);  // a broken part leaves the others
      continue;
    }
    // Other fields are wrapped as a JSON string, so Take sees the trimmed text and IntValue or
    // TimeFrom can still read numbers from it.
    Take(part.name, Json(Trim(part.body)), r);
  }
  return r;
}

}  // namespace norvane::b3r
