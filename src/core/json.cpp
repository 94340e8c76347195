#include "core/json.h"

#include "core/text.h"

namespace norvane {
namespace jsonrules {

const char* TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

bool DecodeError(std::string& err, const Json& j, std::string_view what, std::string_view path) {
  std::string value = TypeName(j);
  if (j.is_number()) value = "number " + j.dump();
  if (path.empty()) err = fmt::format("json: cannot unmarshal {} into value of type {}", value, what);
  else err = fmt::format("json: cannot unmarshal {} into field {} of type {}", value, path, what);
  return false;
}

const Json* FindKey(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (EqualFold(i.key(), key)) return &i.value();
  return nullptr;
}

}  // namespace jsonrules

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogate
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;  // above U+10FFFF
  return n;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Invalid UTF-8 bytes become U+FFFD instead of failing the whole text, as the peers' JSON
// decoders do: a stray Latin-1 byte in one name must not cost a whole message or config.
std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The one bound on every JSON text the gateway parses (HTTP bodies, MQTT payloads, peer
// answers, files): copies, comparisons and dumps of a value recurse once per level.
constexpr int kMaxJsonDepth = 1000;
constexpr size_t kMaxJsonBytes = 64u << 20;

// Deepest nesting of arrays and objects (strings skipped), counting stops past `limit`. A
// linear scan, so an absurd text is refused before any recursive step sees it.
int NestingDepth(std::string_view s, int limit) {
  int depth = 0, deepest = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i)
        if (s[i] == '\\') ++i;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
}  // namespace

Result<Json> ParseJson(std::string_view input) {
  if (input.size() > kMaxJsonBytes)
    return Fail(Errorf("invalid JSON: text longer than {} bytes", kMaxJsonBytes));
  if (NestingDepth(input, kMaxJsonDepth) > kMaxJsonDepth)
    return Fail(Errorf("invalid JSON: nesting deeper than {} levels", kMaxJsonDepth));
  std::string repaired;
  std::string_view text = input;
  if (!IsValidUtf8(input)) {
    repaired = ReplaceInvalidUtf8(input);
    text = repaired;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (Trim(text).empty()) return Fail("unexpected end of JSON input");
    // A text cut short (a truncated file or message) fails past its last byte.
    if (e.byte > text.size() ||
        std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos)
      return Fail("unexpected end of JSON input");
    return Fail(Errorf("invalid JSON: {}", e.what()));
  } catch (const Json::out_of_range&) {
    // A number beyond a double (1e999) is refused by the parser with its own exception.
    return Fail("json: cannot unmarshal number out of range");
  } catch (const std::exception& e) {
    // Any other library failure is an error of this text, never the end of the process.
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

namespace {
// <, >, & and the line separators U+2028/U+2029 (which break JavaScript embedding) are
// escaped; JSON syntax itself never uses them, so the dumped text can be rewritten.
std::string EscapeHtml(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string DumpJson(const OrderedJson& j, int indent) {
  return EscapeHtml(j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string DumpJson(const Json& j, int indent) {
  return EscapeHtml(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

}  // namespace norvane
