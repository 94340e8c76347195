/*
 * Builds the broker's credentials in a TempDir when the object is constructed. One shell chain
 * makes two CAs, a localhost server certificate signed by the first CA, and the password file, and
 * ok_ records whether that chain succeeded. The ACL is written afterwards either way. ConfigLines
 * only points mosquitto at these files.
 */
#include "support/broker_security.h"

#include <cstdlib>

namespace norvane::testing {

namespace {
// The braces group the whole && chain so a single redirect silences all of it. The result is
// std::system's status, which is 0 only when the chain ends with success, and with && that means
// every step ran and exited 0.
int Shell(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()); }
}  // namespace

// Each password adds a role tag and a number from FreePort to the marker, so the two always differ
// from each other.
BrokerSecurity::BrokerSecurity(const std::string& gateway_id)
    : gateway_password_(std::string(kSecretMarker) + "-gw-" + std::to_string(FreePort())),
      core_password_(std::string(kSecretMarker) + "-core-" + std::to_string(FreePort())) {
  const std::string d = dir_.path();
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  ok_ = Shell("cd " + d + " && openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=test-broker-ca" +
              " && openssl req -x509 " + ec + " -keyout other-ca.key -out other-ca.pem -days 2 -subj /CN=other-ca" +
              " && openssl req " + ec + " -keyout server.key -out server.csr -subj /CN=localhost" +
              " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost' > ext.cnf" +
              " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2" +
              " -extfile ext.cnf && chmod 644 server.key" +
              " && touch passwd && chmod 600 passwd" +
              " && mosquitto_passwd -b passwd gateway '" + gateway_password_ + "'" +
              " && mosquitto_passwd -b passwd core '" + core_password_ + "'" +
              // mosquitto started as root drops to its own user, which must read these.
              " && chmod -R a+rX " + d) == 0;
  dir_.Write("acl", "user gateway\n"
                    "topic read " + gateway_id + "/#\n"
                    "topic read integration-gateway/#\n"
                    "topic write core/#\n"
                    "\n"
                    "user core\n"
                    "topic readwrite #\n");
  // The status is ignored, so ok() reflects only the certificate and password chain.
  Shell("chmod a+r " + dir_.File("acl"));
}

std::vector<std::string> BrokerSecurity::ConfigLines(int tls_port) const {
  // tls_version pins the one TLS listener to TLS 1.2, and every path is absolute inside the
  // TempDir.
  return {"password_file " + dir_.File("passwd"),
          "acl_file " + dir_.File("acl"),
          "allow_anonymous false",
          "listener " + std::to_string(tls_port) + " 127.0.0.1",
          "cafile " + dir_.File("ca.pem"),
          "certfile " + dir_.File("server.pem"),
          "keyfile " + dir_.File("server.key"),
          "tls_version tlsv1.2"};
}

}  // namespace norvane::testing
