/*
 * Forwards each DeviceAdapter call to the shared ServerAdapter unchanged, except GetDeviceInfo,
 * which builds a device record from the server's own info, and SyncNTP, which does nothing.
 */
#include "services/server_device_adapter_wrapper.h"

namespace norvane {

Outcome<std::vector<std::string>> ServerDeviceAdapterWrapper::BulkDeletePerson(const std::vector<std::string>& ids) {
  return srv_->BulkDeletePerson(ids);
}

RawOutcome ServerDeviceAdapterWrapper::ClearAllPersons() { return srv_->ClearAllPersons(); }

RawOutcome ServerDeviceAdapterWrapper::CreatePerson(const Person& person) { return srv_->CreatePerson(person); }

RawOutcome ServerDeviceAdapterWrapper::DeletePerson(const std::string& person_id) {
  return srv_->DeletePerson(person_id);
}

Outcome<std::optional<AccessControlDevice>> ServerDeviceAdapterWrapper::GetDeviceInfo() {
  auto info = srv_->GetServerInfo();
  // A failure passes the server's error and raw answer through unchanged.
  if (!info.ok()) return Outcome<std::optional<AccessControlDevice>>::Failure(*info.error, info.raw);
  AccessControlDevice device;
  // The ID is always the one given at construction, whatever the server reports.
  device.ID = device_id_;
  // With no server info the record carries only its ID; otherwise the server's Information text
  // goes into FirmwareVersion.
  if (info.value) {
    device.Model = info.value->Model;
    device.FirmwareVersion = info.value->Information;
    device.IPAddress = info.value->IPAddress;
    device.MACAddress = info.value->MACAddress;
  }
  return Outcome<std::optional<AccessControlDevice>>::Success(std::move(device), info.raw);
}

Outcome<std::optional<Person>> ServerDeviceAdapterWrapper::GetPersonByID(const std::string& person_id) {
  return srv_->GetPersonByID(person_id);
}

Outcome<PersonPage> ServerDeviceAdapterWrapper::GetPersonList(int64_t limit, int64_t offset) {
  return srv_->GetPersonList(limit, offset);
}

HealthStatus ServerDeviceAdapterWrapper::HealthCheck(std::span<const Duration> timeouts) {
  return srv_->HealthCheck(timeouts);
}

Result<std::string> ServerDeviceAdapterWrapper::Login() { return srv_->Login(); }

Result<void> ServerDeviceAdapterWrapper::Logout() { return srv_->Logout(); }

RawOutcome ServerDeviceAdapterWrapper::SetCallback(const SetCallbackData& data) { return srv_->SetCallback(data); }

// The NTP server argument is ignored and success is reported, so callers get ok rather than an
// error.
RawOutcome ServerDeviceAdapterWrapper::SyncNTP(const std::string&) {
  return RawSuccess("NTP sync is not supported for server adapter wrapper");
}

RawOutcome ServerDeviceAdapterWrapper::UpdatePerson(const Person& person) { return srv_->UpdatePerson(person); }

}  // namespace norvane
