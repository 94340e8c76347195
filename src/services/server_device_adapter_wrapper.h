#pragma once
// Presents a face-recognition server as one of the devices it manages, so queue tasks
// treat a server-managed device like a stand-alone terminal. Person operations act on
// the server's whole register; the device identity only shows in GetDeviceInfo.

#include <memory>
#include <string>

#include "hardware/device/device_adapter.h"
#include "hardware/server/server_adapter.h"

namespace norvane {

class ServerDeviceAdapterWrapper : public DeviceAdapter {
 public:
  ServerDeviceAdapterWrapper(std::shared_ptr<ServerAdapter> srv, std::string device_id)
      : srv_(std::move(srv)), device_id_(std::move(device_id)) {}

  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) override;
  RawOutcome ClearAllPersons() override;
  RawOutcome CreatePerson(const Person& person) override;
  RawOutcome DeletePerson(const std::string& person_id) override;
  Outcome<std::optional<AccessControlDevice>> GetDeviceInfo() override;
  Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) override;
  Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) override;
  HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) override;
  Result<std::string> Login() override;
  Result<void> Logout() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  RawOutcome SyncNTP(const std::string& ntp_server) override;
  RawOutcome UpdatePerson(const Person& person) override;

  using DeviceAdapter::HealthCheck;

 private:
  std::shared_ptr<ServerAdapter> srv_;
  std::string device_id_;
};

}  // namespace norvane
