#pragma once
// AccessControlDeviceServiceImpl. Callback registration and information reads go through
// the service's own device queue; status checks, person wipes and clock changes talk to the
// devices directly. Every change of config.json goes through UpdateAppConfig, with the
// network work done before and its results applied by device id to the fresh record.

#include <functional>
#include <memory>

#include "cloud/access_control_device_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "services/access_control_device_service.h"
#include "services/device_queue_manager.h"
#include "services/diagnostics_service.h"
#include "services/integration_gateway_service.h"

namespace norvane {

struct DeviceServiceHooks {
  // The direct adapter of a configured device (default NewDeviceAdapter).
  std::function<Result<std::unique_ptr<DeviceAdapter>>(const AccessControlDevice&)> device_adapter;
};

class AccessControlDeviceServiceImpl : public AccessControlDeviceService {
 public:
  // `gateway` may be null; `diagnostics` null means DiagnosticsServiceImpl, as the process
  // wires it (the local API's device tests and functions need one).
  AccessControlDeviceServiceImpl(std::shared_ptr<TransactionResponseAdapter> responses,
                                 std::shared_ptr<AccessControlDeviceAdapter> core,
                                 std::shared_ptr<IntegrationGatewayService> gateway,
                                 std::shared_ptr<DeviceQueueManager> queue,
                                 std::shared_ptr<DiagnosticsService> diagnostics = nullptr,
                                 DeviceServiceHooks hooks = {});

  Result<void> SyncAccessControlDevices(const std::string& response_topic, const std::string& transaction_id,
                                        const AccessControlDevicesData& data) override;
  Result<void> SyncDevicesFromCloud(std::stop_token ctx) override;
  void CheckAccessControlDeviceStatus(const std::string& response_topic, const std::string& transaction_id) override;
  void SetCallback(const std::string& response_topic, const std::string& transaction_id,
                   const SetCallbackData& data) override;
  Result<void> SetAllDevicesCallback() override;
  Result<AccessControlDevice> GetDeviceInfo(const std::string& response_topic, const std::string& transaction_id,
                                            const std::string& device_id) override;
  Result<std::vector<AccessControlDevice>> FetchAllDevicesInfo() override;
  RawOutcome ClearAllPersonsFromDevice(const std::string& device_id) override;
  RawOutcome SyncDeviceNTP(const std::string& device_id, const std::string& ntp_server) override;
  Outcome<SyncAllNTPReport> SyncAllDevicesNTP(const std::string& ntp_server) override;
  Result<APITestReport> TestDeviceAPI(const std::string& device_id) override;
  Outcome<FunctionExecuteResult> ExecuteDeviceFunction(const std::string& device_id, const std::string& function,
                                                       const std::map<std::string, Json>& params) override;

 private:
  struct InfoSlot;
  // Queues one information read; the slot receives the first outcome only.
  std::shared_ptr<InfoSlot> StartInfoRead(const AccessControlDevice& configured);
  Result<AccessControlDevice> AwaitInfo(InfoSlot& slot, const std::string& device_id);
  RawOutcome RunLoggedIn(const std::string& device_id,
                         const std::function<RawOutcome(DeviceAdapter&, const AccessControlDevice&)>& work);
  void Answer(const std::string& topic, const std::string& tx, bool success, const std::string& message,
              const OrderedJson& data = nullptr) const;

  std::shared_ptr<TransactionResponseAdapter> responses_;
  std::shared_ptr<AccessControlDeviceAdapter> core_;
  std::shared_ptr<IntegrationGatewayService> gateway_;
  std::shared_ptr<DeviceQueueManager> queue_;
  std::shared_ptr<DiagnosticsService> diagnostics_;
  DeviceServiceHooks hooks_;
};

// The fields of a pushed device record that config.json keeps.
AccessControlDevice StoredDeviceFields(const AccessControlDevice& device);

}  // namespace norvane
