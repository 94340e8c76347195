/*
 * Builds UfaceX form calls and judges their answers. Person writes, deletes and the callback
 * registration go as POST forms carrying the device password as `pass`, and each answer is checked
 * first against the allowed HTTP statuses and then against the JSON success flag. Person IDs lose
 * their hyphens before they reach the terminal, in bodies, queries and face IDs alike. Login,
 * Logout, GetPersonList, BulkDeletePerson, ClearAllPersons and SyncNTP send nothing to the
 * terminal, and device info comes from the record alone.
 */
#include "hardware/device/ufacex_adapter.h"

#include <algorithm>

#include "core/text.h"
#include "hardware/device_helpers.h"
#include "hardware/push_paths.h"

namespace norvane {

namespace {

// Used for the base address and the health probe when the record names no port.
constexpr int64_t kDefaultPort = kUfaceXDefaultPort;
// Each request made through client_ gives up after two seconds.
constexpr Duration kRequestTimeout = 2s;

// For example "a1b2-c3d4" becomes "a1b2c3d4"; every call goes through this so all of them name the
// person the same way.
std::string PersonId(std::string_view id) { return ReplaceAll(std::string(id), "-", ""); }

}  // namespace

// The result code is not consulted; only a decoded envelope whose success is false counts as an
// error.
Result<void> CheckUfaceXSuccess(std::string_view body) {
  auto env = Unmarshal<UfaceXBaseResponse>(body);
  if (!env || env->Success) return {};
  return Fail(Errorf("ufacex api error: code={}, msg={}", env->Code, env->Msg));
}

Result<UfaceXParams> ConvertPersonDataToUfaceX(const Person& p, const std::string& password) {
  std::string id = PersonId(p.ID);
  OrderedJson person;
  person["id"] = id;
  // First and last name joined by one space, so an empty last name leaves a trailing space.
  person["name"] = p.FirstName + " " + p.LastName;
  // Only the first card number is sent; a person without cards gets an empty string.
  person["idcardNum"] = p.AccessCardNumbers.empty() ? std::string() : p.AccessCardNumbers.front();
  person["facePermission"] = 2;
  person["idCardPermission"] = 2;
  person["faceAndCardPermission"] = 1;
  person["faceAndQrCodePermission"] = 1;
  person["iDNumbetPermission"] = 1;
  person["qrCode"] = "";
  person["tag"] = "";
  person["phone"] = "";
  person["password"] = "";
  person["passwordPermission"] = 1;
  person["fingerPermission"] = 1;
  person["qrCodePermission"] = 1;
  person["cardAndPasswordPermission"] = 1;
  person["faceAndPasswordPermission"] = 1;
  person["fingerAndPasswordPermission"] = 1;

  // The map orders keys, so fields go out sorted by name whatever the insertion order.
  UfaceXParams params{{"pass", password}, {"person", std::move(person)}};
  // A failing image fetch aborts the whole conversion, so no person is written without the face
  // that was asked for.
  if (!p.FaceImagePath.empty()) {
    auto face = ConvertImagePathToBase64(p.FaceImagePath);
    if (!face) return Fail(Wrap("failed to convert image URL to base64", face.error()));
    OrderedJson face1;
    face1["bbox"] = nullptr;
    face1["faceId"] = id;
    face1["url"] = "";
    face1["base64"] = *face;
    // Kept as a string, so it goes into the form as the text false, not as JSON.
    face1["isEasyWay"] = "false";
    params["face1"] = std::move(face1);
  }
  return params;
}

// The client accepts self-signed certificates, so HTTPS terminals with their own certificates can
// be reached.
UfaceXAdapterImpl::UfaceXAdapterImpl(DevicePtr device)
    : TerminalAdapter(std::move(device), kDefaultPort),
      client_(HttpClientOptions{.timeout = kRequestTimeout, .accept_self_signed = true}) {}

Result<HttpResponse> UfaceXAdapterImpl::UfaceXRequest(const std::string& url, const std::string& method,
                                                     const UfaceXParams& params) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  // GET and DELETE never get a body, so their parameters must already be in the URL, as
  // GetPersonByID puts them.
  if (method != "GET" && method != "DELETE" && !params.empty()) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& [name, value] : params)
      fields.emplace_back(name, value.is_string() ? value.get<std::string>() : DumpJson(value));
    request.body = FormEncode(fields);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  auto resp = client_.Do(request);
  if (!resp) return Fail(Wrap("failed to send request", resp.error()));
  return resp;
}

RawOutcome UfaceXAdapterImpl::Call(const std::string& path, const UfaceXParams& params,
                                   std::initializer_list<long> ok_statuses) {
  // Every call is a POST to the base address plus the path.
  auto resp = UfaceXRequest(BaseAddress() + path, "POST", params);
  if (!resp) return RawFailure(resp.error());  // already "failed to send request: ..."
  std::string raw = resp->body;
  // The status is checked before the envelope; both failures keep the raw body so the caller sees
  // what the terminal answered.
  if (std::find(ok_statuses.begin(), ok_statuses.end(), resp->status) == ok_statuses.end())
    return RawFailure(Errorf("ufacex api returned status: {}", resp->status), raw);
  if (auto ok = CheckUfaceXSuccess(raw); !ok) return RawFailure(ok.error(), raw);
  return RawSuccess(raw);
}

RawOutcome UfaceXAdapterImpl::WritePerson(const Person& person, bool create) {
  // A conversion failure stops before any request is sent.
  auto params = ConvertPersonDataToUfaceX(person, device_->Password);
  if (!params) return RawFailure(Wrap("failed to convert person data to ufacex", params.error()));
  // Create accepts 200 or 201, update only 200.
  if (create) return Call("/person/create", *params, {200, 201});
  return Call("/person/update", *params, {200});
}

RawOutcome UfaceXAdapterImpl::CreatePerson(const Person& person) { return WritePerson(person, true); }
RawOutcome UfaceXAdapterImpl::UpdatePerson(const Person& person) { return WritePerson(person, false); }

RawOutcome UfaceXAdapterImpl::DeletePerson(const std::string& person_id) {
  return Call("/person/delete", {{"id", PersonId(person_id)}, {"pass", device_->Password}}, {200});
}

Outcome<std::optional<Person>> UfaceXAdapterImpl::GetPersonByID(const std::string& person_id) {
  using O = Outcome<std::optional<Person>>;
  // Find is a GET, so id and pass are form-encoded into the query string.
  std::string query = FormEncode({{"id", PersonId(person_id)}, {"pass", device_->Password}});
  auto resp = UfaceXRequest(BaseAddress() + "/person/find?" + query, "GET", {});
  if (!resp) return O::Failure(Wrap("failed to send get person by id request", resp.error()));
  std::string raw = resp->body;
  // Only 200 is accepted here.
  if (resp->status != 200) return O::Failure(Errorf("ufacex api returned status: {}", resp->status), raw);
  if (auto ok = CheckUfaceXSuccess(raw); !ok) return O::Failure(ok.error(), raw);
  return O::Success(std::nullopt, raw);
}

RawOutcome UfaceXAdapterImpl::SetCallback(const SetCallbackData&) {
  // The push URL is the gateway base plus the UfaceX path for this device's ID; the callback data
  // passed in is not read.
  std::string url = GatewayPushBaseAddress() + PushPathFor(PushFamily::kUfaceX, device_->ID);
  return Call("/device/eventCallBack", {{"pass", device_->Password}, {"url", url}}, {200});
}

// The terminal has no session: `pass` authenticates every call.
Result<std::string> UfaceXAdapterImpl::Login() { return std::string(); }
Result<void> UfaceXAdapterImpl::Logout() { return {}; }

Outcome<PersonPage> UfaceXAdapterImpl::GetPersonList(int64_t, int64_t) { return Outcome<PersonPage>::Success({}); }

Outcome<std::vector<std::string>> UfaceXAdapterImpl::BulkDeletePerson(const std::vector<std::string>&) {
  return Outcome<std::vector<std::string>>::Success({});
}

RawOutcome UfaceXAdapterImpl::ClearAllPersons() { return RawSuccess(); }

RawOutcome UfaceXAdapterImpl::SyncNTP(const std::string&) {
  return RawSuccess("NTP sync is not yet implemented for UfaceX");
}

Outcome<std::optional<AccessControlDevice>> UfaceXAdapterImpl::GetDeviceInfo() { return IdentityOnlyInfo("UFACEX"); }

std::unique_ptr<DeviceAdapter> NewUfaceXAdapter(const DevicePtr& device) {
  return std::make_unique<UfaceXAdapterImpl>(device);
}

}  // namespace norvane
