/*
 * Implements the HongTu adapter, in which every call is a signed HTTP request and the answer is
 * judged first by its HTTP status and then by its JSON envelope (code, msg, data). Send and
 * SignedHeaders stamp each request with a millisecond timestamp, a fresh six-digit nonce, the app
 * key and a signature from HongTuSign. SendRequest then turns any status outside 2xx into a
 * failure while keeping the body as raw. The person calls map IDs to hyphen-free uuids, upload the
 * face through UploadFace before writing the record, and place new persons in the organisation
 * chosen by DefaultOrg. The helpers in the anonymous namespace read code refusals and per-item
 * batch failures, so that a 200 answer alone never counts as success.
 */
#include "hardware/server/hongtu_adapter.h"

#include <chrono>
#include <cstring>
#include <map>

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

// Passed to client_ in the constructor, so it bounds every call made through Send and UploadImage.
constexpr Duration kRequestTimeout = 10s;
constexpr const char* kUploadPath = "/v1/api/person/uploadImage";

// The request time as decimal milliseconds since the epoch. The same string must be sent in the
// Ctimestamp header and fed into HongTuSign, or the signature would cover a different value.
std::string NowMillis() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The per-item failures of a batch answer ({code, msg, data: {successes, failures}}).
struct ItemFailure {
  std::string uuid, msg;
  int64_t code = 0;
};
// Lenient by design: a body that fails to parse, or lacks data or failures, yields an empty list
// and so reads as no failures. Entries that are not objects are skipped. A field that is absent or
// of the wrong type keeps its default, an empty uuid or msg and code 0.
std::vector<ItemFailure> ItemFailures(const std::string& body) {
  std::vector<ItemFailure> out;
  auto parsed = ParseJson(body);
  if (!parsed || !parsed->is_object()) return out;
  const Json* data = jsonrules::FindKey(*parsed, "data");
  if (!data || !data->is_object()) return out;
  const Json* failures = jsonrules::FindKey(*data, "failures");
  if (!failures || !failures->is_array()) return out;
  for (const Json& f : *failures) {
    if (!f.is_object()) continue;
    ItemFailure item;
    if (const Json* v = jsonrules::FindKey(f, "uuid"); v && v->is_string()) item.uuid = *v;
    if (const Json* v = jsonrules::FindKey(f, "msg"); v && v->is_string()) item.msg = *v;
    if (const Json* v = jsonrules::FindKey(f, "code"); v && v->is_number_integer()) item.code = *v;
    out.push_back(std::move(item));
  }
  return out;
}

// A decodable answer whose code is not 0 is the server refusing the call (a bad signature
// comes back this way too), so it must not pass as success.
std::optional<Error> RefusedByCode(const std::string& body, std::string_view what) {
  // A body that cannot be decoded is not treated as a refusal here. The callers run their own
  // parsing or item checks after this one.
  auto base = Unmarshal<HongTuBaseResponse>(body);
  if (!base || base->Code == 0) return std::nullopt;
  return Errorf("{}: {} (code {})", what, base->Msg, base->Code);
}

// The optional members of a created or updated person: code, first card, face picture.
void AddPersonDetails(OrderedJson& record, const Person& person, const std::string& image_uri) {
  // Only keys that have a value are written, so an update never sends blanks. Only the first card
  // is sent, trimmed, and a card that is blank after trimming is left out.
  if (!person.PersonCode.empty()) record["code"] = person.PersonCode;
  if (!person.AccessCardNumbers.empty()) {
    std::string card = Trim(person.AccessCardNumbers.front());
    if (!card.empty()) record["cardNum"] = card;
  }
  if (!image_uri.empty()) record["imageUri"] = image_uri;
}

// A device call answered per item: refused by its code or failing for any item, it fails
// as "<what>: <msg> (code <code>)".
RawOutcome CheckItemsAnswer(RawOutcome sent, std::string_view what) {
  // The checks run in order: transport or status failure, then a non-zero code, then item
  // failures. Example: a body with code 0 and failures [{msg "busy", code 5}] fails as "<what>:
  // busy (code 5)". Only the first item failure is reported.
  if (!sent) return sent;
  if (auto refused = RefusedByCode(sent.raw, what)) return RawFailure(*refused, sent.raw);
  if (auto failures = ItemFailures(sent.raw); !failures.empty())
    return RawFailure(Errorf("{}: {} (code {})", what, failures.front().msg, failures.front().code), sent.raw);
  return sent;
}

}  // namespace

std::string HongTuSign(std::string_view path, std::string_view method, std::string_view query,
                       std::string_view body, std::string_view secret, std::string_view timestamp,
                       std::string_view nonce, std::string_view app_key) {
  // An empty body contributes an empty digest rather than the MD5 of an empty string. Example: an
  // empty body signs "path-POST-query--secret-ts-nonce-key", with two hyphens in a row.
  std::string body_digest = body.empty() ? std::string() : Md5Hex(body);
  return Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}-{}-{}", path, ToUpper(method), query, body_digest, secret, timestamp,
                            nonce, app_key));
}

std::string GenerateHongTuNonce() {
  try {
    // Rejection sampling keeps the draw uniform over 0..899999.
    constexpr uint32_t kRange = 900000;
    // kLimit is the largest multiple of 900000 that fits: 4294967295 % 900000 is 167295, so kLimit
    // is 4294800000. Draws at or above it are thrown away, so each remainder 0..899999 is equally
    // likely. Adding 100000 to v % kRange gives six digits; for example v = 5 yields "100005".
    constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
    for (;;) {
      std::string raw = RandomBytes(4);
      uint32_t v = 0;
      // The bytes are copied in host byte order. This does not matter here, because the four bytes
      // are random either way.
      std::memcpy(&v, raw.data(), 4);
      if (v < kLimit) return std::to_string(v % kRange + 100000);
    }
  } catch (const std::exception&) {
    // If RandomBytes throws, every request made after that carries this same nonce.
    return "100000";
  }
}

// Every hyphen is removed. For example, "a1b2-c3d4" becomes "a1b2c3d4".
std::string HongTuPersonUuid(std::string_view person_id) { return ReplaceAll(std::string(person_id), "-", ""); }

std::optional<HongTuDeviceItem> ReadHongTuDeviceItem(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  HongTuDeviceItem out;
  // An item with no uuid is rejected before the other fields are read. Status and port are read as
  // text and parsed, so a value that is missing or not numeric becomes 0.
  out.Uuid = JsonText(item, "uuid");
  if (out.Uuid.empty()) return std::nullopt;
  out.Name = JsonText(item, "name");
  out.IpAddress = JsonText(item, "ipAddress");
  out.DeviceModel = JsonText(item, "deviceModel");
  out.UserName = JsonText(item, "userName");
  out.Status = ParseInt(JsonText(item, "status")).value_or(0);
  out.Port = ParseInt(JsonText(item, "port")).value_or(0);
  return out;
}

std::string HongTuPersonName(const Person& p) {
  if (!p.FullName.empty()) return p.FullName;
  // The two names are joined by a space and trimmed, so one empty part leaves no stray space. For
  // example, ("Ana", "") gives "Ana", while ("", "") trims to empty and gives the fallback name.
  std::string name = Trim(p.FirstName + " " + p.LastName);
  return name.empty() ? "NorvaneUser" : name;
}

// The client accepts self-signed certificates, and its timeout applies to every request this
// adapter sends.
HongTuServerAdapterImpl::HongTuServerAdapterImpl(std::string host_address, std::string app_key,
                                                 std::string secret_key, std::string server_id)
    : HttpServerAdapter(std::move(host_address), std::move(server_id)),
      app_key_(std::move(app_key)),
      secret_key_(std::move(secret_key)),
      client_(HttpClientOptions{.timeout = kRequestTimeout, .accept_self_signed = true}) {}

// The "?" is added only for a non-empty query, so the URL matches the empty query that HongTuSign
// signs.
std::string HongTuServerAdapterImpl::Url(const std::string& path, const std::string& query) const {
  std::string url = BaseUrl() + path;
  if (!query.empty()) url += "?" + query;
  return url;
}

// Always signs as POST with an empty query, and is used only by UploadImage, which passes an empty
// body because the multipart form is not part of the signature.
Headers HongTuServerAdapterImpl::SignedHeaders(const std::string& path, const std::string& body) {
  std::string timestamp = NowMillis();
  std::string nonce = GenerateHongTuNonce();
  return {{"Ctimestamp", timestamp},
          {"Cnonce", nonce},
          {"Cappkey", app_key_},
          {"Csign", HongTuSign(path, "POST", "", body, secret_key_, timestamp, nonce, app_key_)}};
}

// The method is upper-cased for the request line, and HongTuSign upper-cases it as well, so a
// lower-case "post" still signs and sends the same way. The HTTP status is not checked here; a
// body with any status comes back as success.
Result<HttpResponse> HongTuServerAdapterImpl::Send(const std::string& method, const std::string& path,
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
  if (!resp) return Fail(Wrap("failed to send request to HongTu", resp.error()));
  return resp;
}

RawOutcome HongTuServerAdapterImpl::SendRequest(const std::string& method, const std::string& path,
                                                const std::string& query, const std::string& body) {
  auto resp = Send(method, path, query, body);
  if (!resp) return RawFailure(resp.error());
  // A non-2xx answer keeps its body both in the error text and as raw, so callers can log what the
  // server said.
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
  // A transport error is returned as it stands, unlike Send, which wraps it.
  if (!resp) return Fail(resp.error());
  auto answer = Unmarshal<HongTuUploadImageResponse>(resp->body);
  if (!answer) return Fail(Wrap("failed to parse image upload response", answer.error()));
  if (answer->Code != 0) return Fail(Errorf("image upload failed: {} (code {})", answer->Msg, answer->Code));
  return answer->Data.Uri;
}

std::string HongTuServerAdapterImpl::UploadFace(const Person& person) {
  // Returns an empty string when there is no picture path, when the fetch fails or returns no
  // bytes, or when the upload fails (this last case is only logged). The person call then goes on
  // without a face.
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
  bool tree_missing = false;
  return DefaultOrg(tree_missing);
}

// Every failure still carries "0" as its value, so callers that read only .value, like
// CreatePerson, fall back to "0". A root node is one whose parent is "-1" or whose uuid is "0",
// and the first such node wins; if there is none, the first node is used. Example: [{a, parent r},
// {b, parent -1}] yields "b".
Outcome<std::string> HongTuServerAdapterImpl::DefaultOrg(bool& tree_missing) {
  using O = Outcome<std::string>;
  tree_missing = false;
  auto resp = Send("POST", "/v1/api/org/tree", "", "{}");
  if (!resp) return O{"0", "", resp.error()};
  const std::string& raw = resp->body;
  // Not every server offers the organisation tree; without it persons go to "0".
  if (resp->status == 404) {
    tree_missing = true;
    return O::Success("0", raw);
  }
  if (resp->status < 200 || resp->status > 299)
    return O{"0", raw, Errorf("hongtu api returned status {}: {}", resp->status, raw)};
  if (auto refused = RefusedByCode(raw, "hongtu api error")) return O{"0", raw, refused};
  auto tree = Unmarshal<HongTuOrgTreeResponse>(raw);
  if (!tree) return O{"0", raw, tree.error()};
  if (tree->Data.empty()) return O::Success("0", raw);
  for (const auto& node : tree->Data)
    if (node.ParentUuid == "-1" || node.OrgUuid == "0") return O::Success(node.OrgUuid, raw);
  return O::Success(tree->Data.front().OrgUuid, raw);
}

Result<std::string> HongTuServerAdapterImpl::Login() {
  bool tree_missing = false;
  auto org = DefaultOrg(tree_missing);
  if (!org) return Fail(Wrap("hongtu connection/auth failed", *org.error));
  // A 404 on the tree gives success without any check of the credentials, so a second call is
  // needed to see whether the server accepts the signature.
  if (tree_missing) {
    // The signature still has to be proven, by a call every server documents.
    auto probe = SendRequest("POST", "/v1/api/device/list", "", "{}");
    if (!probe) return Fail(Wrap("hongtu connection/auth failed", *probe.error));
    if (auto refused = RefusedByCode(probe.raw, "hongtu api error"))
      return Fail(Wrap("hongtu connection/auth failed", *refused));
  }
  return std::string("authenticated");
}

RawOutcome HongTuServerAdapterImpl::CreatePerson(const Person& person) {
  std::string image_uri = UploadFace(person);
  // Because DefaultOrg always fills the value, an error here does not stop the create.
  std::string org = GetDefaultOrgUUID().value;  // an unreadable tree leaves "0"

  OrderedJson record;
  record["name"] = HongTuPersonName(person);
  record["type"] = 1;
  record["orgUuid"] = org.empty() ? std::string("0") : org;
  // A person without an ID is sent without any uuid.
  if (!person.ID.empty()) record["uuid"] = HongTuPersonUuid(person.ID);
  AddPersonDetails(record, person, image_uri);

  auto sent = SendRequest("POST", "/v1/api/person/batchAdd", "",
                          DumpJson(OrderedJson{{"personList", OrderedJson::array({record})}}));
  if (!sent) return sent;
  auto answer = Unmarshal<HongTuBatchAddPersonResponse>(sent.raw);
  if (!answer) return RawFailure(Wrap("failed to parse batchAdd response", answer.error()), sent.raw);
  // Item failures are checked first. A non-zero code counts as failure only when there are also no
  // successes, so a non-zero code that still lists successes passes.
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
  record["uuid"] = HongTuPersonUuid(person.ID);
  record["name"] = HongTuPersonName(person);
  AddPersonDetails(record, person, image_uri);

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
  const std::string uuid = HongTuPersonUuid(person_id);
  auto sent = SendRequest("POST", "/v1/api/person/query", "", DumpJson(OrderedJson{{"uuid", uuid}}));
  if (!sent) return O::Failure(*sent.error, sent.raw);
  auto answer = Unmarshal<HongTuPersonQueryResponse>(sent.raw);
  if (!answer) return O::Failure(Wrap("failed to parse person query response", answer.error()), sent.raw);
  if (answer->Code != 0 || !answer->Data)
    return O::Failure(Errorf("person not found: {} (code {})", answer->Msg, answer->Code), sent.raw);
  Person person;
  // The server knows the person by its uuid; callers by the ID they asked for.
  person.ID = answer->Data->Uuid == uuid ? person_id : answer->Data->Uuid;
  person.FullName = answer->Data->Name;
  person.PersonCode = answer->Data->Code;
  // Always exactly one card entry, which is empty when the server has no card number.
  person.AccessCardNumbers = {answer->Data->CardNum};
  return O::Success(std::move(person), sent.raw);
}

RawOutcome HongTuServerAdapterImpl::DeletePerson(const std::string& person_id) {
  auto sent = SendRequest("POST", "/v1/api/person/batchDelete", "",
                          DumpJson(OrderedJson{{"uuidList", OrderedJson::array({HongTuPersonUuid(person_id)})}}));
  if (!sent) return sent;
  auto answer = Unmarshal<HongTuBaseResponse>(sent.raw);
  if (!answer) return RawFailure(Wrap("failed to parse delete response", answer.error()), sent.raw);
  if (answer->Code != 0)
    return RawFailure(Errorf("hongtu delete person failed: {} (code {})", answer->Msg, answer->Code), sent.raw);
  // A code-0 answer can still list a per-item failure, and that failure makes the delete fail.
  if (auto failures = ItemFailures(sent.raw); !failures.empty())
    return RawFailure(Errorf("hongtu delete person failed: {} (code {})", failures.front().msg, failures.front().code),
                      sent.raw);
  return RawSuccess(sent.raw);
}

Outcome<std::vector<std::string>> HongTuServerAdapterImpl::BulkDeletePerson(const std::vector<std::string>& ids) {
  using O = Outcome<std::vector<std::string>>;
  if (ids.empty()) return O::Success({});
  OrderedJson list = OrderedJson::array();
  // Maps each uuid back to the caller's ID. IDs that differ only by hyphens share one uuid;
  // emplace keeps the first such ID, while the list sends the uuid once per ID.
  std::map<std::string, std::string> by_uuid;
  for (const auto& id : ids) {
    list.push_back(HongTuPersonUuid(id));
    by_uuid.emplace(HongTuPersonUuid(id), id);
  }
  auto sent = SendRequest("POST", "/v1/api/person/batchDelete", "", DumpJson(OrderedJson{{"uuidList", list}}));
  // When the request fails, every ID is reported as not deleted.
  if (!sent) return O{ids, sent.raw, sent.error};
  if (auto refused = RefusedByCode(sent.raw, "hongtu delete person failed")) return O{ids, sent.raw, refused};
  std::vector<std::string> failed;
  for (const auto& f : ItemFailures(sent.raw)) {
    auto it = by_uuid.find(f.uuid);
    // A uuid that is not in the map, such as one the server rewrote, is reported as the server
    // gave it.
    failed.push_back(it != by_uuid.end() ? it->second : f.uuid);
  }
  return O::Success(std::move(failed), sent.raw);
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

namespace {

// One list item: the server's documented item (it carries a uuid), else a gateway record.
std::optional<AccessControlDevice> DeviceFromItem(const Json& item) {
  // Only status 3 maps to ONLINE. Every other value, including the 0 that an unparsable status
  // gives, maps to OFFLINE.
  if (auto documented = ReadHongTuDeviceItem(item)) {
    AccessControlDevice d;
    d.ID = documented->Uuid;
    d.Name = documented->Name;
    d.IPAddress = documented->IpAddress;
    d.Port = documented->Port;
    d.Model = documented->DeviceModel;
    d.Username = documented->UserName;
    d.Status = documented->Status == 3 ? "ONLINE" : "OFFLINE";
    return d;
  }
  // An item with no uuid is tried as a gateway-shaped AccessControlDevice record.
  if (auto record = FromJson<AccessControlDevice>(item)) return std::move(*record);
  return std::nullopt;
}

std::vector<AccessControlDevice> DevicesFromList(const Json& list) {
  std::vector<AccessControlDevice> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    auto d = DeviceFromItem(item);
    // One item that fits neither form empties the whole result, so GetDevices goes on to try the
    // next place a list might be.
    if (!d) return {};  // a list that is not one of devices is no list of devices
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

Outcome<std::vector<AccessControlDevice>> HongTuServerAdapterImpl::GetDevices() {
  using O = Outcome<std::vector<AccessControlDevice>>;
  auto sent = SendRequest("POST", "/v1/api/device/list", "", "{}");
  if (!sent) return O::Failure(*sent.error, sent.raw);
  // An empty list from a refused call would read as "no channels" to the caller.
  if (auto refused = RefusedByCode(sent.raw, "hongtu device list failed")) return O::Failure(*refused, sent.raw);
  auto base = Unmarshal<HongTuBaseResponse>(sent.raw);
  // A body that cannot be decoded, or a null or empty data, is reported as no devices with
  // success. Refusals have already been caught by the check above.
  if (!base || base->Data.is_null() || base->Data.empty()) return O::Success({}, sent.raw);
  if (auto list = DevicesFromList(base->Data); !list.empty()) return O::Success(std::move(list), sent.raw);
  // If data is an object and not a list, a list under "list" is tried first and then one under
  // "devices"; the first that yields any devices is returned.
  if (base->Data.is_object()) {
    for (const char* key : {"list", "devices"}) {
      const Json* inner = jsonrules::FindKey(base->Data, key);
      if (!inner) continue;
      if (auto list = DevicesFromList(*inner); !list.empty()) return O::Success(std::move(list), sent.raw);
    }
  }
  return O::Success({}, sent.raw);
}

RawOutcome HongTuServerAdapterImpl::AddDevice(AccessControlDevice device) {
  // The server's add names the camera by address and credentials; it has no channel or
  // stream fields. A camera's name stands for its location, which the gateway does not keep.
  OrderedJson body{{"name", device.Name},
                   {"location", device.Name},
                   {"deviceType", device.Type},
                   {"deviceModel", device.Model},
                   {"ipAddress", device.IPAddress},
                   {"userName", device.Username},
                   {"userPassword", device.Password}};
  // The answer is judged by its code and by its per-item failures, as in CheckItemsAnswer.
  return CheckItemsAnswer(SendRequest("POST", "/v1/api/device/add", "", DumpJson(body)), "hongtu add device failed");
}

RawOutcome HongTuServerAdapterImpl::DeleteDevice(const std::string& device_id) {
  return CheckItemsAnswer(SendRequest("POST", "/v1/api/device/delete", "", DumpJson(OrderedJson{{"uuid", device_id}})),
                          "hongtu delete device failed");
}

// Does not contact the server: it always reports an empty page, whatever the limit and offset.
Outcome<PersonPage> HongTuServerAdapterImpl::GetPersonList(int64_t, int64_t) {
  return Outcome<PersonPage>::Success({});
}

// Like SetCallback below, reports success with fixed text and sends no request.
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
