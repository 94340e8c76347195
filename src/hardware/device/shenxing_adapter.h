#pragma once
// ShenXing face terminals and the Megvii MegEye terminals speaking the same HTTP+JSON API:
// challenge login with a session cookie, persons with card, face and visit validity,
// paged listing, bulk and total deletion, event push registration, device status, clock.

#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/device/terminal_adapter.h"

namespace norvane {

inline constexpr int64_t kShenXingDefaultPort = 80;

// The body of a create or update, as the terminal receives it.
Result<OrderedJson> ConvertPersonDataToShenXing(const Person& person, const AccessControlDevice& device);
// A terminal person item read back into a Person.
Person ShenXingItemToPerson(const std::string& id, const std::string& person_name, const std::string& person_code,
                            const std::string& recognition_type, const std::string& card_number,
                            const std::vector<std::string>& group_list);
// The clock body for `now`, with the NTP server (the DEFAULT_NTP_SERVER setting when empty).
OrderedJson ShenXingDeviceTimeBody(const Time& now, const std::string& ntp_server);
// DEFAULT_NTP_SERVER, "pool.ntp.org" when unset.
std::string DefaultNtpServer();

class ShenXingAdapterImpl : public TerminalAdapter {
 public:
  explicit ShenXingAdapterImpl(DevicePtr device);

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

  // Asks the terminal whether a Base64 image can serve as a face template.
  RawOutcome CheckFaceImageQualify(const std::string& image_base64);
  // Reads the whole person list page by page; on a failing page, the persons read so far
  // come back with the error.
  Outcome<std::vector<Person>> GetAllPersons(int64_t page_size);
  // The common request: JSON content type, the session cookie when logged in, the
  // payload (already JSON text) as body when given. `url` is the full URL.
  Result<HttpResponse> ShenxingRequest(const std::string& url, const std::string& method,
                                       const std::optional<std::string>& payload);

  const std::string& token() const { return token_; }

 private:
  std::string Url(std::string_view path) const;
  RawOutcome SendPerson(const Person& person, const std::string& method, const std::string& path,
                        std::initializer_list<long> ok_statuses);
  RawOutcome Simple(const std::string& method, const std::string& path, const std::optional<std::string>& payload,
                    std::initializer_list<long> ok_statuses);

  std::string token_;
};

}  // namespace norvane
