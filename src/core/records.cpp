/*
 * Picks a device's credential token by a fixed precedence, and answers with empty text for a null
 * device pointer.
 */
#include "core/records.h"

namespace norvane {

std::string AccessControlDevice::GetToken() const {
  if (!Token.empty()) return Token;
  if (!AccessToken.empty()) return AccessToken;
  return APIToken;
}

std::string GetToken(const AccessControlDevice* device) { return device ? device->GetToken() : std::string(); }

}  // namespace norvane
