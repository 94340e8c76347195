#pragma once
// HongTu face-recognition servers: a person register in an organisation tree and a list of
// camera channels, every request signed with an application key and a shared secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "hardware/server/server_adapter.h"

namespace norvane {

struct HongTuBaseResponse {
  int64_t Code = 0;
  std::string Msg;
  Json Data;
  static auto JsonFields() {
    using T = HongTuBaseResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Omit("data", &T::Data));
  }
};

struct HongTuUploadImageData {
  std::string Uri;
  static auto JsonFields() { return std::make_tuple(Key("uri", &HongTuUploadImageData::Uri)); }
};

struct HongTuUploadImageResponse {
  int64_t Code = 0;
  std::string Msg;
  HongTuUploadImageData Data;
  static auto JsonFields() {
    using T = HongTuUploadImageResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("data", &T::Data));
  }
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

struct HongTuOrgTreeResponse {
  int64_t Code = 0;
  std::string Msg;
  std::vector<HongTuOrgNode> Data;
  static auto JsonFields() {
    using T = HongTuOrgTreeResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("data", &T::Data));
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

struct HongTuPersonQueryResponse {
  int64_t Code = 0;
  std::string Msg;
  std::optional<HongTuPersonDetails> Data;
  static auto JsonFields() {
    using T = HongTuPersonQueryResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("data", &T::Data));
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

struct HongTuBatchAddPersonResponse {
  int64_t Code = 0;
  std::string Msg;
  HongTuBatchAddData Data;
  static auto JsonFields() {
    using T = HongTuBatchAddPersonResponse;
    return std::make_tuple(Key("code", &T::Code), Key("msg", &T::Msg), Key("data", &T::Data));
  }
};

// The signature: md5Hex of path, upper-cased method, query, md5Hex(body) (empty for an
// empty body), secret, timestamp, nonce and application key, joined by "-".
std::string HongTuSign(std::string_view path, std::string_view method, std::string_view query,
                       std::string_view body, std::string_view secret, std::string_view timestamp,
                       std::string_view nonce, std::string_view app_key);

// Six decimal digits, 100000..999999, from the secure random source.
std::string GenerateHongTuNonce();

// The person's name as the server gets it: FullName, else first and last name, else "NorvaneUser".
std::string HongTuPersonName(const Person& person);

class HongTuServerAdapterImpl final : public ServerAdapter {
 public:
  HongTuServerAdapterImpl(std::string host_address, std::string app_key, std::string secret_key,
                          std::string server_id);
  using ServerAdapter::HealthCheck;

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
  HealthStatus HealthCheck(std::span<const Duration> timeouts = {}) override;
  std::optional<ProbeTarget> HealthTarget() const override;
  Result<std::string> Login() override;
  Result<void> Logout() override;
  RawOutcome SetCallback(const SetCallbackData& data) override;
  RawOutcome UpdatePerson(const Person& person) override;

  // One signed request; raw is the body whenever one arrived. A status outside 2xx fails
  // with "hongtu api returned status %d: %s".
  RawOutcome SendRequest(const std::string& method, const std::string& path, const std::string& query,
                         const std::string& body);
  // The organisation new persons go to: "0" when the tree is empty or cannot be read.
  Outcome<std::string> GetDefaultOrgUUID();
  // Uploads a face picture; value: the server's URI for it.
  Result<std::string> UploadImage(const std::string& bytes, const std::string& file_name);

 private:
  Headers SignedHeaders(const std::string& path, const std::string& body);
  std::string Url(const std::string& path, const std::string& query) const;
  // The face picture's URI on the server, or empty when there is none to give.
  std::string UploadFace(const Person& person);

  std::string host_address_, app_key_, secret_key_, server_id_;
  HttpClient client_;
};

}  // namespace norvane
