#pragma once
// Apache httpd with mod_auth_digest on a free loopback port, for checking a digest client
// against a server nobody here wrote. Every path is protected (qop=auth, MD5) and serves the
// files put under htdocs with AddFile before Start.

#include <string>

#include "support/test_support.h"

namespace norvane::testing {

class ApacheDigest {
 public:
  ApacheDigest(std::string realm, std::string username, std::string password);
  ~ApacheDigest();  // stops the server it started
  ApacheDigest(const ApacheDigest&) = delete;
  ApacheDigest& operator=(const ApacheDigest&) = delete;

  // True when apache2 and mod_auth_digest are installed.
  static bool Available();

  // A file served at `url_path` (for example "/ISAPI/System/deviceInfo").
  void AddFile(const std::string& url_path, const std::string& content);
  // Writes the config and the htdigest file, runs `apache2 -f <config> -k start` and waits
  // for the port. False (with Log() telling why) when it does not come up.
  bool Start();
  int port() const { return port_; }
  std::string BaseAddress() const;  // http://127.0.0.1:<port>
  std::string Log() const;          // the error log

 private:
  std::string realm_, username_, password_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace norvane::testing
