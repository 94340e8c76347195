#pragma once
// Device and server credentials in answers to the core: sent only over a TLS link to the
// broker, where no one but the core reads them; over plain TCP they are emptied and the
// answer's message says so.

#include <string>

#include "core/json.h"
#include "core/records.h"

namespace norvane {

inline constexpr const char* kCredentialsWithheldNote =
    " (passwords and tokens left out: the MQTT link is not TLS)";

inline void WithholdCredentials(AccessControlDevice& d) {
  d.Password.clear();
  d.Token.clear();
  d.AccessToken.clear();
  d.APIToken.clear();
}

inline void WithholdCredentials(AccessControlServer& s) {
  s.Password.clear();
  s.APIToken.clear();
  s.AccessToken.clear();
}

// The record as answered to the core: credentials withheld unless the link is TLS (the
// message then says so), and "password" present even when empty, since the core reads it.
template <class Record>
OrderedJson InfoAnswer(Record shown, bool link_is_tls, std::string& message) {
  if (!link_is_tls) {
    WithholdCredentials(shown);
    message += kCredentialsWithheldNote;
  }
  OrderedJson data = ToJson(shown);
  if (shown.Password.empty()) data["password"] = "";
  return data;
}

}  // namespace norvane
