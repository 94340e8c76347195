#pragma once
// UfaceX (Uniubi) terminals: form-encoded calls authenticated by the device password sent
// as `pass`, answered with a JSON envelope carrying a success flag.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/device/terminal_adapter.h"

namespace norvane {

inline constexpr int64_t kUfaceXDefaultPort = 8090;

struct UfaceXBaseResponse {
  std::string Code, Msg;
  int64_t ResultCode = 0;
  bool Success = false;
  static auto JsonFields() {
    using T = UfaceXBaseResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("result", &T::ResultCode),
                           Key("success", &T::Success));
  }
};

// Form parameters: a string value goes as it is, any other value as JSON text.
using UfaceXParams = std::map<std::string, OrderedJson>;

// A body that does not decode as the envelope counts as success (terminals answering HTML
// on 200 are fine); "ufacex api error: code=%s, msg=%s" when success is false.
Result<void> CheckUfaceXSuccess(std::string_view body);

// pass, person and (only with a face image path) face1. Errors:
// "failed to convert image URL to base64: ..." when the face cannot be had.
Result<UfaceXParams> ConvertPersonDataToUfaceX(const Person& person, const std::string& password);

class UfaceXAdapterImpl final : public TerminalAdapter {
 public:
  explicit UfaceXAdapterImpl(DevicePtr device);

  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) override;
  RawOutcome ClearAllPersons() override;
  RawOutcome CreatePerson(const Person& person) override;
  RawOutcome DeletePerson(const std::string& person_id) override;
  Outcome<std::optional<AccessControlDevice>> GetDeviceInfo() override;
  Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) override;
  Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) override;
  Result<std::string> Login() override;
  Result<void> Logout() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  RawOutcome SyncNTP(const std::string& ntp_server) override;
  RawOutcome UpdatePerson(const Person& person) override;

  // GET and DELETE, and calls without parameters, carry no body.
  Result<HttpResponse> UfaceXRequest(const std::string& url, const std::string& method, const UfaceXParams& params);

 private:
  // Sends a form call and judges it by status and envelope.
  RawOutcome Call(const std::string& path, const UfaceXParams& params, std::initializer_list<long> ok_statuses);
  RawOutcome WritePerson(const Person& person, bool create);

  HttpClient client_;
};

}  // namespace norvane
