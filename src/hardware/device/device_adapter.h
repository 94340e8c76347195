#pragma once
// The one interface every door-terminal protocol implements. An adapter is built per
// piece of work from the current device record, logged in, used by one thread, logged out
// and dropped. It keeps a reference to the record and reads address, port, protocol,
// credentials, model and id at the moment of each request.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net.h"
#include "core/records.h"
#include "core/time.h"
#include "hardware/outcome.h"

namespace norvane {

// Starts the error of a create or update whose person record landed on the terminal while
// its face did not: the person is on the device, yet the enrolment failed.
inline constexpr std::string_view kFaceNotEnrolled = "person record kept without face";

using DevicePtr = std::shared_ptr<AccessControlDevice>;

class DeviceAdapter {
 public:
  virtual ~DeviceAdapter() = default;

  // Value: the IDs that could not be deleted.
  virtual Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) = 0;
  // raw: a message or the raw response.
  virtual RawOutcome ClearAllPersons() = 0;
  virtual RawOutcome CreatePerson(const Person& person) = 0;
  virtual RawOutcome DeletePerson(const std::string& person_id) = 0;
  virtual Outcome<std::optional<AccessControlDevice>> GetDeviceInfo() = 0;
  virtual Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) = 0;
  virtual Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) = 0;
  // Never fails; only the first time-out is used.
  virtual HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) = 0;
  // Value: the session text.
  virtual Result<std::string> Login() = 0;
  virtual Result<void> Logout() = 0;
  virtual RawOutcome SetCallback(const SetCallbackData& data) = 0;
  // raw: a message or the raw response.
  virtual RawOutcome SyncNTP(const std::string& ntp_server) = 0;
  virtual RawOutcome UpdatePerson(const Person& person) = 0;

  HealthStatus HealthCheck(Duration timeout) { return HealthCheck(std::span<const Duration>(&timeout, 1)); }
  // Where HealthCheck probes when it is a plain TCP probe, so that many devices can be
  // probed together (CheckTCPReachabilityMany) with the same outcome; nullopt: call HealthCheck.
  virtual std::optional<ProbeTarget> HealthTarget() const { return std::nullopt; }
};

// Picks the protocol by series, else model, else brand. Errors: "device cannot be nil",
// "unsupported hardware device series/model: ...".
Result<std::unique_ptr<DeviceAdapter>> NewDeviceAdapter(const DevicePtr& device);
// The port a terminal's requests go to when its record names none: its protocol's (picked
// as NewDeviceAdapter does), 80 for an unknown one.
int64_t TerminalDefaultPort(const AccessControlDevice& device);

// Protocol constructors used by the factory (device_factory.cpp).
std::unique_ptr<DeviceAdapter> NewShenXingAdapter(const DevicePtr& device);
std::unique_ptr<DeviceAdapter> NewMinMoeAdapter(const DevicePtr& device);
std::unique_ptr<DeviceAdapter> NewUfaceXAdapter(const DevicePtr& device);

}  // namespace norvane
