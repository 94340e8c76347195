/*
 * Builds the broker endpoint from the configured address and the MQTT_* settings, checking setting
 * combinations and file readability before any connection is tried; ApplyMqttSecurity then puts
 * the credentials and TLS setup onto a libmosquitto handle. ApplyMqttSecurity does not repeat
 * those checks, so it relies on a MqttSecurity produced by MqttEndpointFromSettings, where
 * certificate and key are both set or both empty.
 */
#include "cloud/mqtt_security.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <mosquitto.h>

#include "core/settings.h"
#include "core/text.h"

namespace norvane {

namespace {

// Ignores case and surrounding spaces; any other value, the empty one included, means off.
bool IsOn(std::string v) {
  v = ToLower(Trim(v));
  return v == "true" || v == "1" || v == "yes" || v == "on";
}

// The error names the setting, the path and the errno text, so the log points at what to fix.
Result<void> Readable(const char* setting, const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) return Fail(Errorf("{} {}: {}", setting, path, std::strerror(errno)));
  return {};
}

}  // namespace

Result<MqttEndpoint> MqttEndpointFromSettings(const std::string& address, int64_t port) {
  MqttEndpoint ep;
  std::string host = Trim(address);
  bool tls_scheme = false;
  for (const char* scheme : {"mqtts://", "ssl://", "tls://"})
    if (host.starts_with(scheme)) host = host.substr(std::strlen(scheme)), tls_scheme = true;
  for (const char* scheme : {"mqtt://", "tcp://"})
    if (host.starts_with(scheme)) host = host.substr(std::strlen(scheme));
  ep.host = TrimRight(host, "/");

  MqttSecurity& s = ep.security;
  // Any one of the three turns TLS on, so MQTT_TLS=false cannot turn it off for port 8883 or a TLS
  // scheme.
  s.tls = tls_scheme || port == 8883 || IsOn(settings::Get("MQTT_TLS"));
  s.ca_file = Trim(settings::Get("MQTT_CA_FILE"));
  s.cert_file = Trim(settings::Get("MQTT_CLIENT_CERT_FILE"));
  s.key_file = Trim(settings::Get("MQTT_CLIENT_KEY_FILE"));
  s.username = settings::Get("MQTT_USERNAME");
  s.password = settings::Get("MQTT_PASSWORD");
  // The file is read only when MQTT_PASSWORD is empty, and only its first line, with a trailing
  // carriage return removed for files with CRLF line ends; a file that cannot be opened fails the
  // whole call.
  if (std::string file = Trim(settings::Get("MQTT_PASSWORD_FILE")); !file.empty() && s.password.empty()) {
    std::ifstream in(file);
    if (!in) return Fail(Errorf("MQTT_PASSWORD_FILE {}: {}", file, std::strerror(errno)));
    std::getline(in, s.password);
    s.password = TrimRight(s.password, "\r");
  }
  if (s.cert_file.empty() != s.key_file.empty())
    return Fail("MQTT_CLIENT_CERT_FILE and MQTT_CLIENT_KEY_FILE go together: set both or neither");
  // Stops a CA file or client certificate from being silently ignored on a plain-TCP link.
  if (!s.tls && (!s.ca_file.empty() || !s.cert_file.empty()))
    return Fail("MQTT_CA_FILE or a client certificate is set but TLS is off: set MQTT_TLS=true");
  // Files are checked only when TLS is on; by here, certificate and key are both set or both
  // empty.
  if (s.tls) {
    if (!s.ca_file.empty())
      if (auto ok = Readable("MQTT_CA_FILE", s.ca_file); !ok) return Fail(ok.error());
    if (!s.cert_file.empty()) {
      if (auto ok = Readable("MQTT_CLIENT_CERT_FILE", s.cert_file); !ok) return Fail(ok.error());
      if (auto ok = Readable("MQTT_CLIENT_KEY_FILE", s.key_file); !ok) return Fail(ok.error());
    }
  }
  return ep;
}

Result<void> ApplyMqttSecurity(mosquitto* mosq, const MqttSecurity& s) {
  if (!s.username.empty()) {
    // An empty password is passed as null, so only the user name is sent.
    int rc = mosquitto_username_pw_set(mosq, s.username.c_str(), s.password.empty() ? nullptr : s.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Fail(Errorf("failed to set MQTT credentials: {}", mosquitto_strerror(rc)));
  }
  if (!s.tls) return {};
  // With no CA file, the system's trusted CAs are used, and mosquitto_tls_set below gets a null CA
  // file.
  if (s.ca_file.empty()) mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
  int rc = mosquitto_tls_set(mosq, s.ca_file.empty() ? nullptr : s.ca_file.c_str(), nullptr,
                             s.cert_file.empty() ? nullptr : s.cert_file.c_str(),
                             s.key_file.empty() ? nullptr : s.key_file.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(Errorf("failed to set up MQTT TLS: {}", mosquitto_strerror(rc)));
  // Verify the broker's certificate (1 = SSL_VERIFY_PEER) and, below, its host name.
  rc = mosquitto_tls_opts_set(mosq, 1, "tlsv1.2", nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(Errorf("failed to set up MQTT TLS: {}", mosquitto_strerror(rc)));
  // Passing false keeps the host-name check on the broker's certificate.
  rc = mosquitto_tls_insecure_set(mosq, false);
  if (rc != MOSQ_ERR_SUCCESS) return Fail(Errorf("failed to set up MQTT TLS: {}", mosquitto_strerror(rc)));
  return {};
}

}  // namespace norvane
