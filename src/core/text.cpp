/*
 * String helpers for trimming, ASCII case mapping and comparison, splitting and joining,
 * replacement, strict integer parsing, host:port handling, percent-encoding and quoting. Each
 * function takes views or copies and returns a new value without shared state. QueryEscape and
 * PathEscape share one Escape routine, and FormEncode builds on QueryEscape. Every <cctype> call
 * gets an unsigned char, so bytes at or above 0x80 never reach it as negative ints.
 */
#include "core/text.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

namespace norvane {

std::string Trim(std::string_view s) {
  // A fixed set of the six C-locale space characters, so the result does not depend on the current
  // locale.
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string TrimRight(std::string_view s, std::string_view chars) {
  size_t e = s.size();
  while (e > 0 && chars.find(s[e - 1]) != std::string_view::npos) --e;
  return std::string(s.substr(0, e));
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  // A plain char may be negative, and passing a negative value other than EOF to toupper is
  // undefined.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding is per byte through tolower, so only single-byte letters compare case-insensitively.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Always yields at least one element: "" gives {""}, "a,,b" gives {"a", "", "b"} and "a," gives
// {"a", ""}.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position and never advance.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping past the inserted text keeps a replacement that contains `from` from being
    // rescanned: ("a", "a", "aa") gives "aa".
    pos += to.size();
  }
  return s;
}

std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign has no digits and is rejected.
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Rejects any digit that would push v * 10 + d past UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // The negative side allows one more, so "-9223372036854775808" parses to INT64_MIN.
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  // Unsigned 0 - v wraps to the two's-complement pattern, which the cast turns into the negative
  // value, including INT64_MIN.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (hp.empty()) return std::nullopt;
  // The bracketed form needs ':' right after ']': "[::1]:80" gives ("::1", "80"), while "[::1]"
  // fails.
  if (hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= hp.size() || hp[close + 1] != ':') return std::nullopt;
    auto host = hp.substr(1, close - 1);
    auto port = hp.substr(close + 2);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
    return std::make_pair(std::string(host), std::string(port));
  }
  // Splits at the last colon and then rejects any colon left in the host, so a bare "::1:80"
  // fails. Empty parts are allowed: ":80" gives ("", "80").
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = hp.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(hp.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Bracketing a host that has a colon lets SplitHostPort read the pair back.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, then the low one: byte 0x2F gives "%2F".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values) {
  std::map<std::string, std::vector<std::string>> sorted;
  // std::map orders keys bytewise, and duplicates are kept in input order: {("b","1"), ("a","x
  // y"), ("b","2")} gives "a=x+y&b=1&b=2".
  for (auto& [k, v] : values) sorted[k].push_back(v);
  std::string out;
  for (auto& [k, vs] : sorted) {
    for (auto& v : vs) {
      if (!out.empty()) out += '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become \x with two lowercase hex digits (0x01 gives \x01),
        // while bytes at or above 0x80 are copied as they are.
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace norvane
