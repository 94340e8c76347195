#pragma once
// Reading single values out of vendor event JSON: keys matched exactly or else ignoring
// letter case, null taken as absent, a value of the wrong type an error naming the key.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace norvane::eventjson {

// The value under `key` of an object; null when `obj` is no object or the key is absent.
inline const Json* Child(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* v = jsonrules::FindKey(obj, key);
  return v && !v->is_null() ? v : nullptr;
}

// The first element of the list under `key`; null when absent, empty or not a list.
inline const Json* First(const Json& obj, std::string_view key) {
  const Json* list = Child(obj, key);
  if (!list || !list->is_array() || list->empty()) return nullptr;
  return &(*list)[0];
}

inline Result<void> ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Child(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Fail(Errorf("json: cannot unmarshal {} into field {} of type string", jsonrules::TypeName(*v), key));
  out = v->get<std::string>();
  return {};
}

inline Result<void> ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Child(obj, key);
  if (!v) return {};
  bool too_big = v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX);
  if (!v->is_number_integer() || too_big)
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type int", jsonrules::TypeName(*v), key));
  out = v->get<int64_t>();
  return {};
}

}  // namespace norvane::eventjson
