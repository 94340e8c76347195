#pragma once
// Device and server credentials in answers to the core: sent only over a TLS link to the
// broker, where no one but the core reads them; over plain TCP they are emptied and the
// answer's message says so.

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

}  // namespace norvane
