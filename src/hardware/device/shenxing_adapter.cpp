/*
 * Drives a terminal's JSON REST interface over a session cookie. Login runs a challenge step and a
 * hashed-password login, then keeps the returned session ID in token_. ShenxingRequest sends
 * token_ as a sessionID cookie on later calls, and Logout clears it. Person writes go through
 * ConvertPersonDataToShenXing and then Simple, which accepts only the HTTP statuses each caller
 * lists. GetPersonList reads one page; GetAllPersons and ClearAllPersons loop over it, and
 * ClearAllPersons deletes each page with BulkDeletePerson. All requests share one process-wide
 * client, and times are given in the configured zone.
 */
#include "hardware/device/shenxing_adapter.h"

#include <algorithm>
#include <set>

#include "core/crypto.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "hardware/push_paths.h"

namespace norvane {
namespace {

struct ChallengeResponse {
  // Salt and Challenge are mixed into the password hash; SessionID is echoed back in the login
  // body.
  std::string SessionID, Challenge, Salt;
  // Maps each JSON key to a member for Unmarshal; every response type below follows the same
  // pattern.
  static auto JsonFields() {
    using T = ChallengeResponse;
    return std::make_tuple(Key("session_id", &T::SessionID), Key("challenge", &T::Challenge), Key("salt", &T::Salt));
  }
};

struct LoginResponse {
  int64_t Status = 0;
  std::string SessionID;
  static auto JsonFields() {
    using T = LoginResponse;
    return std::make_tuple(Key("status", &T::Status), Key("session_id", &T::SessionID));
  }
};

struct ShenxingPersonItem {
  std::string ID, PersonName, PersonCode, RecognitionType, CardNumber;
  std::vector<std::string> GroupList;
  int64_t CheckFeatureStatus = 0;
  static auto JsonFields() {
    using T = ShenxingPersonItem;
    return std::make_tuple(Key("id", &T::ID), Key("person_name", &T::PersonName), Key("person_code", &T::PersonCode),
                           Key("recognition_type", &T::RecognitionType), Key("card_number", &T::CardNumber),
                           Key("group_list", &T::GroupList), Key("check_feature_status", &T::CheckFeatureStatus));
  }
};

struct ShenxingPaging {
  // Total is the count GetAllPersons and ClearAllPersons compare their progress against.
  int64_t Limit = 0, Offset = 0, Total = 0;
  static auto JsonFields() {
    using T = ShenxingPaging;
    return std::make_tuple(Key("limit", &T::Limit), Key("offset", &T::Offset), Key("total", &T::Total));
  }
};

struct ShenxingPersonQueryResponse {
  std::vector<ShenxingPersonItem> Data;
  ShenxingPaging Paging;
  static auto JsonFields() {
    using T = ShenxingPersonQueryResponse;
    return std::make_tuple(Key("data", &T::Data), Key("paging", &T::Paging));
  }
};

struct ShenxingDeviceStatusResponse {
  std::string APIVersion, FaceVersion, FirmwareDate, FirmwareVersion, MacStr, ModelSpec, SerialNo;
  static auto JsonFields() {
    using T = ShenxingDeviceStatusResponse;
    return std::make_tuple(Key("api_version", &T::APIVersion), Key("face_version", &T::FaceVersion),
                           Key("firmware_date", &T::FirmwareDate), Key("firmware_version", &T::FirmwareVersion),
                           Key("mac_str", &T::MacStr), Key("model_spec", &T::ModelSpec),
                           Key("serial_no", &T::SerialNo));
  }
};

// Every request of this adapter shares one client with the terminal time-out.
const HttpClient& Client() {
  // Created on first use through thread-safe static initialisation, and shared by every adapter
  // instance, with a 30-second limit per request.
  static const HttpClient* c = new HttpClient(HttpClientOptions{.timeout = 30s, .accept_self_signed = true});
  return *c;
}

// Example: StatusIn(204, {200, 204}) is true; StatusIn(201, {200}) is false.
bool StatusIn(long status, std::initializer_list<long> ok) { return std::find(ok.begin(), ok.end(), status) != ok.end(); }

// libcurl reports a body cut short as a transport error; tell it apart from no response.
bool IsTruncatedBody(const Error& e) { return e.Contains("transfer closed") || e.Contains("end of file"); }

// A failed exchange as `read_error` when the body was cut short, else as `send_error`.
Error ExchangeError(const Error& e, std::string_view read_error, std::string_view send_error) {
  return Wrap(IsTruncatedBody(e) ? read_error : send_error, e);
}

// Offset of the configured zone (LOCATION_TIME_ZONE) at `at`; the machine's zone when unknown.
int32_t ConfiguredOffset(const Time& at) {
  if (auto off = ZoneOffset(settings::LocationTimeZone(), at)) return *off;
  return Time::Now().Offset();
}

// Midnight of 1 January of `year` in the configured zone.
Time NewYearInZone(int year) {
  // Days from 1970-01-01 to 1 January of `year` (proleptic Gregorian, year >= 1970).
  int64_t days = 0;
  // Example: year 1973 adds 365 + 365 + 366 = 1096 days, since 1972 is a leap year. A year at or
  // before 1970 leaves days at 0.
  for (int y = 1970; y < year; ++y) days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
  Time utc_midnight = Time::FromUnix(days * 86400);
  // The offset is looked up at UTC midnight of that day and then subtracted. With +3600 the result
  // is 23:00 UTC the evening before, which reads as 00:00 local.
  int32_t off = ConfiguredOffset(utc_midnight);
  return Time::FromUnix(days * 86400 - off, 0, off);
}

std::string GmtText(int32_t offset) {
  int32_t a = offset < 0 ? -offset : offset;
  // Example: -19800 gives 'GMT-05:30', since 19800 / 3600 = 5 and 19800 / 60 % 60 = 30. An offset
  // of 0 gives 'GMT+00:00'.
  return fmt::format("GMT{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

}  // namespace

std::string DefaultNtpServer() {
  std::string v = Trim(settings::DefaultNtpServer());
  // A setting holding only whitespace counts as unset.
  return v.empty() ? "pool.ntp.org" : v;
}

Result<OrderedJson> ConvertPersonDataToShenXing(const Person& person, const AccessControlDevice& device) {
  // The type test ignores case, so 'temporary' also makes a visitor. Every other type, empty
  // included, is staff.
  std::string recognition = ToUpper(person.PersonType) == "TEMPORARY" ? "visitor" : "staff";
  bool visitor = recognition == "visitor";

  OrderedJson body = OrderedJson::object();
  body["recognition_type"] = recognition;
  body["id"] = person.ID;
  // Only the first card is sent; the body has room for one card number.
  body["card_number"] = person.AccessCardNumbers.empty() ? std::string() : person.AccessCardNumbers.front();
  body["is_admin"] = false;
  // Joined with one space, which ShenXingItemToPerson splits again at the first space.
  body["person_name"] = person.FirstName + " " + person.LastName;
  body["person_code"] = person.PersonCode;

  // The person's own validity where set; a visitor without one gets a fixed window.
  if (!person.ActiveAt.IsZero() || visitor) {
    // A visitor with no start gets midnight of a fixed new year in the configured zone. A set
    // start is shown at the configured zone's offset for that instant. Staff without a start send
    // no visit_begin_time key at all.
    Time begin = person.ActiveAt.IsZero() ? NewYearInZone(2026) : person.ActiveAt.In(ConfiguredOffset(person.ActiveAt));
    body["visit_begin_time"] = begin.ToRFC3339();
  }
  if (!person.ExpireAt.IsZero() || visitor) {
    Time end = person.ExpireAt.IsZero() ? NewYearInZone(2030) : person.ExpireAt.In(ConfiguredOffset(person.ExpireAt));
    body["visit_end_time"] = end.ToRFC3339();
  }

  // One model takes a null group list; every other model puts the person in group '1'.
  if (ToUpper(device.Model) == "MEGEYE_W5K_E88") body["group_list"] = nullptr;
  else body["group_list"] = OrderedJson::array({"1"});

  if (!person.FaceImagePath.empty()) {
    // A face that cannot be converted fails the whole conversion, so SendPerson sends no request.
    auto face = ConvertImagePathToBase64(person.FaceImagePath);
    if (!face) return Fail(Wrap("failed to convert image URL to base64", face.error()));
    body["face_list"] = OrderedJson::array({OrderedJson{{"idx", 0}, {"data", *face}}});
  }
  return body;
}

Person ShenXingItemToPerson(const std::string& id, const std::string& person_name, const std::string& person_code,
                            const std::string& recognition_type, const std::string& card_number,
                            const std::vector<std::string>& group_list) {
  Person p;
  p.ID = id;
  p.FullName = person_name;
  // Splits at the first space only: 'Ann Lee Smith' gives first name 'Ann' and last name 'Lee
  // Smith'. A name without a space goes wholly into FirstName.
  if (auto sp = person_name.find(' '); sp != std::string::npos) {
    p.FirstName = person_name.substr(0, sp);
    p.LastName = person_name.substr(sp + 1);
  } else {
    p.FirstName = person_name;
  }
  p.PersonCode = person_code;
  p.PersonType = recognition_type;
  if (!card_number.empty()) p.AccessCardNumbers = {card_number};
  // Only the first group is kept.
  if (!group_list.empty()) p.Group = group_list.front();
  return p;
}

OrderedJson ShenXingDeviceTimeBody(const Time& now, const std::string& ntp_server) {
  // One offset drives both the GMT text and the local date and time, so the terminal's zone and
  // its clock agree.
  int32_t off = ConfiguredOffset(now);
  Time local = now.In(off);
  OrderedJson ntp = OrderedJson::object();
  ntp["mode"] = true;
  // The terminal's own zone must match the zone its local time is given in.
  ntp["time_zone"] = GmtText(off);
  // The NTP port is fixed at 123, and the server string is sent as its address exactly as given.
  ntp["server_port"] = 123;
  ntp["sync_interval"] = 1;
  ntp["server_address"] = ntp_server.empty() ? DefaultNtpServer() : ntp_server;

  OrderedJson body = OrderedJson::object();
  body["date"] = local.Format("%Y-%m-%d");
  body["time"] = local.Format("%H:%M:%S");
  body["local_time"] = local.Format("%Y-%m-%dT%H:%M:%S");
  body["ntp"] = std::move(ntp);
  body["save_button_enable"] = false;
  body["net_enable"] = false;
  return body;
}

ShenXingAdapterImpl::ShenXingAdapterImpl(DevicePtr device)
    : TerminalAdapter(std::move(device), kShenXingDefaultPort) {
  // token_ starts as whatever GetToken returns for this device; requests carry a cookie only while
  // it is non-empty.
  token_ = GetToken(device_.get());
}

std::string ShenXingAdapterImpl::Url(std::string_view path) const {
  // The path must start with '/', since it is appended to BaseAddress as it is.
  return BaseAddress() + std::string(path);
}

Result<HttpResponse> ShenXingAdapterImpl::ShenxingRequest(const std::string& url, const std::string& method,
                                                          const std::optional<std::string>& payload) {
  HttpRequest req{.method = method, .url = url};
  // Content-Type is JSON on every call, a GET included.
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token_.empty()) req.headers.emplace_back("Cookie", "sessionID=" + token_);
  // A payload passed with GET, in any letter case, is dropped rather than sent.
  if (payload && ToUpper(method) != "GET") req.body = *payload;
  return Client().Do(req);
}

Result<std::string> ShenXingAdapterImpl::Login() {
  const std::string username = device_ ? device_->Username : std::string();
  auto challenge = [&]() -> Result<ChallengeResponse> {
    // Escaped, so a user name cannot add query parameters of its own.
    HttpRequest req{.method = "GET", .url = Url("/api/auth/login/challenge?username=" + QueryEscape(username))};
    auto resp = Client().Do(req);
    if (!resp) return Fail(Wrap("failed to send challenge request", resp.error()));
    if (resp->status != 200)
      return Fail(Errorf("challenge api returned status: {}, response: {}", resp->status, resp->body));
    auto ch = Unmarshal<ChallengeResponse>(resp->body);
    if (!ch) return Fail(Wrap("failed to decode challenge response", ch.error()));
    // A challenge without a session ID cannot be completed, so it fails before any password is
    // hashed.
    if (ch->SessionID.empty()) return Fail("challenge api returned empty session_id");
    return *ch;
  }();
  if (!challenge) return Fail(Wrap("challenge step failed", challenge.error()));

  // The password itself is never sent. The login carries the SHA-256 hex of password, salt and
  // challenge, concatenated in that order, and the session ID ties it to this challenge.
  std::string password = Sha256Hex((device_ ? device_->Password : std::string()) + challenge->Salt + challenge->Challenge);
  OrderedJson body = OrderedJson::object();
  body["password"] = password;
  body["session_id"] = challenge->SessionID;
  body["username"] = username;
  // The login request carries no cookie; the session it names comes from the challenge.
  HttpRequest req{.method = "POST", .url = Url("/api/auth/login?type=web")};
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = DumpJson(body);
  auto resp = Client().Do(req);
  if (!resp) return Fail(Wrap("failed to send login request", resp.error()));
  if (resp->status != 200) return Fail(Errorf("login request failed, status: {}", resp->status));
  auto login = Unmarshal<LoginResponse>(resp->body);
  if (!login) return Fail(Wrap("failed to decode login response", login.error()));
  // The returned session ID replaces token_, and every later ShenxingRequest sends it.
  token_ = login->SessionID;
  return token_;
}

Result<void> ShenXingAdapterImpl::Logout() {
  // Without a session there is nothing to end, and no request is made.
  if (token_.empty()) return Fail("cannot log out: token (sessionID) is empty");
  HttpRequest req{.method = "GET", .url = Url("/api/auth/logout")};
  req.headers.emplace_back("Cookie", "sessionID=" + token_);
  auto resp = Client().Do(req);
  if (!resp) return Fail(Wrap("failed to send logout request", resp.error()));
  if (resp->status != 200) return Fail(Errorf("logout failed, status: {}", resp->status));
  // Cleared only after a 200, so a failed logout keeps the token for another try.
  token_.clear();
  return {};
}

RawOutcome ShenXingAdapterImpl::Simple(const std::string& method, const std::string& path,
                                       const std::optional<std::string>& payload,
                                       std::initializer_list<long> ok_statuses) {
  // Every failure carries a message. A refused status also keeps the body as raw; a transport
  // failure has none.
  auto resp = ShenxingRequest(Url(path), method, payload);
  if (!resp) return RawFailure(Wrap("failed to send request", resp.error()));
  if (!StatusIn(resp->status, ok_statuses))
    return RawFailure(Errorf("shenxing api returned status: {}", resp->status), resp->body);
  return RawSuccess(resp->body);
}

RawOutcome ShenXingAdapterImpl::SendPerson(const Person& person, const std::string& method, const std::string& path,
                                           std::initializer_list<long> ok_statuses) {
  // The device is needed because its model decides the group list.
  if (!device_) return RawFailure(Error("device cannot be nil"));
  auto body = ConvertPersonDataToShenXing(person, *device_);
  if (!body) return RawFailure(Wrap("failed to convert person data to shenxing", body.error()));
  return Simple(method, path, DumpJson(*body), ok_statuses);
}

RawOutcome ShenXingAdapterImpl::CreatePerson(const Person& person) {
  // Creation accepts 201 as well as 200.
  return SendPerson(person, "POST", "/api/persons/item", {200, 201});
}

RawOutcome ShenXingAdapterImpl::UpdatePerson(const Person& person) {
  // The ID is path-escaped so that characters such as '/' stay inside one path segment.
  return SendPerson(person, "PUT", "/api/persons/item/" + PathEscape(person.ID), {200});
}

RawOutcome ShenXingAdapterImpl::DeletePerson(const std::string& person_id) {
  return Simple("DELETE", "/api/persons/item/" + PathEscape(person_id), std::nullopt, {200, 204});
}

Outcome<std::optional<Person>> ShenXingAdapterImpl::GetPersonByID(const std::string& person_id) {
  using Out = Outcome<std::optional<Person>>;
  auto resp = ShenxingRequest(Url("/api/persons/item/" + PathEscape(person_id)), "GET", std::nullopt);
  if (!resp) return Out::Failure(Wrap("failed to send get person by id request", resp.error()));
  if (resp->status != 200) return Out::Failure(Errorf("get person by id failed, status: {}", resp->status), resp->body);
  return Out::Success(std::nullopt, resp->body);
}

Outcome<PersonPage> ShenXingAdapterImpl::GetPersonList(int64_t limit, int64_t offset) {
  using Out = Outcome<PersonPage>;
  OrderedJson query = OrderedJson::object();
  // Example: limit 0 and offset -5 are sent as limit 100 and offset 0.
  query["limit"] = limit > 0 ? limit : 100;
  query["offset"] = offset < 0 ? 0 : offset;
  query["sort"] = "asc";
  auto resp = ShenxingRequest(Url("/api/persons/query"), "POST", DumpJson(query));
  if (!resp)
    return Out::Failure(ExchangeError(resp.error(), "failed to read get person list response body",
                                      "failed to send get person list query"));
  if (resp->status != 200)
    return Out::Failure(Errorf("shenxing api returned status {}: {}", resp->status, resp->body), resp->body);
  auto parsed = Unmarshal<ShenxingPersonQueryResponse>(resp->body);
  if (!parsed) return Out::Failure(Wrap("failed to parse person query response", parsed.error()), resp->body);
  PersonPage page;
  // total is the device's count across all pages, not this page's size.
  page.total = parsed->Paging.Total;
  for (auto& it : parsed->Data)
    page.persons.push_back(
        ShenXingItemToPerson(it.ID, it.PersonName, it.PersonCode, it.RecognitionType, it.CardNumber, it.GroupList));
  return Out::Success(std::move(page), resp->body);
}

Outcome<std::vector<Person>> ShenXingAdapterImpl::GetAllPersons(int64_t page_size) {
  using Out = Outcome<std::vector<Person>>;
  // Example: 250 persons with a page size of 100 are read at offsets 0, 100 and 200. After the
  // third page of 50, the 250 collected meet total and the loop ends.
  if (page_size <= 0) page_size = 100;
  std::vector<Person> all;
  int64_t offset = 0;
  for (;;) {
    auto page = GetPersonList(page_size, offset);
    // A failed page returns the persons read so far, together with the error and that page's raw
    // answer.
    if (!page) return Out{std::move(all), page.raw, Wrap(fmt::format("failed fetching persons at offset {}", offset), *page.error)};
    int64_t n = static_cast<int64_t>(page.value.persons.size());
    for (auto& p : page.value.persons) all.push_back(std::move(p));
    // An empty page also ends the loop, so a total larger than what the device lists cannot keep
    // it running.
    if (n == 0 || static_cast<int64_t>(all.size()) >= page.value.total) break;
    offset += n;
  }
  return Out::Success(std::move(all));
}

Outcome<std::vector<std::string>> ShenXingAdapterImpl::BulkDeletePerson(const std::vector<std::string>& ids) {
  using Out = Outcome<std::vector<std::string>>;
  // An empty list succeeds without sending a request.
  if (ids.empty()) return Out::Success({}, "success (empty list)");
  OrderedJson list = OrderedJson::array();
  for (auto& id : ids)
    if (!id.empty()) list.push_back(OrderedJson{{"id", id}});
  OrderedJson body = OrderedJson::object();
  body["person_list"] = std::move(list);
  auto resp = ShenxingRequest(Url("/api/persons/item"), "DELETE", DumpJson(body));
  if (!resp)
    return Out{ids, {},
               ExchangeError(resp.error(), "failed to read bulk delete response body", "failed to send bulk delete request")};
  if (resp->status != 200 && resp->status != 204)
    return Out{ids, resp->body, Errorf("bulk delete failed with status {}: {}", resp->status, resp->body)};
  return Out::Success({}, resp->body);
}

RawOutcome ShenXingAdapterImpl::ClearAllPersons() {
  constexpr int64_t kPage = 100;
  int64_t deleted = 0;
  int64_t max_passes = -1;
  std::set<std::string> previous;
  for (int64_t pass = 0;; ++pass) {
    // Always reads from offset 0, because the page just deleted drops out and the remaining
    // persons move to the front.
    auto page = GetPersonList(kPage, 0);
    if (!page) return RawFailure(Wrap("failed to query persons during clear", *page.error), page.raw);
    if (page.value.persons.empty()) break;
    std::set<std::string> ids;
    for (auto& p : page.value.persons) ids.insert(p.ID);
    // A terminal that acknowledges deletions without performing them would keep us here
    // forever: stop when a pass sees the very page it just deleted, or after more passes
    // than the first total can need.
    if (max_passes < 0) max_passes = std::max<int64_t>(page.value.total, ids.size()) / kPage + 3;
    if (ids == previous || pass >= max_passes)
      return RawFailure(Errorf("failed to clear persons: device still lists {} persons after deleting {}",
                               std::max<int64_t>(page.value.total, ids.size()), deleted),
                        page.raw);
    auto del = BulkDeletePerson(std::vector<std::string>(ids.begin(), ids.end()));
    if (!del) return RawFailure(Wrap("bulk delete error during clear", *del.error), del.raw);
    // Counts the persons the terminal acknowledged deleting on this pass.
    deleted += static_cast<int64_t>(page.value.persons.size());
    previous = std::move(ids);
  }
  return RawSuccess(fmt::format("Successfully cleared {} persons from device", deleted));
}

RawOutcome ShenXingAdapterImpl::SetCallback(const SetCallbackData&) {
  OrderedJson body = OrderedJson::object();
  // The push URI is the gateway's push base followed by this device's own push path.
  body["server_uri"] = GatewayPushBaseAddress() + PushPathFor(PushFamily::kShenxing, device_ ? device_->ID : std::string());
  // Verification, pass-on-failure and QR code forwarding are all switched off.
  body["verify_enable"] = false;
  body["verify_fail_pass"] = false;
  body["qrcode_trans"] = false;
  return Simple("PUT", "/api/subscribe/push", DumpJson(body), {200});
}

Outcome<std::optional<AccessControlDevice>> ShenXingAdapterImpl::GetDeviceInfo() {
  using Out = Outcome<std::optional<AccessControlDevice>>;
  auto resp = ShenxingRequest(Url("/api/devices/status"), "GET", std::nullopt);
  if (!resp)
    return Out::Failure(ExchangeError(resp.error(), "failed to read device status response body",
                                      "failed to send get device status request"));
  if (resp->status != 200)
    return Out::Failure(Errorf("shenxing api returned status: {}, response: {}", resp->status, resp->body), resp->body);
  auto st = Unmarshal<ShenxingDeviceStatusResponse>(resp->body);
  if (!st) return Out::Failure(Wrap("failed to parse shenxing device status response", st.error()), resp->body);
  AccessControlDevice info;
  // Only four status fields are copied; the ID comes from the stored device, not from the answer.
  info.ID = device_ ? device_->ID : std::string();
  info.FirmwareVersion = st->FirmwareVersion;
  info.MACAddress = st->MacStr;
  info.SerialNumber = st->SerialNo;
  info.Model = st->ModelSpec;
  return Out::Success(std::move(info), resp->body);
}

RawOutcome ShenXingAdapterImpl::SyncNTP(const std::string& ntp_server) {
  // The body is built from the current moment, so the local time sent matches the time the request
  // leaves.
  auto body = ShenXingDeviceTimeBody(Time::Now(), ntp_server);
  auto resp = ShenxingRequest(Url("/api/devices/time"), "PUT", DumpJson(body));
  if (!resp)
    return RawFailure(ExchangeError(resp.error(), "failed to read sync ntp response", "failed to send sync ntp request"));
  // 204 counts as success as well as 200.
  if (resp->status != 200 && resp->status != 204)
    return RawFailure(Errorf("shenxing sync ntp returned status: {}, response: {}", resp->status, resp->body),
                      resp->body);
  return RawSuccess(resp->body);
}

RawOutcome ShenXingAdapterImpl::CheckFaceImageQualify(const std::string& image_base64) {
  // Only the HTTP status is judged; the terminal's verdict on the picture stays in the raw body
  // for the caller.
  OrderedJson body = OrderedJson::object();
  body["picture"] = image_base64;
  return Simple("POST", "/api/devices/feature", DumpJson(body), {200});
}

std::unique_ptr<DeviceAdapter> NewShenXingAdapter(const DevicePtr& device) {
  return std::make_unique<ShenXingAdapterImpl>(device);
}

}  // namespace norvane
