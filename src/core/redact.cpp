/*
 * Strips user information, query and fragment from URLs before they are shown. RedactUrl cuts one
 * URL into scheme, authority and path and rebuilds it from those parts only; RedactUrlsIn scans
 * free text for known schemes and passes each URL it finds through RedactUrl, copying the text
 * between URLs unchanged.
 */
#include "core/redact.h"

#include <array>

namespace norvane {

std::string RedactUrl(std::string_view url) {
  size_t scheme_end = url.find("://");
  // With no "://" only the query and fragment go: "a/b?x#y" becomes "a/b".
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("?#")));
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' ends the user information: passwords may contain '@' themselves.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view path;
  if (authority_end != std::string_view::npos && rest[authority_end] == '/') {
    path = rest.substr(authority_end);
    path = path.substr(0, path.find_first_of("?#"));
  }
  std::string out;
  out.reserve(url.size());
  out.append(scheme).append("://").append(authority).append(path);
  return out;
}

std::string RedactUrlsIn(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kSchemes{"http://", "https://", "mqtt://",
                                                            "mqtts://", "ws://",  "wss://"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t best = std::string_view::npos, best_len = 0;
    for (auto s : kSchemes) {
      size_t p = text.find(s, i);
      // Picks the earliest match over all schemes, so URLs of mixed schemes are handled in text
      // order.
      if (p < best) best = p, best_len = s.size();
    }
    if (best == std::string_view::npos) break;
    out.append(text.substr(i, best - i));
    // A URL ends at white space, a quote or an angle bracket, or at the end of the text.
    size_t end = text.find_first_of(" \t\r\n\"'<>", best + best_len);
    if (end == std::string_view::npos) end = text.size();
    out += RedactUrl(text.substr(best, end - best));
    i = end;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace norvane
