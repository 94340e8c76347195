/*
 * Builds the ordered JSON envelope, writing identifiers only when they parse as UUIDs.
 */
#include "cloud/envelope.h"

#include "core/crypto.h"

namespace norvane {

namespace {
void PutUuid(OrderedJson& obj, const char* key, std::string_view text) {
  // An identifier that does not parse leaves its key out; one that parses is written back through
  // ToString.
  if (auto id = Uuid::Parse(text)) obj[key] = id->ToString();
}
}  // namespace

OrderedJson BuildEnvelope(const EnvelopeFields& f) {
  OrderedJson obj = OrderedJson::object();
  PutUuid(obj, "transactionId", f.transaction_id);
  PutUuid(obj, "tenantId", f.tenant_id);
  PutUuid(obj, "gatewayId", f.gateway_id);
  // Written only when set, so an explicit false still appears.
  if (f.success) obj["success"] = *f.success;
  if (!f.message.empty()) obj["message"] = f.message;
  if (!f.data.is_null()) obj["data"] = f.data;
  return obj;
}

}  // namespace norvane
