#pragma once
// A raw HTTP/1.1 exchange on loopback: the tests see redirects, status lines and headers
// exactly as sent (the gateway's HTTP client would follow redirects).

#include <map>
#include <string>

namespace norvane::testing {

struct RawResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends `request` (a whole HTTP message) to 127.0.0.1:port and reads one answer.
// Status 0 when the connection failed or closed without an answer. `source` picks the
// loopback address the request comes from (127.0.0.2 is another client).
RawResponse RawExchange(int port, const std::string& request, int timeout_ms = 5000, const char* source = nullptr);

// A request with Host, Content-Length (when there is a body) and the extra header lines.
std::string RawRequest(const std::string& method, const std::string& target, const std::string& body = {},
                       const std::string& extra_headers = {});

}  // namespace norvane::testing
