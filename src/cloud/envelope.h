#pragma once
// The command envelope as the gateway writes it (keys of MQTTPayload in their order), with
// the identifier rule: tenant, gateway and transaction identifiers are written only when
// they are UUIDs, in canonical form.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace norvane {

struct EnvelopeFields {
  std::string transaction_id;
  std::string tenant_id;
  std::string gateway_id;
  std::optional<bool> success;
  std::string message;     // left out when empty
  OrderedJson data;        // left out when null
};

OrderedJson BuildEnvelope(const EnvelopeFields& fields);

}  // namespace norvane
