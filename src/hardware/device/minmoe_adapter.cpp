#include "hardware/device/minmoe_adapter.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/net.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"

namespace norvane {

namespace {

constexpr int64_t kDefaultPort = kMinMoeDefaultPort;
constexpr Duration kRequestTimeout = 5s;

std::string StripQuotes(std::string_view v) {
  std::string s(v);
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// The path and raw query of a URL, as the digest "uri" parameter wants it.
std::string RequestUri(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t slash = url.find_first_of("/?#", start);
  if (slash == std::string_view::npos) return "/";
  std::string rest(url.substr(slash));
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  return rest;
}

// The terminal keeps local wall-clock times; a zone that cannot be loaded falls back to
// the machine's own.
std::string LocalDeviceTime(const Time& t) {
  auto offset = ZoneOffset(settings::LocationTimeZone(), t);
  if (!offset) {
    std::time_t tt = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    localtime_r(&tt, &tm);
    offset = static_cast<int32_t>(tm.tm_gmtoff);
  }
  return t.In(*offset).Format("%Y-%m-%dT%H:%M:%S");
}

OrderedJson EmployeeNoList(const std::string& person_id) {
  return OrderedJson::array({OrderedJson{{"employeeNo", MinMoeEmployeeNo(person_id)}}});
}

}  // namespace

DigestAuth ParseAuthenticateHeader(std::string_view header) {
  DigestAuth auth;
  for (const std::string& raw : Split(header, ',')) {
    std::string piece = Trim(raw);
    if (piece.size() >= 7 && piece.compare(0, 7, "Digest ") == 0) piece.erase(0, 7);
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    std::string name = piece.substr(0, eq);
    std::string value = StripQuotes(piece.substr(eq + 1));
    if (name == "realm") auth.Realm = value;
    else if (name == "nonce") auth.Nonce = value;
    else if (name == "algorithm") auth.Algorithm = value;
    else if (name == "opaque") auth.Opaque = value;
    else if (name == "qop") auth.Qop = value;
  }
  return auth;
}

std::string CalculateDigestResponse(DigestAuth& auth, std::string_view method, std::string_view uri,
                                    std::string_view username, std::string_view password, std::string_view cnonce) {
  ++auth.Nc;
  if (cnonce.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    auth.Cnonce = fmt::format("{:08x}", ns);
  } else {
    auth.Cnonce = std::string(cnonce);
  }
  std::string ha1 = Md5Hex(fmt::format("{}:{}:{}", username, auth.Realm, password));
  std::string ha2 = Md5Hex(fmt::format("{}:{}", method, uri));
  std::string response =
      auth.Qop == "auth"
          ? Md5Hex(fmt::format("{}:{}:{:08x}:{}:{}:{}", ha1, auth.Nonce, auth.Nc, auth.Cnonce, auth.Qop, ha2))
          : Md5Hex(fmt::format("{}:{}:{}", ha1, auth.Nonce, ha2));
  std::string header = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")",
                                   username, auth.Realm, auth.Nonce, uri, response);
  if (!auth.Algorithm.empty()) header += fmt::format(R"(, algorithm="{}")", auth.Algorithm);
  if (!auth.Opaque.empty()) header += fmt::format(R"(, opaque="{}")", auth.Opaque);
  if (!auth.Qop.empty()) header += fmt::format(R"(, qop={}, nc={:08x}, cnonce="{}")", auth.Qop, auth.Nc, auth.Cnonce);
  return header;
}

std::string MinMoeEmployeeNo(std::string_view person_id) { return ReplaceAll(std::string(person_id), "-", ""); }

OrderedJson ConvertPersonToMinMoe(const Person& p) {
  OrderedJson valid;
  valid["enable"] = true;
  valid["beginTime"] = p.ActiveAt.IsZero() ? std::string("2021-01-01T00:00:00") : LocalDeviceTime(p.ActiveAt);
  valid["endTime"] = p.ExpireAt.IsZero() ? std::string("2030-12-31T23:59:59") : LocalDeviceTime(p.ExpireAt);
  valid["timeType"] = "local";

  OrderedJson user;
  user["employeeNo"] = MinMoeEmployeeNo(p.ID);
  user["name"] = Trim(p.FirstName + " " + p.LastName);
  user["userType"] = "normal";
  user["Valid"] = std::move(valid);
  user["doorRight"] = "1";
  user["RightPlan"] = OrderedJson::array({OrderedJson{{"doorNo", 1}, {"planTemplateNo", "1"}}});
  user["gender"] = "male";
  user["localUIRight"] = false;
  user["maxOpenDoorTime"] = 0;
  user["userVerifyMode"] = "";
  user["floorNumbers"] = OrderedJson::array();
  user["callNumbers"] = OrderedJson::array();
  user["password"] = "";
  user["closeDelayEnabled"] = false;
  user["onlyVerify"] = false;
  return OrderedJson{{"UserInfo", std::move(user)}};
}

MinMoeAdapterImpl::MinMoeAdapterImpl(DevicePtr device) : device_(std::move(device)), client_(kRequestTimeout) {}

std::string MinMoeAdapterImpl::BaseAddress() const { return ResolveTerminalBaseAddress(device_.get(), kDefaultPort); }

Result<HttpResponse> MinMoeAdapterImpl::MinMoeRequest(const std::string& url, const std::string& method,
                                                     const std::optional<OrderedJson>& payload) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  if (payload) {
    request.body = DumpJson(*payload);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto first = client_.Do(request);
  if (!first) return Fail(Wrap("failed to send initial request", first.error()));
  if (first->status != 401) return first;
  std::string challenge = first->Header("WWW-Authenticate");
  if (challenge.empty() || !Contains(challenge, "Digest")) return first;

  DigestAuth auth = ParseAuthenticateHeader(challenge);
  request.headers.emplace_back(
      "Authorization", CalculateDigestResponse(auth, method, RequestUri(url), device_->Username, device_->Password));
  auto second = client_.Do(request);
  if (!second) return Fail(Wrap("failed to send authorized request", second.error()));
  return second;
}

Result<std::string> MinMoeAdapterImpl::Login() {
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/System/deviceInfo?format=json", "GET", std::nullopt);
  if (!resp) return Fail(Wrap("login connectivity check failed", resp.error()));
  if (resp->status != 200) return Fail(Errorf("login failed with status: {}", resp->status));
  return std::string("SUCCESS");
}

Result<void> MinMoeAdapterImpl::Logout() { return {}; }

Outcome<std::optional<Person>> MinMoeAdapterImpl::GetPersonByID(const std::string& person_id) {
  using O = Outcome<std::optional<Person>>;
  OrderedJson cond{{"UserInfoSearchCond",
                    {{"searchID", "1"},
                     {"searchResultPosition", 0},
                     {"maxResults", 1},
                     {"EmployeeNoList", EmployeeNoList(person_id)}}}};
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/AccessControl/UserInfo/Search?format=json", "POST", cond);
  if (!resp) return O::Failure(Wrap("failed to get person", resp.error()));
  std::string raw = resp->body;
  if (resp->status != 200) return O::Failure(Errorf("get person failed with status: {}", resp->status), raw);

  auto parsed = ParseJson(raw);
  if (!parsed) return O::Failure(Wrap("failed to parse person search response", parsed.error()), raw);
  const Json* search = parsed->is_object() ? jsonrules::FindKey(*parsed, "UserInfoSearch") : nullptr;
  const Json* users = search && search->is_object() ? jsonrules::FindKey(*search, "UserInfo") : nullptr;
  if (!users || !users->is_array() || users->empty())
    return O::Failure(Errorf("person not found: {}", person_id), raw);

  const Json& user = users->front();
  std::string want = MinMoeEmployeeNo(person_id);
  const Json* no = user.is_object() ? jsonrules::FindKey(user, "employeeNo") : nullptr;
  if (!no || !no->is_string() || no->get<std::string>() != want)
    return O::Failure(Errorf("person not found: {}", person_id), raw);
  Person found;
  found.ID = person_id;
  if (const Json* name = jsonrules::FindKey(user, "name"); name && name->is_string()) found.FullName = *name;
  return O::Success(std::move(found), raw);
}

RawOutcome MinMoeAdapterImpl::WriteUser(const Person& person, bool create) {
  const char* verb = create ? "create" : "update";
  std::string url = BaseAddress() + (create ? "/ISAPI/AccessControl/UserInfo/Record?format=json"
                                            : "/ISAPI/AccessControl/UserInfo/Modify?format=json");
  auto resp = MinMoeRequest(url, create ? "POST" : "PUT", ConvertPersonToMinMoe(person));
  if (!resp) return RawFailure(Wrap(fmt::format("failed to {} person", verb), resp.error()));
  std::string raw = resp->body;
  if (resp->status != 200) return RawFailure(Errorf("{} person record failed with status: {}", verb, resp->status), raw);

  // The user stands without a face when the picture cannot be had; the face answer is
  // not examined.
  if (!person.FaceImagePath.empty()) {
    if (auto face = ConvertImagePathToBase64(person.FaceImagePath)) {
      OrderedJson record{{"FaceDataRecord",
                          {{"faceLibType", "blackList"},
                           {"FDID", "1"},
                           {"FPID", MinMoeEmployeeNo(person.ID)},
                           {"faceData", *face}}}};
      (void)MinMoeRequest(BaseAddress() + "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json", "POST", record);
    }
  }
  return RawSuccess(raw);
}

RawOutcome MinMoeAdapterImpl::CreatePerson(const Person& person) { return WriteUser(person, true); }
RawOutcome MinMoeAdapterImpl::UpdatePerson(const Person& person) { return WriteUser(person, false); }

RawOutcome MinMoeAdapterImpl::DeletePerson(const std::string& person_id) {
  OrderedJson cond{{"UserInfoDetail", {{"mode", "byEmployeeNo"}, {"EmployeeNoList", EmployeeNoList(person_id)}}}};
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/AccessControl/UserInfo/Delete?format=json", "PUT", cond);
  if (!resp) return RawFailure(Wrap("failed to delete person", resp.error()));
  return RawSuccess(resp->body);
}

RawOutcome MinMoeAdapterImpl::SetCallback(const SetCallbackData&) {
  // The push base is http://host:port, made by the gateway itself.
  auto push = ParseUrl(GatewayPushBaseAddress());
  std::string push_host = push ? push->host : "127.0.0.1";
  int64_t push_port = push ? ParseInt(push->port).value_or(0) : 0;
  OrderedJson host{{"HttpHost",
                    {{"id", 1},
                     {"address", push_host},
                     {"portNo", push_port},
                     {"url", "/third-party/hikvision/minmoe/face-recognition/" + device_->ID},
                     {"protocolType", "HTTP"}}}};
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/Event/notification/httpHosts/1?format=json", "PUT", host);
  if (!resp) return RawFailure(Wrap("failed to set callback", resp.error()));
  return RawSuccess(resp->body);
}

HealthStatus MinMoeAdapterImpl::HealthCheck(std::span<const Duration> timeouts) {
  Reachability r = CheckTerminalHealth(device_.get(), kDefaultPort, timeouts);
  return {r.status, r.message};
}

Outcome<PersonPage> MinMoeAdapterImpl::GetPersonList(int64_t, int64_t) { return Outcome<PersonPage>::Success({}); }

Outcome<std::vector<std::string>> MinMoeAdapterImpl::BulkDeletePerson(const std::vector<std::string>&) {
  return Outcome<std::vector<std::string>>::Success({});
}

RawOutcome MinMoeAdapterImpl::ClearAllPersons() { return RawSuccess(); }

RawOutcome MinMoeAdapterImpl::SyncNTP(const std::string&) {
  return RawSuccess("NTP sync is not yet implemented for MINMOE");
}

Outcome<std::optional<AccessControlDevice>> MinMoeAdapterImpl::GetDeviceInfo() {
  AccessControlDevice info;
  info.ID = device_->ID;
  info.Model = "HIKVISION-MINMOE";
  return Outcome<std::optional<AccessControlDevice>>::Success(std::move(info));
}

std::unique_ptr<DeviceAdapter> NewMinMoeAdapter(const DevicePtr& device) {
  return std::make_unique<MinMoeAdapterImpl>(device);
}

}  // namespace norvane
