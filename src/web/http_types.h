#pragma once
// The local HTTP server's request and answer as handlers see them. Plain values with no
// server library behind them, so endpoint code (vendor pushes, management, pages) builds
// and tests without the server's headers.

#include <cctype>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace norvane::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct WebRequest {
  std::string method;          // upper case
  std::string path;            // without the query
  std::string query;           // raw query text after '?', may be empty
  HeaderList headers;          // as received, in order
  std::string body;
  std::string remote_ip;       // the connection's peer address
  std::map<std::string, std::string> params;  // route parameters (":id", "*path")
  bool anonymous = false;      // set by the request guard (web/auth.h): no installer session came with it
  std::stop_token context;     // stopped when the client goes away while the request runs

  // First value of a header, ignoring letter case; empty when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return true;
    return false;
  }
  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  // Decoded query pairs in order (a key may repeat).
  HeaderList QueryPairs() const;

  static bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

struct WebResponse {
  int status = 200;
  std::string content_type;  // empty: no body type
  std::string body;
  HeaderList headers;        // extra headers
  // Set when the answer comes later (an event push answered once the event is on disk): the
  // server calls it with the function that sends the final answer, from any thread. Only
  // event routes may answer this way.
  std::function<void(std::function<void(WebResponse)>)> deferred;

  // JSON answer with "application/json; charset=utf-8" and the escaping rule of the JSON module.
  static WebResponse Json(int status, const OrderedJson& value) {
    return WebResponse{status, "application/json; charset=utf-8", DumpJson(value), {}};
  }
  static WebResponse Text(int status, std::string text) {
    return WebResponse{status, "text/plain; charset=utf-8", std::move(text), {}};
  }
  // {"message": text}
  static WebResponse Message(int status, std::string_view message) {
    OrderedJson j = OrderedJson::object();
    j["message"] = message;
    return Json(status, j);
  }
};

using WebHandler = std::function<WebResponse(const WebRequest&)>;

// Percent-decoding of a query component ('+' is a space); invalid escapes stay as written.
inline std::string QueryUnescape(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

inline HeaderList WebRequest::QueryPairs() const {
  HeaderList pairs;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view part(query.data() + start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) pairs.emplace_back(QueryUnescape(part), "");
      else pairs.emplace_back(QueryUnescape(part.substr(0, eq)), QueryUnescape(part.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace norvane::web
