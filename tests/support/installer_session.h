#pragma once
// The installer's session for tests that call the management surface of a running gateway:
// the password it is preseeded with (ADMIN_PASSWORD_FILE) and a login through
// POST /api/auth/login, as scripts do.

#include <string>
#include <utility>
#include <vector>

namespace norvane::testing {

inline constexpr const char* kInstallerPassword = "installer-test-password";

// Writes kInstallerPassword to <dir>/admin-password; returns that path for ADMIN_PASSWORD_FILE.
std::string WriteInstallerPasswordFile(const std::string& dir);

struct InstallerSession {
  std::string cookie;  // "norvane_session=<token>"
  std::string csrf;    // for X-CSRF-Token
  bool ok() const { return !cookie.empty() && !csrf.empty(); }
  // Cookie and X-CSRF-Token as header pairs, and as raw header lines ending in CRLF.
  std::vector<std::pair<std::string, std::string>> Headers() const;
  std::string HeaderLines() const;
};

// Logs in at 127.0.0.1:port, retrying briefly while the server comes up; an empty session
// when it cannot.
InstallerSession LoginInstaller(int port, const std::string& password = kInstallerPassword);

}  // namespace norvane::testing
