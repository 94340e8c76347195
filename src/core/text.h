#pragma once
// Small text helpers shared by every module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvane {

std::string Trim(std::string_view s);
std::string TrimRight(std::string_view s, std::string_view chars);
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
inline bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
std::vector<std::string> Split(std::string_view s, char sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);

// Whole-string base-10 integer, as Go's strconv.Atoi/ParseInt: optional sign, digits only.
std::optional<int64_t> ParseInt(std::string_view s);

// Go's net.SplitHostPort: "host:port" or "[v6]:port". Fails (nullopt) without a port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Percent-encoding as Go's url.QueryEscape (space as '+') and url.PathEscape.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Go's url.Values.Encode: keys sorted, values in insertion order per key.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& values);

// Go's %q: a double-quoted text with Go escapes.
std::string Quote(std::string_view s);

}  // namespace norvane
