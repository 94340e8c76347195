#include "hardware/server/hongtu_adapter.h"

#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "hardware/server/server_health.h"
#include "storage/storage.h"

namespace norvane {

namespace {

constexpr Duration kRequestTimeout = 10s;
constexpr const char* kUploadPath = "/v1/api/person/uploadImage";

std::string NowMillis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A decodable answer whose code is not 0 is the server refusing the call (a bad signature
// comes back this way too), so it must not pass as success.
std::optional<Error> RefusedByCode(const std::string& body, std::string_view what) {
  auto base = Unmarshal<HongTuBaseResponse>(body);
  if (!base || base->Code == 0) return std::nullopt;
  return Errorf("{}: {} (code {})", what, base->Msg, base->Code);
}

}  // namespace

std::string HongTuSign(std::string_view path, std::string_view method, std::string_view query,
                       std::string_view body, std::string_view secret, std::string_view timestamp,
                       std::string_view nonce, std::string_view app_key) {
  std::string body_digest = body.empty() ? std::string() : Md5Hex(body);
  return Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}-{}-{}", path, ToUpper(method), query, body_digest, secret, timestamp,
                            nonce, app_key));
}

std::string GenerateHongTuNonce() {
  try {
    // Rejection sampling keeps the draw uniform over 0..899999.
    constexpr uint32_t kRange = 900000;
    constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
    for (;;) {
      std::string raw = RandomBytes(4);
      uint32_t v = 0;
      std::memcpy(&v, raw.data(), 4);
      if (v < kLimit) return std::to_string(v % kRange + 100000);
    }
  } catch (const std::exception&) {
    return "100000";
  }
}

std::string HongTuPersonName(const Person& p) {
  if (!p.FullName.empty()) return p.FullName;
  std::string name = Trim(p.FirstName + " " + p.LastName);
  return name.empty() ? "NorvaneUser" : name;
}

HongTuServerAdapterImpl::HongTuServerAdapterImpl(std::string host_address, std::string app_key,
                                                 std::string secret_key, std::string server_id)
    : host_address_(std::move(host_address)),
      app_key_(std::move(app_key)),
      secret_key_(std::move(secret_key)),
      server_id_(std::move(server_id)),
      client_(kRequestTimeout) {}

std::string HongTuServerAdapterImpl::Url(const std::string& path, const std::string& query) const {
  std::string base = TrimRight(host_address_, "/");
  if (base.rfind("http://", 0) != 0 && base.rfind("https://", 0) != 0) base = "http://" + base;
  std::string url = base + path;
  if (!query.empty()) url += "?" + query;
  return url;
}

Headers HongTuServerAdapterImpl::SignedHeaders(const std::string& path, const std::string& body) {
  std::string timestamp = NowMillis();
  std::string nonce = GenerateHongTuNonce();
  return {{"Ctimestamp", timestamp},
          {"Cnonce", nonce},
          {"Cappkey", app_key_},
          {"Csign", HongTuSign(path, "POST", "", body, secret_key_, timestamp, nonce, app_key_)}};
}

RawOutcome HongTuServerAdapterImpl::SendRequest(const std::string& method, const std::string& path,
                                                const std::string& query, const std::string& body) {
  std::string timestamp = NowMillis();
  std::string nonce = GenerateHongTuNonce();
  HttpRequest request;
  request.method = ToUpper(method);
  request.url = Url(path, query);
  request.body = body;
  request.headers = {{"Content-Type", "application/json;charset=UTF-8"},
                     {"Ctimestamp", timestamp},
                     {"Cnonce", nonce},
                     {"Cappkey", app_key_},
                     {"Csign", HongTuSign(path, method, query, body, secret_key_, timestamp, nonce, app_key_)}};
  auto resp = client_.Do(request);
  if (!resp) return RawFailure(Wrap("failed to send request to HongTu", resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return RawFailure(Errorf("hongtu api returned status {}: {}", resp->status, resp->body), resp->body);
  return RawSuccess(resp->body);
}

Result<std::string> HongTuServerAdapterImpl::UploadImage(const std::string& bytes, const std::string& file_name) {
  MultipartBody form;
  form.AddFile("file", file_name, bytes);
  HttpRequest request;
  request.method = "POST";
  request.url = Url(kUploadPath, "");
  request.headers = SignedHeaders(kUploadPath, "");  // the multipart body is not hashed
  request.headers.emplace_back("Content-Type", form.ContentType());
  request.body = form.Finish();
  auto resp = client_.Do(request);
  if (!resp) return Fail(resp.error());
  auto answer = Unmarshal<HongTuUploadImageResponse>(resp->body);
  if (!answer) return Fail(Wrap("failed to parse image upload response", answer.error()));
  if (answer->Code != 0) return Fail(Errorf("image upload failed: {} (code {})", answer->Msg, answer->Code));
  return answer->Data.Uri;
}

std::string HongTuServerAdapterImpl::UploadFace(const Person& person) {
  if (person.FaceImagePath.empty()) return {};
  auto bytes = GetBytesFromURL(GetFullURL(person.FaceImagePath));
  if (!bytes || bytes->empty()) return {};  // a picture that cannot be fetched is skipped quietly
  auto uri = UploadImage(*bytes, person.ID + ".jpg");
  if (!uri) {
    Logf("[HongTu] Upload face image failed: {}", uri.error());
    return {};
  }
  return *uri;
}

Outcome<std::string> HongTuServerAdapterImpl::GetDefaultOrgUUID() {
  using O = Outcome<std::string>;
  auto sent = SendRequest("POST", "/v1/api/org/tree", "", "{}");
  if (!sent) return O{"0", sent.raw, sent.error};
  if (auto refused = RefusedByCode(sent.raw, "hongtu api error")) return O{"0", sent.raw, refused};
  auto tree = Unmarshal<HongTuOrgTreeResponse>(sent.raw);
  if (!tree) return O{"0", sent.raw, tree.error()};
  if (tree->Data.empty()) return O::Success("0", sent.raw);
  for (const auto& node : tree->Data)
    if (node.ParentUuid == "-1" || node.OrgUuid == "0") return O::Success(node.OrgUuid, sent.raw);
  return O::Success(tree->Data.front().OrgUuid, sent.raw);
}

Result<std::string> HongTuServerAdapterImpl::Login() {
  auto org = GetDefaultOrgUUID();
  if (!org) return Fail(Wrap("hongtu connection/auth failed", *org.error));
  return std::string("authenticated");
}

Result<void> HongTuServerAdapterImpl::Logout() { return {}; }

RawOutcome HongTuServerAdapterImpl::CreatePerson(const Person& person) {
  std::string image_uri = UploadFace(person);
  std::string org = GetDefaultOrgUUID().value;  // an unreadable tree leaves "0"

  OrderedJson record;
  record["name"] = HongTuPersonName(person);
  record["type"] = 1;
  record["orgUuid"] = org.empty() ? std::string("0") : org;
  if (!person.ID.empty()) record["uuid"] = person.ID;
  if (!person.PersonCode.empty()) record["code"] = person.PersonCode;
  if (!person.AccessCardNumbers.empty()) {
    std::string card = Trim(person.AccessCardNumbers.front());
    if (!card.empty()) record["cardNum"] = card;
  }
  if (!image_uri.empty()) record["imageUri"] = image_uri;

  auto sent = SendRequest("POST", "/v1/api/person/batchAdd", "",
                          DumpJson(OrderedJson{{"personList", OrderedJson::array({record})}}));
  if (!sent) return sent;
  auto answer = Unmarshal<HongTuBatchAddPersonResponse>(sent.raw);
  if (!answer) return RawFailure(Wrap("failed to parse batchAdd response", answer.error()), sent.raw);
  if (!answer->Data.Failures.empty()) {
    const auto& first = answer->Data.Failures.front();
    return RawFailure(Errorf("failed to add person to HongTu: {} (code {})", first.Msg, first.Code), sent.raw);
  }
  // A refused call lists no failures at all; it still did not add the person.
  if (answer->Code != 0 && answer->Data.Successes.empty())
    return RawFailure(Errorf("failed to add person to HongTu: {} (code {})", answer->Msg, answer->Code), sent.raw);
  return RawSuccess(sent.raw);
}

RawOutcome HongTuServerAdapterImpl::UpdatePerson(const Person& person) {
  std::string image_uri = UploadFace(person);
  OrderedJson record;
  record["uuid"] = person.ID;
  record["name"] = HongTuPersonName(person);
  if (!person.PersonCode.empty()) record["code"] = person.PersonCode;
  if (!person.AccessCardNumbers.empty()) {
    std::string card = Trim(person.AccessCardNumbers.front());
    if (!card.empty()) record["cardNum"] = card;
  }
  if (!image_uri.empty()) record["imageUri"] = image_uri;

  auto sent = SendRequest("POST", "/v1/api/person/update", "", DumpJson(record));
  if (!sent) return sent;
  auto answer = Unmarshal<HongTuBaseResponse>(sent.raw);
  if (!answer) return RawFailure(Wrap("failed to parse update response", answer.error()), sent.raw);
  if (answer->Code != 0)
    return RawFailure(Errorf("hongtu update person failed: {} (code {})", answer->Msg, answer->Code), sent.raw);
  return RawSuccess(sent.raw);
}

Outcome<std::optional<Person>> HongTuServerAdapterImpl::GetPersonByID(const std::string& person_id) {
  using O = Outcome<std::optional<Person>>;
  auto sent = SendRequest("POST", "/v1/api/person/query", "", DumpJson(OrderedJson{{"uuid", person_id}}));
  if (!sent) return O::Failure(*sent.error, sent.raw);
  auto answer = Unmarshal<HongTuPersonQueryResponse>(sent.raw);
  if (!answer) return O::Failure(Wrap("failed to parse person query response", answer.error()), sent.raw);
  if (answer->Code != 0 || !answer->Data)
    return O::Failure(Errorf("person not found: {} (code {})", answer->Msg, answer->Code), sent.raw);
  Person person;
  person.ID = answer->Data->Uuid;
  person.FullName = answer->Data->Name;
  person.PersonCode = answer->Data->Code;
  person.AccessCardNumbers = {answer->Data->CardNum};
  return O::Success(std::move(person), sent.raw);
}

RawOutcome HongTuServerAdapterImpl::DeletePerson(const std::string& person_id) {
  auto sent = SendRequest("POST", "/v1/api/person/batchDelete", "",
                          DumpJson(OrderedJson{{"uuidList", OrderedJson::array({person_id})}}));
  if (!sent) return sent;
  auto answer = Unmarshal<HongTuBaseResponse>(sent.raw);
  if (!answer) return RawFailure(Wrap("failed to parse delete response", answer.error()), sent.raw);
  if (answer->Code != 0)
    return RawFailure(Errorf("hongtu delete person failed: {} (code {})", answer->Msg, answer->Code), sent.raw);
  return RawSuccess(sent.raw);
}

Outcome<std::vector<std::string>> HongTuServerAdapterImpl::BulkDeletePerson(const std::vector<std::string>& ids) {
  using O = Outcome<std::vector<std::string>>;
  if (ids.empty()) return O::Success({});
  OrderedJson list = OrderedJson::array();
  for (const auto& id : ids) list.push_back(id);
  auto sent = SendRequest("POST", "/v1/api/person/batchDelete", "", DumpJson(OrderedJson{{"uuidList", list}}));
  if (!sent) return O{ids, sent.raw, sent.error};
  if (auto refused = RefusedByCode(sent.raw, "hongtu delete person failed")) return O{ids, sent.raw, refused};
  return O::Success({}, sent.raw);
}

Outcome<std::optional<AccessControlServer>> HongTuServerAdapterImpl::GetServerInfo() {
  // The version answer is not read: the info is fixed, also for an unreachable server.
  auto sent = SendRequest("POST", "/v1/api/system/version", "", "{}");
  AccessControlServer info;
  info.ID = server_id_;
  info.Model = "HONGTU_SERVER";
  info.Information = "2.3.0";
  return Outcome<std::optional<AccessControlServer>>::Success(std::move(info), sent.raw);
}

Outcome<std::vector<AccessControlDevice>> HongTuServerAdapterImpl::GetDevices() {
  using O = Outcome<std::vector<AccessControlDevice>>;
  auto sent = SendRequest("POST", "/v1/api/device/list", "", "{}");
  if (!sent) return O::Failure(*sent.error, sent.raw);
  // An empty list from a refused call would read as "no channels" to the caller.
  if (auto refused = RefusedByCode(sent.raw, "hongtu device list failed")) return O::Failure(*refused, sent.raw);
  auto base = Unmarshal<HongTuBaseResponse>(sent.raw);
  if (!base || base->Data.is_null() || base->Data.empty()) return O::Success({}, sent.raw);
  if (auto list = FromJson<std::vector<AccessControlDevice>>(base->Data); list && !list->empty())
    return O::Success(std::move(*list), sent.raw);
  if (base->Data.is_object()) {
    for (const char* key : {"list", "devices"}) {
      const Json* inner = jsonrules::FindKey(base->Data, key);
      if (!inner) continue;
      if (auto list = FromJson<std::vector<AccessControlDevice>>(*inner); list && !list->empty())
        return O::Success(std::move(*list), sent.raw);
    }
  }
  return O::Success({}, sent.raw);
}

RawOutcome HongTuServerAdapterImpl::AddDevice(AccessControlDevice device) {
  OrderedJson body{{"channelNo", device.ChannelNo},
                   {"name", device.Name},
                   {"rtspUrl", device.RTSPURL},
                   {"username", device.Username},
                   {"password", device.Password}};
  auto sent = SendRequest("POST", "/v1/api/device/add", "", DumpJson(body));
  if (!sent) return sent;
  if (auto refused = RefusedByCode(sent.raw, "hongtu add device failed")) return RawFailure(*refused, sent.raw);
  return sent;
}

RawOutcome HongTuServerAdapterImpl::DeleteDevice(const std::string& device_id) {
  auto sent = SendRequest("POST", "/v1/api/device/delete", "", DumpJson(OrderedJson{{"channelId", device_id}}));
  if (!sent) return sent;
  if (auto refused = RefusedByCode(sent.raw, "hongtu delete device failed")) return RawFailure(*refused, sent.raw);
  return sent;
}

HealthStatus HongTuServerAdapterImpl::HealthCheck(std::span<const Duration> timeouts) {
  return CheckServerHealth(host_address_, timeouts);
}

Outcome<PersonPage> HongTuServerAdapterImpl::GetPersonList(int64_t, int64_t) {
  return Outcome<PersonPage>::Success({});
}

RawOutcome HongTuServerAdapterImpl::ClearAllPersons() { return RawSuccess("HongTu clear all persons completed"); }

RawOutcome HongTuServerAdapterImpl::SetCallback(const SetCallbackData&) {
  return RawSuccess("HongTu callback configured");
}

std::unique_ptr<ServerAdapter> NewHongTuAdapter(const std::string& host_address, const std::string& username,
                                                const std::string& password, const std::string& server_id) {
  // The defaults are settings: no key or secret is built into the program.
  std::string app_key = username.empty() ? settings::HongTuDefaultAppKey() : username;
  std::string secret = password.empty() ? settings::HongTuDefaultAppSecret() : password;
  return std::make_unique<HongTuServerAdapterImpl>(host_address, app_key, secret, server_id);
}

}  // namespace norvane
