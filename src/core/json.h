#pragma once
// JSON rules shared by every record, file and message:
//  - reading: unknown keys ignored, a key differing only in letter case accepted, a value
//    of the wrong type fails the whole record, null leaves a field as it was;
//  - writing: exact keys in declared order, "omit" fields left out when empty, and
//    <, >, & written as \u003c, \u003e, \u0026;
//  - times as RFC 3339 with their own offset, UUIDs canonical, bytes as standard Base64.
// A record opts in with a static `JsonFields()` listing its fields:
//   static auto JsonFields() { return std::make_tuple(Key("id", &T::ID), Omit("name", &T::Name)); }

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/error.h"
#include "core/time.h"

namespace norvane {

using Json = nlohmann::json;          // "any" values: objects keep keys sorted, as maps do
using OrderedJson = nlohmann::ordered_json;

// A byte field: standard Base64 in JSON.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

namespace jsonrules {

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
  bool omit;
};

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

const char* TypeName(const Json& j);
bool DecodeError(std::string& err, const Json& j, std::string_view what, std::string_view path);

template <class T>
OrderedJson Encode(const T& v);
template <class T>
bool Decode(const Json& j, T& out, std::string& err, std::string_view path);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Bytes>) return v.data.empty();
  else if constexpr (std::is_same_v<T, Json>) return v.is_null();
  else return false;  // records, times and UUIDs are never "empty"
}

template <class T>
OrderedJson Encode(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return OrderedJson(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : OrderedJson(nullptr);
  } else if constexpr (IsVector<T>::value) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& e : v) arr.push_back(Encode(e));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [k, e] : v) obj[k] = Encode(e);
    return obj;
  } else if constexpr (std::is_same_v<T, Time>) {
    return OrderedJson(v.ToRFC3339());
  } else if constexpr (std::is_same_v<T, Uuid>) {
    return OrderedJson(v.ToString());
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return OrderedJson(Base64Encode(v.data));
  } else if constexpr (std::is_same_v<T, Json>) {
    return OrderedJson(v);
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    return v;
  } else {
    static_assert(Record<T>, "type has no JSON form");
    OrderedJson obj = OrderedJson::object();
    std::apply(
        [&](const auto&... f) {
          ((f.omit && IsEmpty(v.*(f.member)) ? void() : void(obj[f.key] = Encode(v.*(f.member)))), ...);
        },
        T::JsonFields());
    return obj;
  }
}

// Finds a key exactly, else the first key equal to it ignoring letter case.
const Json* FindKey(const Json& obj, std::string_view key);

template <class T>
bool Decode(const Json& j, T& out, std::string& err, std::string_view path) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!Decode(j, inner, err, path)) return false;
    out = std::move(inner);
    return true;
  } else {
    if (j.is_null()) return true;  // null leaves the value as it was
    if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return DecodeError(err, j, "string", path);
      out = j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return DecodeError(err, j, "bool", path);
      out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return DecodeError(err, j, "integer", path);
        out = static_cast<T>(u);
      } else if (j.is_number_integer()) {
        auto i = j.get<int64_t>();
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return DecodeError(err, j, "integer", path);
        out = static_cast<T>(i);
      } else {
        return DecodeError(err, j, "integer", path);
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return DecodeError(err, j, "number", path);
      out = j.get<T>();
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return DecodeError(err, j, "array", path);
      T items;
      items.reserve(j.size());
      for (const auto& e : j) {
        typename T::value_type item{};
        if (!Decode(e, item, err, path)) return false;
        items.push_back(std::move(item));
      }
      out = std::move(items);
    } else if constexpr (IsStringMap<T>::value) {
      if (!j.is_object()) return DecodeError(err, j, "object", path);
      T items;
      for (auto it = j.begin(); it != j.end(); ++it) {
        typename T::mapped_type item{};
        if (!Decode(it.value(), item, err, path)) return false;
        items[it.key()] = std::move(item);
      }
      out = std::move(items);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (!j.is_string()) return DecodeError(err, j, "time", path);
      auto t = Time::ParseRFC3339(j.get_ref<const std::string&>());
      if (!t) {
        err = fmt::format("parsing time {} as RFC 3339 failed (field {})", j.dump(), path);
        return false;
      }
      out = *t;
    } else if constexpr (std::is_same_v<T, Uuid>) {
      if (!j.is_string()) return DecodeError(err, j, "UUID", path);
      auto u = Uuid::Parse(j.get_ref<const std::string&>());
      if (!u) {
        err = fmt::format("invalid UUID {} (field {})", j.dump(), path);
        return false;
      }
      out = *u;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (!j.is_string()) return DecodeError(err, j, "bytes", path);
      auto b = Base64Decode(j.get_ref<const std::string&>());
      if (!b) {
        err = fmt::format("illegal base64 data (field {})", path);
        return false;
      }
      out.data = std::move(*b);
    } else if constexpr (std::is_same_v<T, Json>) {
      out = j;
    } else {
      static_assert(Record<T>, "type has no JSON form");
      if (!j.is_object()) return DecodeError(err, j, "object", path);
      bool ok = true;
      std::apply(
          [&](const auto&... f) {
            ((ok = ok && [&] {
               const Json* v = FindKey(j, f.key);
               return v == nullptr || Decode(*v, out.*(f.member), err, f.key);
             }()),
             ...);
          },
          T::JsonFields());
      return ok;
    }
    return true;
  }
}

}  // namespace jsonrules

template <class C, class M>
constexpr jsonrules::Field<C, M> Key(const char* key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr jsonrules::Field<C, M> Omit(const char* key, M C::*member) {
  return {key, member, true};
}

// Parses JSON text; errors read like Go's ("unexpected end of JSON input", ...).
Result<Json> ParseJson(std::string_view text);

// Serialises with the escaping rule (<, >, & as \uXXXX); indent < 0 is compact.
std::string DumpJson(const OrderedJson& j, int indent = -1);
std::string DumpJson(const Json& j, int indent = -1);

template <class T>
OrderedJson ToJson(const T& v) {
  return jsonrules::Encode(v);
}

template <class T>
std::string Marshal(const T& v) {
  return DumpJson(jsonrules::Encode(v));
}

template <class T>
std::string MarshalIndent(const T& v, int indent = 2) {
  return DumpJson(jsonrules::Encode(v), indent);
}

// Decodes an already parsed value (for example the "data" of an MQTT envelope).
template <class T>
Result<T> FromJson(const Json& j) {
  T out{};
  std::string err;
  if (!jsonrules::Decode(j, out, err, "")) return Fail(Error(err));
  return out;
}

// Decodes into an existing value, keeping fields the text leaves out.
template <class T>
Result<void> FromJsonInto(const Json& j, T& out) {
  std::string err;
  if (!jsonrules::Decode(j, out, err, "")) return Fail(Error(err));
  return {};
}

template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto j = ParseJson(text);
  if (!j) return Fail(j.error());
  return FromJson<T>(*j);
}

// Converts a written record into an "any" value.
template <class T>
Json ToAny(const T& v) {
  return Json(jsonrules::Encode(v));
}

}  // namespace norvane
