#pragma once
// Broker security for tests, made at test time: a CA and a server certificate for
// 127.0.0.1/localhost (openssl), a second CA the broker does not use, a password file
// (mosquitto_passwd) and an ACL that lets the gateway read only its own topics and
// discovery, and write only core/#. The user "core" may do anything.
//
// Passwords carry kSecretMarker (secret_watch.h), so the suite's captured output is searched
// for them.

#include <string>
#include <vector>

#include "support/secret_watch.h"
#include "support/test_support.h"

namespace norvane::testing {

class BrokerSecurity {
 public:
  explicit BrokerSecurity(const std::string& gateway_id);

  // Lines for MosquittoBroker: a TLS listener on `tls_port` and the password and ACL
  // files for every listener (anonymous clients refused).
  std::vector<std::string> ConfigLines(int tls_port) const;

  std::string ca_file() const { return dir_.File("ca.pem"); }
  std::string untrusted_ca_file() const { return dir_.File("other-ca.pem"); }
  const std::string& gateway_password() const { return gateway_password_; }
  const std::string& core_password() const { return core_password_; }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  std::string gateway_password_, core_password_;
  bool ok_ = false;
};

}  // namespace norvane::testing
