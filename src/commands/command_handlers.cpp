/*
 * Turns routed MQTT commands into gateway service calls. The commandargs helpers pull each call's
 * arguments from the envelope: transaction id, response topic and tenant, plus ids or records
 * decoded from its data. Where a topic carries a resource identifier, that identifier is used
 * before any id found in the data. A command whose data does not decode, or that lacks a required
 * id, makes no service call and is only logged or printed. Service failures are logged, and
 * long-running work gets a stop token that is never cancelled.
 */
#include "commands/command_handlers.h"

#include <stop_token>

#include "commands/command_envelope.h"
#include "core/log.h"

namespace norvane {

namespace {

// Work started by a command runs to its end: the context is never cancelled.
std::stop_token NeverCancelled() { return {}; }

// The device list of a stop-sync command.
struct StopSyncData {
  // DecodeData fills these from the keys "deviceIds" and "deviceId". Either, both or neither may
  // be present, and StopSyncDeviceIDs merges whatever is there.
  std::vector<std::string> DeviceIDs;
  std::string DeviceID;
  static auto JsonFields() {
    return std::make_tuple(Key("deviceIds", &StopSyncData::DeviceIDs), Key("deviceId", &StopSyncData::DeviceID));
  }
};

// Error text of a tenant identifier that does not parse, in the wording of the core's
// UUID library.
std::string UuidParseError(std::string_view text) {
  // Only the lengths listed here get the format message. Any other length reports the length
  // itself; for example, a 5-character id gives "invalid UUID length: 5".
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45: return "invalid UUID format";
    default: return fmt::format("invalid UUID length: {}", text.size());
  }
}

}  // namespace

namespace commandargs {

std::string TransactionID(const MQTTPayload& envelope) {
  // An absent transaction id becomes empty text, and that empty text is passed on to the services
  // unchanged.
  return envelope.TransactionID ? envelope.TransactionID->ToString() : std::string();
}

std::string ResponseTopic(const MQTTPayload& envelope) { return envelope.ResponseTopic.value_or(std::string()); }

Uuid TenantID(const MQTTPayload& envelope) { return envelope.TenantID.value_or(Uuid{}); }

std::optional<std::string> TextMember(const Json& object, std::string_view key) {
  // Data that is null, text or a list yields nullopt without any lookup. The same happens when the
  // member exists but holds a number or an object.
  if (!object.is_object()) return std::nullopt;
  const Json* v = jsonrules::FindKey(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

namespace {
// The topic's resource identifier, else the text member `key` of the data.
std::string ResourceOrMember(const std::string& resource_id, const MQTTPayload& envelope, std::string_view key) {
  // The topic's identifier wins even when the data names a different id.
  if (!resource_id.empty()) return resource_id;
  return TextMember(envelope.Data, key).value_or(std::string());
}
}  // namespace

std::string GetDeviceInfoID(const std::string& resource_id, const MQTTPayload& envelope) {
  return ResourceOrMember(resource_id, envelope, "deviceId");
}

std::string GetServerInfoID(const std::string& resource_id, const MQTTPayload& envelope) {
  return ResourceOrMember(resource_id, envelope, "serverId");
}

std::string SyncDevicesFromServerID(const std::string& resource_id, const MQTTPayload& envelope) {
  if (!resource_id.empty()) return resource_id;
  const Json& data = envelope.Data;
  // Text data is taken as the server id itself, trimmed of quotes and white space; for example,
  // "\"srv-1\" " gives srv-1.
  if (data.is_string()) return TrimQuotesAndSpace(data.get_ref<const std::string&>());
  if (data.is_object()) {
    // serverId is tried before id, so {"id":"a","serverId":"b"} gives b, and {"id":"a"} gives a.
    if (auto id = TextMember(data, "serverId")) return *id;
    return TextMember(data, "id").value_or(std::string());
  }
  // A list, number or boolean names no server: it neither reads as a record with
  // "serverId" nor as text.
  return {};
}

std::string SetServerCallbackID(const std::string& resource_id, const MQTTPayload& envelope) {
  return ResourceOrMember(resource_id, envelope, "serverId");
}

std::vector<std::string> StopSyncDeviceIDs(const std::string& resource_id, const MQTTPayload& envelope) {
  std::vector<std::string> ids;
  // The order is the topic id, then the single deviceId, then the list, and duplicates are kept.
  // For example, topic d1 with {"deviceId":"d1","deviceIds":["d2"]} gives d1, d1, d2. Data that
  // fails to decode leaves only the topic id, and with no topic id the result is empty.
  if (!resource_id.empty()) ids.push_back(resource_id);
  if (auto data = DecodeData<StopSyncData>(envelope)) {
    if (!data->DeviceID.empty()) ids.push_back(data->DeviceID);
    ids.insert(ids.end(), data->DeviceIDs.begin(), data->DeviceIDs.end());
  }
  return ids;
}

std::optional<GatewaySyncData> GatewaySync(const MQTTPayload& envelope) {
  // Null data returns nullopt before any decoding is attempted.
  if (envelope.Data.is_null()) return std::nullopt;
  auto record = DecodeData<GatewaySyncData>(envelope);
  // An empty list counts as present; a missing or null one does not.
  if (!record || (!record->ServerDataList && !record->DeviceDataList)) return std::nullopt;
  return *record;
}

GetPeopleQueryParams PeopleFilters(const MQTTPayload& envelope) {
  GetPeopleQueryParams filters;
  const Json& data = envelope.Data;
  // Data that is not an object leaves every filter at its default value.
  if (!data.is_object()) return filters;
  // Each filter on its own: a faulty one is skipped, the others still apply.
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const Json* v = jsonrules::FindKey(data, f.key);
              if (v == nullptr) return;
              // The value is decoded into a copy of the current default, so a failed decode cannot
              // leave a half-written value in filters.
              auto value = filters.*(f.member);
              std::string err;
              if (jsonrules::Decode(*v, value, err, f.key)) filters.*(f.member) = std::move(value);
            }(),
            ...);
      },
      GetPeopleQueryParams::JsonFields());
  return filters;
}

}  // namespace commandargs

using namespace commandargs;

namespace {

// The command's data as `T`; nullopt, logged as "<what>: <error>", when it does not decode.
template <class T>
std::optional<T> DataOrLog(const MQTTPayload& envelope, std::string_view what) {
  auto data = DecodeData<T>(envelope);
  if (!data) {
    // The log line joins the caller's prefix and the decode error, for example "[MQTT] Failed to
    // unmarshal sync devices request data: <error>".
    Logf("{}: {}", what, data.error());
    return std::nullopt;
  }
  return std::move(*data);
}

// Logs "<what>: <error>" when a service call failed.
template <class R>
void LogIfFailed(const R& done, std::string_view what) {
  // This works for any result type that tests false on failure and provides error().
  if (!done) Logf("{}: {}", what, done.error());
}

// Pairing and update commands carry the same data to the same call.
void UpdateGatewayConfigs(IntegrationGatewayService& service, const MQTTPayload& envelope,
                          std::string_view decode_error) {
  // decode_error is only the log prefix; the pairing and update handlers differ in nothing else.
  auto data = DataOrLog<IntegrationGatewayData>(envelope, decode_error);
  if (!data) return;
  // The transaction id is not passed to this call; only the tenant, the response topic and the
  // decoded data are.
  LogIfFailed(service.UpdateIntegrationGatewayConfigs(TenantID(envelope), ResponseTopic(envelope), *data),
              "Error updating integration gateway configs");
}

}  // namespace

// ---- PersonHandler ----

void PersonHandler::UpdatePeopleToDevices(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  // A decode failure drops the command without logging, unlike the handlers that use DataOrLog.
  // The service's result is discarded.
  auto data = DecodeData<PersonAndDeviceIDs>(envelope);
  if (!data) return;
  (void)service_->UpdatePersonToDevices(TransactionID(envelope), *data);
}

void PersonHandler::DeletePeopleFromDevices(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  auto data = DecodeData<PersonAndDeviceIDs>(envelope);
  if (!data) return;
  (void)service_->DeletePersonFromDevices(TransactionID(envelope), *data);
}

// The filters never stop the sync: faulty ones fall back to their defaults. The stop token is
// never cancelled, so the sync runs to its end on this task.
void PersonHandler::SyncPeopleFromCloud(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  (void)service_->SyncAllPersonsFromCloud(NeverCancelled(), TransactionID(envelope), PeopleFilters(envelope));
}

// The device list may be empty when neither the topic nor the data names a device; the service
// receives it as it is.
void PersonHandler::StopSync(const MqttClientPtr&, const std::string& resource_id, const MQTTPayload& envelope) {
  (void)service_->StopSync(TransactionID(envelope), ResponseTopic(envelope), StopSyncDeviceIDs(resource_id, envelope));
}

// ---- AccessControlDeviceHandler ----

void AccessControlDeviceHandler::SyncAccessControlDevices(const MqttClientPtr&, const std::string&,
                                                          const MQTTPayload& envelope) {
  auto data =
      DataOrLog<AccessControlDevicesData>(envelope, "[MQTT] Failed to unmarshal sync devices request data");
  if (!data) return;
  LogIfFailed(service_->SyncAccessControlDevices(ResponseTopic(envelope), TransactionID(envelope), *data),
              "[MQTT] SyncAccessControlDevices failed");
}

void AccessControlDeviceHandler::CheckAccessControlDeviceStatus(const MqttClientPtr&, const std::string&,
                                                                const MQTTPayload& envelope) {
  // No data is read here: the call needs only the response topic and the transaction id.
  service_->CheckAccessControlDeviceStatus(ResponseTopic(envelope), TransactionID(envelope));
}

void AccessControlDeviceHandler::GetDeviceInfo(const MqttClientPtr&, const std::string& resource_id,
                                               const MQTTPayload& envelope) {
  std::string device_id = GetDeviceInfoID(resource_id, envelope);
  // An empty id ends the command after logging, with no service call.
  if (device_id.empty()) {
    LogLine("[MQTT] GetDeviceInfo failed: device ID is empty");
    return;
  }
  LogIfFailed(service_->GetDeviceInfo(ResponseTopic(envelope), TransactionID(envelope), device_id),
              fmt::format("[MQTT] GetDeviceInfo for device {} failed", device_id));
}

// The service call's outcome is not inspected here.
void AccessControlDeviceHandler::SetCallback(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  auto data = DataOrLog<SetCallbackData>(envelope, "[MQTT] Failed to unmarshal set callback request data");
  if (!data) return;
  service_->SetCallback(ResponseTopic(envelope), TransactionID(envelope), *data);
}

// ---- AccessControlServerHandler ----

void AccessControlServerHandler::SyncAccessControlServers(const MqttClientPtr&, const std::string&,
                                                          const MQTTPayload& envelope) {
  auto data =
      DataOrLog<AccessControlServersData>(envelope, "[MQTT] Failed to unmarshal sync servers request data");
  if (!data) return;
  LogIfFailed(service_->SyncAccessControlServers(ResponseTopic(envelope), TransactionID(envelope), *data),
              "[MQTT] SyncAccessControlServers failed");
}

void AccessControlServerHandler::CheckAccessControlServerStatus(const MqttClientPtr&, const std::string&,
                                                                const MQTTPayload& envelope) {
  service_->CheckAccessControlServerStatus(ResponseTopic(envelope), TransactionID(envelope));
}

void AccessControlServerHandler::GetServerInfo(const MqttClientPtr&, const std::string& resource_id,
                                               const MQTTPayload& envelope) {
  std::string server_id = GetServerInfoID(resource_id, envelope);
  if (server_id.empty()) {
    LogLine("[MQTT] GetServerInfo failed: server ID is missing");
    return;
  }
  LogIfFailed(service_->GetServerInfo(ResponseTopic(envelope), TransactionID(envelope), server_id),
              "[MQTT] GetServerInfo failed");
}

void AccessControlServerHandler::SyncDevicesFromServer(const MqttClientPtr&, const std::string& resource_id,
                                                       const MQTTPayload& envelope) {
  // Text data, an object's serverId or id, and the topic's identifier are all accepted as the
  // server id; see SyncDevicesFromServerID.
  std::string server_id = SyncDevicesFromServerID(resource_id, envelope);
  if (server_id.empty()) {
    LogLine("[MQTT] SyncDevicesFromServer failed: server ID is missing from topic and payload");
    return;
  }
  LogIfFailed(
      service_->SyncDevicesFromServer(NeverCancelled(), ResponseTopic(envelope), TransactionID(envelope), server_id),
      "[MQTT] SyncDevicesFromServer failed");
}

void AccessControlServerHandler::SetServerCallback(const MqttClientPtr&, const std::string& resource_id,
                                                   const MQTTPayload& envelope) {
  std::string server_id = SetServerCallbackID(resource_id, envelope);
  // An empty id is not treated as an error; it selects the callback for all servers.
  if (server_id.empty()) {
    LogIfFailed(service_->SetAllServersCallback(), "[MQTT] SetAllServersCallback failed");
    return;
  }
  // The failure is logged with the server id, which the all-servers branch has no id to include.
  if (auto done = service_->SetServerCallback(NeverCancelled(), server_id); !done)
    Logf("[MQTT] SetServerCallback failed for server {}: {}", server_id, *done.error);
}

// ---- IntegrationGatewayHandler ----

void IntegrationGatewayHandler::HandlePairing(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  // The same call as HandleUpdate; only the log prefix for a decode failure differs.
  UpdateGatewayConfigs(*service_, envelope, "Error unmarshalling integration gateway data");
}

void IntegrationGatewayHandler::HandleUpdate(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  UpdateGatewayConfigs(*service_, envelope, "Error unmarshalling integration gateway update request");
}

void IntegrationGatewayHandler::HandleUnpairing(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  // Unpairing reads no data, only where to answer and which transaction.
  LogIfFailed(service_->RemoveIntegrationGatewayConfigs(ResponseTopic(envelope), TransactionID(envelope)),
              "Error removing integration gateway configs");
}

void IntegrationGatewayHandler::HandleSync(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  // A nullopt from GatewaySync, for null data or data with neither list, is passed on rather than
  // ending the command.
  LogIfFailed(
      service_->SyncIntegrationGatewayConfigs(ResponseTopic(envelope), TransactionID(envelope), GatewaySync(envelope)),
      "Error updating integration gateway configs");
}

void IntegrationGatewayHandler::HandleRestart(const MqttClientPtr&, const std::string&, const MQTTPayload& envelope) {
  LogIfFailed(service_->RestartGateway(ResponseTopic(envelope), TransactionID(envelope)),
              "Error requesting gateway restart");
}

void IntegrationGatewayHandler::HandleDiscoverSignal(const MqttClientPtr&, const std::string& tenant_id) {
  // A tenant text that does not parse is logged in the core's wording and no discoverable signal
  // is sent.
  auto tenant = Uuid::Parse(tenant_id);
  if (!tenant) {
    Logf("Error parsing tenant ID: {}", UuidParseError(tenant_id));
    return;
  }
  LogIfFailed(service_->SendIntegrationGatewayDiscoverable(*tenant),
              "Error sending integration gateway discoverable signal");
}

// ---- ImageProcessingHandler ----

void ImageProcessingHandler::CheckFaceImageQualify(const MqttClientPtr&, const std::string&,
                                                   const MQTTPayload& envelope) {
  auto data = DecodeData<CheckFaceImageQualifyData>(envelope);
  if (!data) {
    // Decode errors go to standard output, not the log; the message already ends in a newline.
    PrintLine(fmt::format("Error unmarshalling face image qualify data: {}\n", data.error()));
    return;
  }
  std::string tx = TransactionID(envelope);
  PrintLine("TransactionID: " + tx);
  // Only the first 20 characters are printed, and only when the image text has at least 20; a
  // shorter image prints nothing here.
  if (data->ImageBase64.size() >= 20) PrintLine("ImageBase64 (start): " + data->ImageBase64.substr(0, 20));
  // On failure the service's error message is printed; otherwise a success line is printed.
  if (auto done = service_->CheckFaceImageQualifyFromDevice(ResponseTopic(envelope), tx, *data); !done)
    PrintLine(done.error().message());
  else
    PrintLine("CheckFaceImageQualifyFromDevice success");
}

}  // namespace norvane
