#pragma once
// MinMoe and Hikvision access-control terminals over the ISAPI JSON interface, with HTTP
// digest authentication answered afresh for every request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/device/device_adapter.h"

namespace norvane {

inline constexpr int64_t kMinMoeDefaultPort = 80;

// A parsed WWW-Authenticate digest challenge.
struct DigestAuth {
  std::string Realm, Nonce, Algorithm, Opaque, Qop;
  int64_t Nc = 0;
  std::string Cnonce;  // client nonce of the last computation
};

// Splits at every comma (also inside quotes, so qop="auth,auth-int" yields "auth") and
// keeps realm, nonce, algorithm, opaque and qop.
DigestAuth ParseAuthenticateHeader(std::string_view header);

// The Authorization value for one request. Increments auth.Nc; the client nonce is
// `cnonce` when given, else the current Unix time in nanoseconds in hex. Always MD5.
std::string CalculateDigestResponse(DigestAuth& auth, std::string_view method, std::string_view uri,
                                    std::string_view username, std::string_view password,
                                    std::string_view cnonce = {});

// The terminal's employee number: the person ID without hyphens.
std::string MinMoeEmployeeNo(std::string_view person_id);

// {"UserInfo": {...}} as sent on create and update.
OrderedJson ConvertPersonToMinMoe(const Person& person);

class MinMoeAdapterImpl final : public DeviceAdapter {
 public:
  explicit MinMoeAdapterImpl(DevicePtr device);
  using DeviceAdapter::HealthCheck;

  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) override;
  RawOutcome ClearAllPersons() override;
  RawOutcome CreatePerson(const Person& person) override;
  RawOutcome DeletePerson(const std::string& person_id) override;
  Outcome<std::optional<AccessControlDevice>> GetDeviceInfo() override;
  // Reads the search answer: a person the terminal does not hold fails the look-up, so
  // callers create rather than update it.
  Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) override;
  Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) override;
  HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) override;
  Result<std::string> Login() override;
  Result<void> Logout() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  RawOutcome SyncNTP(const std::string& ntp_server) override;
  RawOutcome UpdatePerson(const Person& person) override;

  // Sends one request, answering a digest challenge once. Any status is returned as it is.
  Result<HttpResponse> MinMoeRequest(const std::string& url, const std::string& method,
                                     const std::optional<OrderedJson>& payload);

 private:
  RawOutcome WriteUser(const Person& person, bool create);
  std::string BaseAddress() const;

  DevicePtr device_;
  HttpClient client_;
};

}  // namespace norvane
