/*
 * Logs a test into a running gateway's management API over a raw loopback socket. LoginInstaller
 * sends a JSON login request through Exchange, then reads the session cookie from the response
 * header and the CSRF token from the JSON body. While the server is not yet listening it retries
 * for up to 15 seconds. Headers and HeaderLines then present the two values for later requests.
 */
#include "support/installer_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace norvane::testing {

std::string WriteInstallerPasswordFile(const std::string& dir) {
  std::string path = dir + "/admin-password";
  // Overwrites any existing file. The trailing newline follows the password.
  std::ofstream(path) << kInstallerPassword << "\n";
  return path;
}

std::vector<std::pair<std::string, std::string>> InstallerSession::Headers() const {
  return {{"Cookie", cookie}, {"X-CSRF-Token", csrf}};
}

std::string InstallerSession::HeaderLines() const { return "Cookie: " + cookie + "\r\nX-CSRF-Token: " + csrf + "\r\n"; }

namespace {

// Sends one request and returns everything received until the peer closes, an error occurs, or a
// 10-second receive timeout passes. It returns empty when the socket cannot be made or connected,
// or the request is not sent in one piece.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

InstallerSession LoginInstaller(int port, const std::string& password) {
  const std::string body = nlohmann::json{{"password", password}}.dump();
  // Connection: close makes the server end the connection after replying, which is what ends
  // Exchange's read loop.
  const std::string request = "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (true) {
    std::string answer = Exchange(port, request);
    InstallerSession s;
    auto cookie = answer.find("\r\nSet-Cookie: norvane_session=");
    auto split = answer.find("\r\n\r\n");
    if (answer.starts_with("HTTP/1.1 200") && cookie != std::string::npos && split != std::string::npos) {
      // Skips the 14 characters of "\r\nSet-Cookie: ", so the value starts at "norvane_session=".
      // It runs up to the first ';', or to the end of the response if there is none.
      size_t start = cookie + 14;
      s.cookie = answer.substr(start, answer.find(';', start) - start);
      // Parsing without exceptions yields a discarded value on a bad body, so a missing token
      // leaves csrf empty and ok() false instead of throwing.
      auto j = nlohmann::json::parse(answer.substr(split + 4), nullptr, false);
      if (j.is_object() && j.contains("csrfToken")) s.csrf = j["csrfToken"].get<std::string>();
      return s;
    }
    // Only a server not yet listening is waited for; a refused login is final.
    if (!answer.empty() || std::chrono::steady_clock::now() >= until) return s;
    // Short pause between connection attempts while waiting for the port, within the 15-second
    // deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace norvane::testing
