#pragma once
// MinMoe and Hikvision access-control terminals over the ISAPI interface, with HTTP digest
// authentication answered afresh for every request.
//
// Every write is judged by the terminal's status object (JSON, or the XML ResponseStatus of
// an XML call): HTTP 200 and statusCode 1 is success, anything else names statusString,
// subStatusCode and errorMsg, so a refused write never reads as done. Faces go in the
// multipart upload (a JSON part plus the picture), so the terminal never has to reach a URL;
// the push target is registered as an XML HttpHostNotification, which every firmware takes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/device/terminal_adapter.h"
#include "hardware/digest_auth.h"

namespace norvane {

inline constexpr int64_t kMinMoeDefaultPort = 80;

// The terminal's employee number: the person ID without hyphens.
std::string MinMoeEmployeeNo(std::string_view person_id);

// {"UserInfo": {...}} as sent on create and update.
OrderedJson ConvertPersonToMinMoe(const Person& person);

// The HTTP event host a terminal holds (slot 1).
struct MinMoePushHost {
  std::string url, host;  // host: ipAddress, or hostName when addressed by name
  int64_t port = 0;
};

class MinMoeAdapterImpl final : public TerminalAdapter {
 public:
  explicit MinMoeAdapterImpl(DevicePtr device);

  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) override;
  RawOutcome ClearAllPersons() override;
  RawOutcome CreatePerson(const Person& person) override;
  RawOutcome DeletePerson(const std::string& person_id) override;
  Outcome<std::optional<AccessControlDevice>> GetDeviceInfo() override;
  // Reads the search answer: a person the terminal does not hold fails the look-up, so
  // callers create rather than update it.
  Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) override;
  Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) override;
  Result<std::string> Login() override;
  Result<void> Logout() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  // Reads the event host back (terminals forget it after some reboots); nullopt when the
  // terminal holds none. Fails only when the terminal cannot be asked.
  Outcome<std::optional<MinMoePushHost>> GetCallback();
  // The host SetCallback writes for this terminal.
  MinMoePushHost WantedPushHost() const;
  RawOutcome SyncNTP(const std::string& ntp_server) override;
  RawOutcome UpdatePerson(const Person& person) override;

  // Sends one request, answering a digest challenge once. Any status is returned as it is.
  Result<HttpResponse> MinMoeRequest(const std::string& url, const std::string& method,
                                     const std::optional<OrderedJson>& payload);
  // The same with a body of any type (multipart face uploads, XML).
  Result<HttpResponse> MinMoeRequest(const std::string& url, const std::string& method, std::string body,
                                     const std::string& content_type);

 private:
  RawOutcome WriteUser(const Person& person, bool create);
  // The face step after a user record was accepted; raw is the terminal's last answer.
  RawOutcome SendFace(const std::string& employee_no, const std::string& image, bool change);

  HttpClient client_;
};

}  // namespace norvane
