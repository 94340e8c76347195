#include "commands/command_envelope.h"

#include <vector>

#include "core/text.h"

namespace norvane {

namespace {

constexpr std::string_view kTrimSet = "\" \r\n\t";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// Index just past the string token starting at s[i] (a double quote).
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

// Index just past the value starting at s[i]; the text is known to be valid JSON.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !IsJsonSpace(s[i])) ++i;
  return i;
}

// The raw key tokens of a valid JSON object's top-level members, in message order.
std::vector<std::string_view> TopLevelKeys(std::string_view s) {
  std::vector<std::string_view> keys;
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return keys;
  i = SkipSpace(s, i + 1);
  while (i < s.size() && s[i] == '"') {
    size_t end = SkipString(s, i);
    keys.push_back(s.substr(i, end - i));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ':') ++i;
    i = SkipValue(s, SkipSpace(s, i));
    i = SkipSpace(s, i);
    if (i < s.size() && s[i] == ',') i = SkipSpace(s, i + 1);
    else break;
  }
  return keys;
}

// Decodes one member into the envelope field whose key it names (any letter case).
// Unknown keys are skipped.
bool DecodeMember(MQTTPayload& out, const std::string& key, const Json& value, std::string& err) {
  bool matched = false, ok = true;
  std::apply(
      [&](const auto&... f) {
        ((!matched && EqualFold(key, f.key)
              ? void((matched = true, ok = jsonrules::Decode(value, out.*(f.member), err, f.key)))
              : void()),
         ...);
      },
      MQTTPayload::JsonFields());
  return ok;
}

// Text safe to hold in a JSON value: invalid UTF-8 replaced as everywhere else.
std::string ValidUtf8(std::string text) {
  auto reparsed = ParseJson(DumpJson(Json(std::move(text))));
  return reparsed && reparsed->is_string() ? reparsed->get<std::string>() : std::string();
}

// Decodes the parsed payload in message order; false with `err` at the first faulty field.
bool DecodeInOrder(std::string_view payload, const Json& parsed, MQTTPayload& out, std::string& err) {
  if (parsed.is_null()) return true;
  if (!parsed.is_object()) return jsonrules::DecodeError(err, parsed, "MQTTPayload", "");
  for (std::string_view token : TopLevelKeys(payload)) {
    auto key = ParseJson(token);
    if (!key || !key->is_string()) continue;
    auto it = parsed.find(key->get_ref<const std::string&>());
    if (it == parsed.end()) continue;
    if (!DecodeMember(out, key->get_ref<const std::string&>(), *it, err)) return false;
  }
  return true;
}

}  // namespace

std::string TrimQuotesAndSpace(std::string_view text) {
  size_t b = text.find_first_not_of(kTrimSet);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kTrimSet);
  return std::string(text.substr(b, e - b + 1));
}

int JsonNestingDepth(std::string_view s, int limit) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"') {
      i = SkipString(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return deepest;
}

DecodedEnvelope DecodeCommandEnvelope(std::string_view payload) {
  DecodedEnvelope out;
  if (payload.empty()) return out;

  std::string err;
  Result<Json> parsed = Fail("exceeded max depth");
  if (JsonNestingDepth(payload, kMaxCommandNesting) <= kMaxCommandNesting) parsed = ParseJson(payload);
  if (!parsed) err = parsed.error().message();

  if (parsed && DecodeInOrder(payload, *parsed, out.envelope, err)) {
    if (out.envelope.Data.is_null() && parsed->is_object() && !parsed->empty()) out.envelope.Data = std::move(*parsed);
    return out;
  }
  out.error = Error(err);
  out.envelope.Data = ValidUtf8(TrimQuotesAndSpace(payload));
  return out;
}

}  // namespace norvane
