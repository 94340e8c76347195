#pragma once
// HongTu face-recognition servers: a person register in an organisation tree and a list of
// camera channels, every request signed with an application key and a shared secret.
//
// The server takes person uuids of at most 32 characters, so persons go by their ID without
// hyphens and answers are mapped back. Batch calls answer per item (data.successes and
// data.failures) even under code 0, and each item failure is a failure of that person or
// device. The device list items are the server's own (uuid, integer status: 3 online,
// 4 offline); gateway-shaped records are read as well.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/server/server_health.h"

namespace norvane {

// The envelope of every answer.
template <class D>
struct HongTuResponse {
  int64_t Code = 0;
  std::string Msg;
  D Data;
  static auto JsonFields() {
    using T = HongTuResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("data", &T::Data));
  }
};

struct HongTuUploadImageData {
  std::string Uri;
  static auto JsonFields() { return std::make_tuple(Key("uri", &HongTuUploadImageData::Uri)); }
};

struct HongTuOrgNode {
  std::string OrgUuid, OrgName, ParentUuid;
  int64_t ChildNum = 0, ChildTotal = 0;
  static auto JsonFields() {
    using T = HongTuOrgNode;
    return std::make_tuple(Key("orgUuid", &T::OrgUuid), Key("orgName", &T::OrgName),
                           Key("parentUuid", &T::ParentUuid), Key("childNum", &T::ChildNum),
                           Key("childTotal", &T::ChildTotal));
  }
};

struct HongTuPersonDetails {
  std::string Uuid, Name, Code, CardNum, ImageUri, Phone, Email, Postion;
  int64_t Type = 0;
  std::vector<Json> GroupList;
  static auto JsonFields() {
    using T = HongTuPersonDetails;
    return std::make_tuple(Key("uuid", &T::Uuid), Key("name", &T::Name), Key("code", &T::Code),
                           Key("cardNum", &T::CardNum), Key("imageUri", &T::ImageUri), Key("phone", &T::Phone),
                           Key("email", &T::Email), Key("postion", &T::Postion), Key("type", &T::Type),
                           Key("groupList", &T::GroupList));
  }
};

struct HongTuBatchAddSuccess {
  std::string Uuid, Name;
  static auto JsonFields() {
    return std::make_tuple(Key("uuid", &HongTuBatchAddSuccess::Uuid), Key("name", &HongTuBatchAddSuccess::Name));
  }
};

struct HongTuBatchAddFailure {
  std::string Uuid, Name;
  int64_t Code = 0;
  std::string Msg;
  static auto JsonFields() {
    using T = HongTuBatchAddFailure;
    return std::make_tuple(Key("uuid", &T::Uuid), Key("name", &T::Name), Key("code", &T::Code), Key("msg", &T::Msg));
  }
};

struct HongTuBatchAddData {
  std::vector<HongTuBatchAddSuccess> Successes;
  std::vector<HongTuBatchAddFailure> Failures;
  static auto JsonFields() {
    return std::make_tuple(Key("successes", &HongTuBatchAddData::Successes),
                           Key("failures", &HongTuBatchAddData::Failures));
  }
};

using HongTuBaseResponse = HongTuResponse<Json>;  // only read: data of any form
using HongTuUploadImageResponse = HongTuResponse<HongTuUploadImageData>;
using HongTuOrgTreeResponse = HongTuResponse<std::vector<HongTuOrgNode>>;
using HongTuPersonQueryResponse = HongTuResponse<std::optional<HongTuPersonDetails>>;
using HongTuBatchAddPersonResponse = HongTuResponse<HongTuBatchAddData>;

// The signature: md5Hex of path, upper-cased method, query, md5Hex(body) (empty for an
// empty body), secret, timestamp, nonce and application key, joined by "-".
std::string HongTuSign(std::string_view path, std::string_view method, std::string_view query,
                       std::string_view body, std::string_view secret, std::string_view timestamp,
                       std::string_view nonce, std::string_view app_key);

// Six decimal digits, 100000..999999, from the secure random source.
std::string GenerateHongTuNonce();

// The server's uuid of a person: the ID without hyphens (the server keeps at most 32 characters).
std::string HongTuPersonUuid(std::string_view person_id);

// A device list item as the server documents it.
struct HongTuDeviceItem {
  std::string Uuid, Name, IpAddress, DeviceModel, UserName;
  int64_t Status = 0;  // 3 online, 4 offline
  int64_t Port = 0;
};
// Reads one item leniently (numbers or text); nullopt without a uuid.
std::optional<HongTuDeviceItem> ReadHongTuDeviceItem(const Json& item);

// The person's name as the server gets it: FullName, else first and last name, else "NorvaneUser".
std::string HongTuPersonName(const Person& person);

class HongTuServerAdapterImpl final : public HttpServerAdapter {
 public:
  HongTuServerAdapterImpl(std::string host_address, std::string app_key, std::string secret_key,
                          std::string server_id);

  RawOutcome AddDevice(AccessControlDevice device) override;
  Outcome<std::vector<std::string>> BulkDeletePerson(const std::vector<std::string>& ids) override;
  RawOutcome ClearAllPersons() override;
  RawOutcome CreatePerson(const Person& person) override;
  RawOutcome DeleteDevice(const std::string& device_id) override;
  RawOutcome DeletePerson(const std::string& person_id) override;
  Outcome<std::vector<AccessControlDevice>> GetDevices() override;
  Outcome<std::optional<Person>> GetPersonByID(const std::string& person_id) override;
  Outcome<PersonPage> GetPersonList(int64_t limit, int64_t offset) override;
  Outcome<std::optional<AccessControlServer>> GetServerInfo() override;
  Result<std::string> Login() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  RawOutcome UpdatePerson(const Person& person) override;

  // One signed request; raw is the body whenever one arrived. A status outside 2xx fails
  // with "hongtu api returned status %d: %s".
  RawOutcome SendRequest(const std::string& method, const std::string& path, const std::string& query,
                         const std::string& body);
  // The organisation new persons go to: "0" when the tree is empty, absent (404) or cannot
  // be read.
  Outcome<std::string> GetDefaultOrgUUID();
  // Uploads a face picture; value: the server's URI for it.
  Result<std::string> UploadImage(const std::string& bytes, const std::string& file_name);

 private:
  Headers SignedHeaders(const std::string& path, const std::string& body);
  // One signed request, whatever the status.
  Result<HttpResponse> Send(const std::string& method, const std::string& path, const std::string& query,
                            const std::string& body);
  // GetDefaultOrgUUID; `tree_missing` is set when the server has no organisation tree call.
  Outcome<std::string> DefaultOrg(bool& tree_missing);
  std::string Url(const std::string& path, const std::string& query) const;
  // The face picture's URI on the server, or empty when there is none to give.
  std::string UploadFace(const Person& person);

  std::string app_key_, secret_key_;
  HttpClient client_;
};

}  // namespace norvane
