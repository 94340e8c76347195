#pragma once
// Device management: the device list pushed by or pulled from the core, status checks,
// callback registration and hardware information through the service's own device queue,
// and direct person wipes and clock (NTP) changes. Diagnostics are reached through here
// too, because the local API asks the device service for them.

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/records.h"
#include "hardware/device_helpers.h"
#include "hardware/outcome.h"

namespace norvane {

class AccessControlDeviceService {
 public:
  virtual ~AccessControlDeviceService() = default;

  virtual Result<void> SyncAccessControlDevices(const std::string& response_topic, const std::string& transaction_id,
                                                const AccessControlDevicesData& data) = 0;
  virtual Result<void> SyncDevicesFromCloud(std::stop_token ctx) = 0;
  virtual void CheckAccessControlDeviceStatus(const std::string& response_topic,
                                              const std::string& transaction_id) = 0;
  virtual void SetCallback(const std::string& response_topic, const std::string& transaction_id,
                           const SetCallbackData& data) = 0;
  virtual Result<void> SetAllDevicesCallback() = 0;
  // Blocks up to the device-info wait of the timing policy.
  virtual Result<AccessControlDevice> GetDeviceInfo(const std::string& response_topic,
                                                    const std::string& transaction_id,
                                                    const std::string& device_id) = 0;
  // The configured device list after the enrichment was saved.
  virtual Result<std::vector<AccessControlDevice>> FetchAllDevicesInfo() = 0;
  // raw: the device's answer, also on failure.
  virtual RawOutcome ClearAllPersonsFromDevice(const std::string& device_id) = 0;
  virtual RawOutcome SyncDeviceNTP(const std::string& device_id, const std::string& ntp_server) = 0;
  // value: the report, also when an error is set.
  virtual Outcome<SyncAllNTPReport> SyncAllDevicesNTP(const std::string& ntp_server) = 0;

  virtual Result<APITestReport> TestDeviceAPI(const std::string& device_id) = 0;
  // value: the result record, also when an error is set (may be empty then).
  virtual Outcome<FunctionExecuteResult> ExecuteDeviceFunction(const std::string& device_id,
                                                               const std::string& function,
                                                               const std::map<std::string, Json>& params) = 0;
};

}  // namespace norvane
