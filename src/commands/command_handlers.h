#pragma once
// The MQTT command handlers: each operation turns a routed command into exactly one call of
// a gateway service, taking its arguments from the topic's resource identifier and the
// envelope. Handlers never publish; the services answer on the command's response topic.
// They keep no state and run on the transport's command tasks, several at once.

#include <memory>
#include <optional>
#include <string>

#include "cloud/mqtt_client.h"
#include "core/crypto.h"
#include "core/records.h"
#include "services/access_control_device_service.h"
#include "services/access_control_server_service.h"
#include "services/image_processing_service.h"
#include "services/integration_gateway_service.h"
#include "services/person_service.h"

namespace norvane {

// Arguments every handler reads from the envelope.
namespace commandargs {
// Canonical lower-case text, or empty when absent.
std::string TransactionID(const MQTTPayload& envelope);
std::string ResponseTopic(const MQTTPayload& envelope);
// The all-zero UUID when absent.
Uuid TenantID(const MQTTPayload& envelope);
// The envelope's data serialised and read back as `T` (absent data gives an empty record).
template <class T>
Result<T> DecodeData(const MQTTPayload& envelope) {
  return Unmarshal<T>(DumpJson(envelope.Data));
}
// A text member of an object, matched in any letter case; nullopt when missing or not text.
std::optional<std::string> TextMember(const Json& object, std::string_view key);

std::string GetDeviceInfoID(const std::string& resource_id, const MQTTPayload& envelope);
std::string GetServerInfoID(const std::string& resource_id, const MQTTPayload& envelope);
std::string SyncDevicesFromServerID(const std::string& resource_id, const MQTTPayload& envelope);
std::string SetServerCallbackID(const std::string& resource_id, const MQTTPayload& envelope);
std::vector<std::string> StopSyncDeviceIDs(const std::string& resource_id, const MQTTPayload& envelope);
std::optional<GatewaySyncData> GatewaySync(const MQTTPayload& envelope);
GetPeopleQueryParams PeopleFilters(const MQTTPayload& envelope);
}  // namespace commandargs

class PersonHandler {
 public:
  explicit PersonHandler(std::shared_ptr<PersonService> service) : service_(std::move(service)) {}
  void UpdatePeopleToDevices(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void DeletePeopleFromDevices(const MqttClientPtr& client, const std::string& resource_id,
                               const MQTTPayload& envelope);
  // Runs the whole sync on the calling task.
  void SyncPeopleFromCloud(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void StopSync(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);

 private:
  std::shared_ptr<PersonService> service_;
};

class AccessControlDeviceHandler {
 public:
  explicit AccessControlDeviceHandler(std::shared_ptr<AccessControlDeviceService> service)
      : service_(std::move(service)) {}
  void SyncAccessControlDevices(const MqttClientPtr& client, const std::string& resource_id,
                                const MQTTPayload& envelope);
  void CheckAccessControlDeviceStatus(const MqttClientPtr& client, const std::string& resource_id,
                                      const MQTTPayload& envelope);
  void GetDeviceInfo(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void SetCallback(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);

 private:
  std::shared_ptr<AccessControlDeviceService> service_;
};

class AccessControlServerHandler {
 public:
  explicit AccessControlServerHandler(std::shared_ptr<AccessControlServerService> service)
      : service_(std::move(service)) {}
  void SyncAccessControlServers(const MqttClientPtr& client, const std::string& resource_id,
                                const MQTTPayload& envelope);
  void CheckAccessControlServerStatus(const MqttClientPtr& client, const std::string& resource_id,
                                      const MQTTPayload& envelope);
  void GetServerInfo(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void SyncDevicesFromServer(const MqttClientPtr& client, const std::string& resource_id,
                             const MQTTPayload& envelope);
  void SetServerCallback(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);

 private:
  std::shared_ptr<AccessControlServerService> service_;
};

class IntegrationGatewayHandler {
 public:
  explicit IntegrationGatewayHandler(std::shared_ptr<IntegrationGatewayService> service)
      : service_(std::move(service)) {}
  void HandlePairing(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void HandleUnpairing(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void HandleSync(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void HandleUpdate(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  void HandleRestart(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);
  // The core's discovery broadcast, answered by the service while the gateway is unpaired.
  void HandleDiscoverSignal(const MqttClientPtr& client, const std::string& tenant_id);

 private:
  std::shared_ptr<IntegrationGatewayService> service_;
};

class ImageProcessingHandler {
 public:
  explicit ImageProcessingHandler(std::shared_ptr<ImageProcessingService> service) : service_(std::move(service)) {}
  // Reports on standard output.
  void CheckFaceImageQualify(const MqttClientPtr& client, const std::string& resource_id, const MQTTPayload& envelope);

 private:
  std::shared_ptr<ImageProcessingService> service_;
};

}  // namespace norvane
