#pragma once
// The one interface every face-recognition server protocol implements. Server adapters
// keep no session: Login only verifies access and Logout does nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/net.h"
#include "core/records.h"
#include "core/time.h"
#include "hardware/outcome.h"

namespace norvane {

class ServerAdapter {
 public:
  virtual ~ServerAdapter() = default;

  virtual RawOutcome AddDevice(AccessControlDevice device) = 0;
  virtual Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) = 0;
  virtual RawOutcome ClearAllPersons() = 0;
  virtual RawOutcome CreatePerson(const Person& person) = 0;
  virtual RawOutcome DeleteDevice(const std::string& device_id) = 0;
  virtual RawOutcome DeletePerson(const std::string& person_id) = 0;
  virtual Outcome<std::vector<AccessControlDevice>> GetDevices() = 0;
  virtual Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) = 0;
  virtual Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) = 0;
  virtual Outcome<std::optional<AccessControlServer>> GetServerInfo() = 0;
  virtual HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) = 0;
  virtual Result<std::string> Login() = 0;
  virtual Result<void> Logout() = 0;
  // The target address travels in the ID of the first DeviceDataList entry.
  virtual RawOutcome SetCallback(const SetCallbackData& data) = 0;
  virtual RawOutcome UpdatePerson(const Person& person) = 0;

  HealthStatus HealthCheck(Duration timeout) { return HealthCheck(std::span<const Duration>(&timeout, 1)); }
  // As DeviceAdapter::HealthTarget.
  virtual std::optional<ProbeTarget> HealthTarget() const { return std::nullopt; }
};

// Model upper-cased (not trimmed) and compared whole; "unsupported server model: %s".
Result<std::unique_ptr<ServerAdapter>> NewServerAdapter(const std::string& model, const std::string& host_address,
                                                        const std::string& username, const std::string& password,
                                                        const std::string& server_id);
// The adapter for a server record: the host address resolved from protocol, address, port
// and model, the user name or else the API token. Same errors.
Result<std::unique_ptr<ServerAdapter>> NewServerAdapter(const AccessControlServer& server);

// Protocol constructors used by the factory (server_factory.cpp; credentials already
// defaulted by them).
std::unique_ptr<ServerAdapter> NewB3RAdapter(const std::string& host_address, const std::string& username,
                                             const std::string& password, const std::string& server_id);
std::unique_ptr<ServerAdapter> NewHongTuAdapter(const std::string& host_address, const std::string& username,
                                                const std::string& password, const std::string& server_id);

}  // namespace norvane
