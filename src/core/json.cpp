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

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    if (Trim(text).empty()) return Fail("unexpected end of JSON input");
    // nlohmann reports a premature end as "unexpected end of input"
    if (std::string_view(e.what()).find("unexpected end of input") != std::string_view::npos)
      return Fail("unexpected end of JSON input");
    return Fail(Errorf("invalid JSON: {}", e.what()));
  }
}

namespace {
std::string EscapeHtml(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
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
