#pragma once
// How the gateway proves itself to the broker and checks the broker: TLS with a verified
// server certificate and host name, an optional client certificate, a user name and
// password. Off by default, so a plain-TCP core keeps working. A TLS link that fails is
// never retried over plain TCP.
//
// Settings: MQTT_TLS ("true"/"1"/"yes"/"on"), or a broker address written mqtts://host, or
// port 8883, turns TLS on; MQTT_CA_FILE (else the system store), MQTT_CLIENT_CERT_FILE and
// MQTT_CLIENT_KEY_FILE (both or neither), MQTT_USERNAME, MQTT_PASSWORD or
// MQTT_PASSWORD_FILE (first line, for secrets kept out of the environment).

#include <cstdint>
#include <string>

#include "core/error.h"

struct mosquitto;

namespace norvane {

struct MqttSecurity {
  bool tls = false;
  std::string ca_file;    // empty: the system's trusted CAs
  std::string cert_file;  // client certificate (PEM), with key_file
  std::string key_file;
  std::string username;   // empty: no credentials
  std::string password;
};

// Where to connect and how: `host` is the address without a scheme.
struct MqttEndpoint {
  std::string host;
  MqttSecurity security;
};

// Reads the settings for the broker at `address` (host, or mqtt://, mqtts://, tcp://,
// ssl:// followed by the host) and `port`. Fails when a named file cannot be read or only
// one of certificate and key is set.
Result<MqttEndpoint> MqttEndpointFromSettings(const std::string& address, int64_t port);

// Applies `security` to a libmosquitto client before it connects.
Result<void> ApplyMqttSecurity(mosquitto* mosq, const MqttSecurity& security);

}  // namespace norvane
