/*
 * Builds and sends raw HTTP/1.1 requests over loopback TCP and parses one response by hand.
 * RawRequest assembles the message text; RawExchange connects, sends it and reads until the
 * headers plus Content-Length bytes have arrived or the deadline passes. It then splits out the
 * status code, lower-cased headers and body into a RawResponse. Every failure before the headers
 * arrive leaves the returned record empty, with status 0.
 */
#include "web/web_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

namespace norvane::testing {

std::string RawRequest(const std::string& method, const std::string& target, const std::string& body,
                       const std::string& extra_headers) {
  // Each line in extra_headers must end in CRLF, because the blank line that closes the header
  // block is appended after them as they stand.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers;
  // A POST or PUT with an empty body still gets "Content-Length: 0", so the server never waits for
  // a body.
  if (!body.empty() || method == "POST" || method == "PUT") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

// Each early return hands back the default RawResponse, so callers can tell a connection failure
// by status 0.
RawResponse RawExchange(int port, const std::string& request, int timeout_ms, const char* source) {
  RawResponse out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  // Binding before connect makes the connection leave from the given loopback address; a failed
  // bind or an unparsable address ends the exchange with status 0.
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return out;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return out;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a peer that has already closed into an error return instead of
    // a SIGPIPE that would kill the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t header_end = std::string::npos, need = std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short 50 ms poll lets the loop recheck the deadline even when nothing arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        size_t line_end = data.find("\r\n");
        std::string status_line = data.substr(0, line_end);
        // The code sits at offsets 9 to 11: "HTTP/1.1 404 Not Found" yields 404. A status line of
        // 12 characters or fewer leaves the status at 0.
        if (status_line.size() > 12) out.status = std::stoi(status_line.substr(9, 3));
        size_t pos = line_end + 2;
        while (pos < header_end) {
          size_t e = data.find("\r\n", pos);
          std::string line = data.substr(pos, e - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Names are lower-cased so that RawResponse::Header can look them up by a lower-case
            // key.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            out.headers.emplace(name, value);
          }
          pos = e + 2;
        }
        std::string cl = out.Header("content-length");
        // The expected size is the header block, the four-byte blank line and the Content-Length.
        // A 100-byte header block with Content-Length 20 needs 124 bytes. Without the header, the
        // header block alone is enough.
        need = header_end + 4 + (cl.empty() ? 0 : std::stoul(cl));
      }
    }
    if (need != std::string::npos && data.size() >= need) break;
  }
  // The body is everything read after the blank line, so it can include bytes beyond
  // Content-Length.
  if (header_end != std::string::npos) out.body = data.substr(header_end + 4);
  close(fd);
  return out;
}

}  // namespace norvane::testing
