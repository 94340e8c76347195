/*
 * Two stubs whose overrides each build their return type's default value from `{}`, except
 * HealthCheck, which reports the pair ONLINE / reachable, and Login, which hands back the fixed
 * session string. A double inherits all of them and replaces only what its test needs.
 */
#pragma once
// Adapters that do nothing and succeed: a terminal and a server that are ONLINE, log in
// with the session "session" and accept every call. Test doubles derive from these and
// override only the calls they script.

#include <span>
#include <string>
#include <vector>

#include "hardware/device/device_adapter.h"
#include "hardware/server/server_adapter.h"

namespace norvane::testing {

class NullDeviceAdapter : public DeviceAdapter {
 public:
  // Each `{}` value-initialises the declared return type; what that value means is up to Outcome
  // and RawOutcome.
  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>&) override { return {}; }
  RawOutcome ClearAllPersons() override { return {}; }
  RawOutcome CreatePerson(const Person&) override { return {}; }
  RawOutcome DeletePerson(const std::string&) override { return {}; }
  Outcome<std::optional<AccessControlDevice>> GetDeviceInfo() override { return {}; }
  Outcome<std::optional<Person>> GetPersonByID(const std::string&) override { return {}; }
  Outcome<PersonPage> GetPersonList(int64_t, int64_t) override { return {}; }
  // The using-declaration below keeps any other HealthCheck overloads of DeviceAdapter callable
  // here, since overriding one name hides the base versions.
  HealthStatus HealthCheck(std::span<const Duration>) override { return {"ONLINE", "reachable"}; }
  Result<std::string> Login() override { return std::string("session"); }
  Result<void> Logout() override { return {}; }
  RawOutcome SetCallback(const SetCallbackData&) override { return {}; }
  RawOutcome SyncNTP(const std::string&) override { return {}; }
  RawOutcome UpdatePerson(const Person&) override { return {}; }

  using DeviceAdapter::HealthCheck;
};

// Mirrors NullDeviceAdapter for the server side, adding the device-management calls AddDevice,
// DeleteDevice and GetDevices.
class NullServerAdapter : public ServerAdapter {
 public:
  RawOutcome AddDevice(AccessControlDevice) override { return {}; }
  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>&) override { return {}; }
  RawOutcome ClearAllPersons() override { return {}; }
  RawOutcome CreatePerson(const Person&) override { return {}; }
  RawOutcome DeleteDevice(const std::string&) override { return {}; }
  RawOutcome DeletePerson(const std::string&) override { return {}; }
  Outcome<std::vector<AccessControlDevice>> GetDevices() override { return {}; }
  Outcome<std::optional<Person>> GetPersonByID(const std::string&) override { return {}; }
  Outcome<PersonPage> GetPersonList(int64_t, int64_t) override { return {}; }
  Outcome<std::optional<AccessControlServer>> GetServerInfo() override { return {}; }
  // The same reply as the device stub, with the base class's overloads kept visible by the
  // using-declaration below.
  HealthStatus HealthCheck(std::span<const Duration>) override { return {"ONLINE", "reachable"}; }
  Result<std::string> Login() override { return std::string("session"); }
  Result<void> Logout() override { return {}; }
  RawOutcome SetCallback(const SetCallbackData&) override { return {}; }
  RawOutcome UpdatePerson(const Person&) override { return {}; }

  using ServerAdapter::HealthCheck;
};

}  // namespace norvane::testing
