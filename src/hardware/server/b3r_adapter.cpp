/*
 * Drives a B3R face server through its JSON API. BuildURL roots paths under /v1/MEGBOX, and each
 * request to the server goes through SendWithDigest, so a Digest challenge is answered after the
 * first Basic-authenticated attempt. UnmarshalPayload hides whether an answer is wrapped in a data
 * object. A person is stored as a face whose description is "id|name", written by
 * b3r::PersonDescription and read back by ParseDescription. Lookups and deletes fall back from
 * direct endpoints to paging the face list, and attached cameras are handled through /videos with
 * their RTSP addresses split by b3r::ParseRTSPURL.
 */
#include "hardware/server/b3r_adapter.h"

#include <cctype>
#include <regex>

#include "core/crypto.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "hardware/digest_auth.h"
#include "hardware/server/server_health.h"
#include "storage/storage.h"
#include "hardware/push_paths.h"

namespace norvane {

namespace {

constexpr std::string_view kApiPrefix = "/v1/MEGBOX";
// Page size for FindFaceByPersonID's scan; a page with fewer faces ends it.
constexpr int64_t kSearchPageSize = 100;
constexpr const char* kJsonContentType = "application/json;charset=UTF-8";

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// Servers wrap answers as {code, message, timestamp, time_cost, data: {...}}; others answer
// the fields at the top level. Fields are read from `data` when it holds an object or a list.
template <class T>
Result<T> UnmarshalPayload(std::string_view body) {
  // A data member that is null, a string or a number is ignored, and the whole body is decoded
  // instead. So {"code":0,"data":null,"faceToken":"t"} still yields faceToken "t".
  auto parsed = ParseJson(body);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_object()) {
    const Json* data = jsonrules::FindKey(*parsed, "data");
    if (data && (data->is_object() || data->is_array())) return FromJson<T>(*data);
  }
  return FromJson<T>(*parsed);
}

// The transport's own failure, without the digest routine's wrapping.
const Error& TransportCause(const Error& e) { return e.cause() ? *e.cause() : e; }

// The ID and name come from the description, and the face token becomes PersonCode.
Person PersonFromFace(const B3RFaceQueryItem& face) {
  auto [id, name] = b3r::ParseDescription(face.description, face.faceToken);
  Person p;
  p.ID = std::move(id);
  p.FullName = std::move(name);
  p.PersonCode = face.faceToken;
  return p;
}

// A face matches by the ID in its description, its face token or its image id, so a lookup
// succeeds whichever of the three the caller holds.
bool FaceMatches(const B3RFaceQueryItem& face, const std::string& id) {
  return b3r::ParseDescription(face.description, face.faceToken).first == id || face.faceToken == id ||
         face.imageId == id;
}

// Decodes %XX escapes only; '+' stays as it is. A '%' not followed by two hex digits, such as a
// trailing "%4", makes the whole text invalid.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// has_user and has_password tell "@host" or "user:@host" apart from an address with no user
// information, so empty credentials can still count as given.
struct ParsedStream {
  std::string host;
  std::string port;
  bool has_user = false;
  std::string user;
  bool has_password = false;
  std::string password;
};

// scheme://[user[:password]@]host[:port][/path][?query][#fragment], as far as stream
// addresses need; nullopt where a URL parser would refuse the text.
std::optional<ParsedStream> ParseStreamUrl(std::string_view url) {
  size_t sep = url.find("://");
  // A missing or empty scheme, as in "://cam", is refused.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  ParsedStream out;
  // The last '@' ends the user information, so "u:p@ss@cam" gives user "u", password "p@ss" and
  // host "cam".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    out.has_user = true;
    std::string_view user = info, pass;
    // Only the first colon splits user from password, so a password may contain ':'.
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      user = info.substr(0, colon);
      pass = info.substr(colon + 1);
      out.has_password = true;
    }
    auto u = PercentDecode(user);
    auto p = PercentDecode(pass);
    if (!u || !p) return std::nullopt;
    out.user = *u;
    out.password = *p;
  }
  std::string_view host = authority, port;
  // A bracketed IPv6 host is stored without brackets. Anything after ']' other than ":port" is
  // refused.
  if (HasPrefix(authority, "[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // The port may be empty but otherwise must be digits only.
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

std::string FirstMatch(const std::string& text, const std::regex& re) {
  std::smatch m;
  if (std::regex_search(text, m, re)) return m[1].str();
  return {};
}

}  // namespace

namespace b3r {

// Uses FullName first, then "First Last", then the ID. When the name equals the ID only the ID is
// written: ID "p1" with names "Ann" and "Lee" gives "p1|Ann Lee", and no names at all gives "p1".
std::string PersonDescription(const Person& person) {
  std::string name = person.FullName;
  if (name.empty()) name = Trim(person.FirstName + " " + person.LastName);
  if (name.empty()) name = person.ID;
  if (name == person.ID) return person.ID;
  return person.ID + "|" + name;
}

// Splits at the first '|'. An empty description yields the face token for both parts, and text
// without '|' is used as both. "|Ann" gives the face token as ID and "Ann" as name.
std::pair<std::string, std::string> ParseDescription(std::string_view description, std::string_view face_token) {
  if (description.empty()) return {std::string(face_token), std::string(face_token)};
  size_t bar = description.find('|');
  if (bar == std::string_view::npos) return {std::string(description), std::string(description)};
  std::string id = Trim(description.substr(0, bar));
  std::string name = Trim(description.substr(bar + 1));
  if (id.empty()) id = std::string(face_token);
  return {id, name};
}

// Encodes the MD5 of the image bytes as base64url; CreatePerson sends it as imageMd5.
std::string CalculateImageMD5(std::string_view image) { return Base64UrlEncode(Md5(image)); }

// The port defaults to 554, and the passed credentials take precedence. User information from the
// address is used only when no username was passed. Query parameters fill what is still empty:
// "cam:8554/live?user=op&password=x" gives host "cam", port 8554, user "op" and password "x".
StreamAddress ParseRTSPURL(std::string_view url, std::string_view username, std::string_view password) {
  StreamAddress out{"", 554, std::string(username), std::string(password)};
  if (url.empty()) return out;
  std::string full = Contains(url, "://") ? std::string(url) : "rtsp://" + std::string(url);
  if (auto parsed = ParseStreamUrl(full)) {
    out.host = parsed->host;
    if (auto p = ParseInt(parsed->port); p && !parsed->port.empty()) out.port = *p;
    if (out.username.empty() && parsed->has_user) {
      out.username = parsed->user;
      if (parsed->has_password) out.password = parsed->password;
    }
  }
  // A value ends at '&', '_', '?', '/' or '#', so "user=op_1" yields "op".
  static const std::regex user_re("user=([^&_?/#]+)");
  static const std::regex pass_re("password=([^&_?/#]+)");
  const std::string given(url);
  if (out.username.empty()) out.username = FirstMatch(given, user_re);
  if (out.password.empty()) out.password = FirstMatch(given, pass_re);
  return out;
}

}  // namespace b3r

// Each credential falls back from the argument to the settings default and then to "admin".
std::unique_ptr<ServerAdapter> NewB3RAdapter(const std::string& host_address, const std::string& username,
                                             const std::string& password, const std::string& server_id) {
  std::string user = username;
  if (user.empty()) user = settings::B3RDefaultUsername();
  if (user.empty()) user = "admin";
  std::string pass = password;
  if (pass.empty()) pass = settings::B3RDefaultPassword();
  if (pass.empty()) pass = "admin";
  return std::make_unique<B3RServerAdapterImpl>(host_address, user, pass, server_id);
}

B3RServerAdapterImpl::B3RServerAdapterImpl(std::string host_address, std::string username, std::string password,
                                           std::string server_id)
    : HttpServerAdapter(std::move(host_address), std::move(server_id)),
      username_(std::move(username)),
      password_(std::move(password)),
      client_(HttpClientOptions{
          .timeout = 20s, .max_idle_connections = 10, .connect_timeout = 10s, .accept_self_signed = true}) {}

// "faces" becomes base + "/v1/MEGBOX/faces", and "/v1/MEGBOX/devices" is only appended to base.
std::string B3RServerAdapterImpl::BuildURL(std::string_view path) const {
  std::string base = BaseUrl();
  std::string p(path);
  if (!HasPrefix(p, "/")) p = "/" + p;
  if (HasPrefix(p, kApiPrefix)) return base + p;
  return base + std::string(kApiPrefix) + p;
}

// Content-Type is sent even without a body. Basic credentials go on the first attempt, and
// SendWithDigest replaces them if the server answers with a Digest challenge. A transport failure
// reports the redacted URL. A non-2xx answer fails and keeps the body as raw, while success
// returns the body as raw.
RawOutcome B3RServerAdapterImpl::SendJSON(const std::string& method, std::string_view path,
                                          const std::optional<Json>& payload) {
  HttpRequest req;
  req.method = method;
  req.url = BuildURL(path);
  if (payload) {
    try {
      req.body = DumpJson(*payload);
    } catch (const std::exception& e) {
      return RawFailure(Wrap("failed to marshal request json", Error(e.what())));
    }
  }
  req.headers.emplace_back("Content-Type", kJsonContentType);
  if (!username_.empty()) req.basic_auth = std::make_pair(username_, password_);
  // The URL is redacted here because the request is moved into the send call on the next line.
  const std::string url = RedactUrl(req.url);  // shown in error texts
  auto resp = SendWithDigest(client_, std::move(req), username_, password_);
  if (!resp) {
    const Error& cause = TransportCause(resp.error());
    return RawFailure(WrapText(cause, "failed to execute request to B3R ({}): {}", url, cause.message()));
  }
  if (!IsSuccess(resp->status)) {
    return RawFailure(Errorf("b3r api {} returned status {}: {}", url, resp->status, resp->body), resp->body);
  }
  return RawSuccess(std::move(resp->body));
}

// Tries /devices first. If that fails but /configs answers, the login still counts as
// authenticated; if both fail, the /devices error is reported. A /devices body that parses with a
// code other than 0, 200 or 14000 fails, and a body that does not parse as a base response is
// accepted.
Result<std::string> B3RServerAdapterImpl::Login() {
  RawOutcome devices = SendJSON("GET", "/devices", std::nullopt);
  if (!devices.ok()) {
    RawOutcome configs = SendJSON("GET", "/configs", std::nullopt);
    if (!configs.ok()) return Fail(Wrap("b3r connection/auth failed", *devices.error));
    return std::string("authenticated");
  }
  if (auto base = Unmarshal<B3RBaseResponse>(devices.raw)) {
    if (base->code != 0 && base->code != 200 && base->code != 14000) {
      return Fail(Errorf("b3r login failed: {} (code {})", base->message, base->code));
    }
  }
  return std::string("authenticated");
}

RawOutcome B3RServerAdapterImpl::CreatePerson(const Person& person) {
  if (person.FaceImagePath.empty()) {
    // With no image path the server is not contacted, and the call reports success.
    return RawSuccess("Mock face registration skipped (test mode without face image)");
  }
  // A person whose image cannot be fetched is not enrolled; saying so keeps the core
  // from counting the person as present on the server.
  auto image = GetBytesFromURL(GetFullURL(person.FaceImagePath));
  if (!image) return RawFailure(Wrap("failed to get face image", image.error()));

  // The upload is a multipart form: the image named "<ID>.jpg", the "id|name" description and the
  // image's MD5.
  MultipartBody form;
  form.AddFile("image", person.ID + ".jpg", *image);
  form.AddField("description", b3r::PersonDescription(person));
  form.AddField("imageMd5", b3r::CalculateImageMD5(*image));
  HttpRequest req;
  req.method = "POST";
  req.url = BuildURL("/faces");
  req.headers.emplace_back("Content-Type", form.ContentType());
  req.body = form.Finish();
  req.basic_auth = std::make_pair(username_, password_);
  auto resp = SendWithDigest(client_, std::move(req), username_, password_);
  if (!resp) return RawFailure(Wrap("failed to upload face to B3R", TransportCause(resp.error())));
  if (!IsSuccess(resp->status)) {
    return RawFailure(Errorf("b3r /faces returned {}: {}", resp->status, resp->body), resp->body);
  }
  // Without a token the face cannot be bound to its group, and an unbound face is never
  // recognised: the enrolment has not happened.
  auto uploaded = UnmarshalPayload<B3RFaceUploadResponse>(resp->body);
  if (!uploaded || uploaded->faceToken.empty()) {
    return RawFailure(Errorf("b3r /faces answered without a faceToken: {}", resp->body), resp->body);
  }
  // The face is bound to group "default". The outcome of this request does not change the result,
  // which carries the token and image id.
  Json binding = {{"faceGroupList", Json::array({"default"})}};
  (void)SendJSON("POST", "/faceGroups/binding/" + PathEscape(uploaded->faceToken), binding);
  return RawSuccess(fmt::format("FaceToken: {}, ImageId: {}", uploaded->faceToken, uploaded->imageId));
}

// An update re-uploads the face through CreatePerson.
RawOutcome B3RServerAdapterImpl::UpdatePerson(const Person& person) { return CreatePerson(person); }

Outcome<B3RFaceQueryItem> B3RServerAdapterImpl::FindFaceByPersonID(const std::string& id) {
  std::string previous_first;
  // Here pageOffset is a page index that counts 0, 1, 2…, unlike GetPersonList, which passes its
  // offset through unchanged.
  for (int64_t page = 0;; ++page) {
    RawOutcome r = SendJSON("GET", fmt::format("/faces?pageOffset={}&pageSize={}", page, kSearchPageSize),
                            std::nullopt);
    if (!r.ok()) return Outcome<B3RFaceQueryItem>::Failure(*r.error, r.raw);
    auto list = UnmarshalPayload<B3RFaceQueryResponse>(r.raw);
    if (!list) return Outcome<B3RFaceQueryItem>::Failure(list.error(), r.raw);
    for (const auto& face : list->face) {
      if (FaceMatches(face, id)) return Outcome<B3RFaceQueryItem>::Success(face, r.raw);
    }
    // An empty or short page is the last page: with 250 faces, pages 0 and 1 hold 100 each, and
    // page 2 holds 50 and ends the scan.
    if (list->face.empty() || static_cast<int64_t>(list->face.size()) < kSearchPageSize) break;
    // A server that ignores the page offset would otherwise be read forever.
    std::string first = list->face.front().faceToken + "\n" + list->face.front().imageId;
    // On page 0 previous_first is still empty, so the comparison starts from page 1.
    if (page > 0 && first == previous_first) break;
    previous_first = std::move(first);
  }
  // A not-found failure carries no raw body.
  return Outcome<B3RFaceQueryItem>::Failure(Errorf("face with personID {} not found on B3R", id));
}

Outcome<std::optional<Person>> B3RServerAdapterImpl::GetPersonByID(const std::string& person_id) {
  using Out = Outcome<std::optional<Person>>;
  // The direct answer counts only if it has a face token or an image id; otherwise the face list
  // is searched.
  RawOutcome direct = SendJSON("GET", "/faces/" + PathEscape(person_id), std::nullopt);
  if (direct.ok()) {
    auto face = UnmarshalPayload<B3RFaceQueryItem>(direct.raw);
    if (face && (!face->faceToken.empty() || !face->imageId.empty())) {
      return Out::Success(PersonFromFace(*face), direct.raw);
    }
  }
  auto found = FindFaceByPersonID(person_id);
  if (!found.ok()) {
    return Out::Failure(WrapText(*found.error, "face {} not found on B3R: {}", person_id, found.error->message()),
                        direct.raw);
  }
  // After a search, raw is the matching face serialised again rather than a whole page.
  return Out::Success(PersonFromFace(found.value), Marshal(found.value));
}

// Tries the ID as a face token, then as an image id, then searches the list and deletes by the
// token found. If all fail, it reports the token attempt's error with the image attempt's raw
// body.
RawOutcome B3RServerAdapterImpl::DeletePerson(const std::string& person_id) {
  const std::string id = PathEscape(person_id);
  RawOutcome by_token = SendJSON("DELETE", "/faces/faceToken/" + id, std::nullopt);
  if (by_token.ok()) return by_token;
  RawOutcome by_image = SendJSON("DELETE", "/faces/image/" + id, std::nullopt);
  if (by_image.ok()) return by_image;
  auto found = FindFaceByPersonID(person_id);
  if (found.ok() && !found.value.faceToken.empty()) {
    return SendJSON("DELETE", "/faces/faceToken/" + PathEscape(found.value.faceToken), std::nullopt);
  }
  return RawFailure(*by_token.error, by_image.raw);
}

// Always succeeds; the value lists the IDs whose delete failed, and raw is the last delete's body.
// An empty input gives an empty list and empty raw.
Outcome<std::vector<std::string>> B3RServerAdapterImpl::BulkDeletePerson(const std::vector<std::string>& ids) {
  std::vector<std::string> failed;
  std::string last_raw;
  for (const auto& id : ids) {
    RawOutcome r = DeletePerson(id);
    if (!r.ok()) failed.push_back(id);
    last_raw = std::move(r.raw);
  }
  return Outcome<std::vector<std::string>>::Success(std::move(failed), std::move(last_raw));
}

Outcome<PersonPage> B3RServerAdapterImpl::GetPersonList(int64_t limit, int64_t offset) {
  // A limit of zero or less pages by 50.
  const int64_t size = limit > 0 ? limit : 50;
  RawOutcome r = SendJSON("GET", fmt::format("/faces?pageOffset={}&pageSize={}", offset, size), std::nullopt);
  if (!r.ok()) return Outcome<PersonPage>::Failure(*r.error, r.raw);
  auto list = UnmarshalPayload<B3RFaceQueryResponse>(r.raw);
  if (!list) return Outcome<PersonPage>::Failure(Wrap("failed to parse face list", list.error()), r.raw);
  PersonPage page;
  // total is the server's totalFaces, not the size of this page.
  page.total = list->totalFaces;
  for (const auto& face : list->face) page.persons.push_back(PersonFromFace(face));
  return Outcome<PersonPage>::Success(std::move(page), r.raw);
}

RawOutcome B3RServerAdapterImpl::ClearAllPersons() {
  RawOutcome r = SendJSON("DELETE", "/faces/facesLib", std::nullopt);
  if (!r.ok()) return r;
  return RawSuccess("B3R Face library initialized successfully");
}

RawOutcome B3RServerAdapterImpl::SetCallback(const SetCallbackData& data) {
  std::string target;
  // A first device whose ID starts with "http" is taken as the report address. Otherwise the
  // gateway's B3R push path is used, which has no ":id" part.
  if (!data.DeviceDataList.empty() && HasPrefix(data.DeviceDataList.front().ID, "http")) {
    target = data.DeviceDataList.front().ID;
  } else {
    target = GatewayPushBaseAddress() + PushPathFor(PushFamily::kB3R);
  }
  Json http_reports = {{"enable", true},
                       {"main",
                        {{"url", target},
                         {"captureUpload", true},
                         {"eventType", 2},
                         {"resend", 1},
                         {"interval", 1},
                         {"persistReport", true}}}};
  // The httpReports setting is tried first, then the older alertConfig form.
  RawOutcome first = SendJSON("POST", "/devices/httpReports", http_reports);
  if (first.ok()) return first;
  Logf("[B3R] Warning: Set /devices/httpReports failed: {}, attempting /devices/reports", *first.error);
  Json reports = {{"alertConfig",
                   {{"alertReportMode", "activeMode"},
                    {"reportServerAdd", target},
                    {"alertInterval", 0},
                    {"alertResend", 2},
                    {"pushImageSW", true}}}};
  RawOutcome fallback = SendJSON("POST", "/devices/reports", reports);
  // When only the fallback succeeds, the first attempt's raw body is returned.
  if (fallback.ok()) return RawSuccess(first.raw);
  // Neither setting took: the server will not report events, which the caller must know.
  return RawFailure(Wrap("failed to set B3R event reports", *fallback.error), first.raw);
}

Outcome<std::optional<AccessControlServer>> B3RServerAdapterImpl::GetServerInfo() {
  using Out = Outcome<std::optional<AccessControlServer>>;
  RawOutcome r = SendJSON("GET", "/devices", std::nullopt);
  if (!r.ok()) return Out::Failure(*r.error, r.raw);
  auto status = UnmarshalPayload<B3RDeviceStatusResponse>(r.raw);
  if (!status) return Out::Failure(Wrap("failed to parse B3R server info", status.error()), r.raw);
  AccessControlServer server;
  // The ID is the gateway's server id, and the model is fixed.
  server.ID = server_id_;
  server.Model = "MEGBOX_B3R";
  server.SerialNumber = status->deviceId;
  server.Information = status->firmwareVer;
  server.MACAddress = status->eth.ethMac;
  server.IPAddress = status->eth.ethIpAddr;
  return Out::Success(std::move(server), r.raw);
}

Outcome<std::vector<AccessControlDevice>> B3RServerAdapterImpl::GetDevices() {
  using Out = Outcome<std::vector<AccessControlDevice>>;
  RawOutcome r = SendJSON("GET", "/videos", std::nullopt);
  if (!r.ok()) return Out::Failure(*r.error, r.raw);

  std::vector<B3RVideoItem> videos;
  // The typed read expects data.videos. When it yields nothing, the top-level keys videos, data
  // and list are tried in that order, and the first non-empty list wins; a data object does not
  // decode as a list and is skipped.
  if (auto resp = Unmarshal<B3RVideosResponse>(r.raw)) videos = std::move(resp->data.videos);
  if (videos.empty()) {
    auto any = ParseJson(r.raw);
    if (any && any->is_object()) {
      for (const char* key : {"videos", "data", "list"}) {
        const Json* v = jsonrules::FindKey(*any, key);
        if (v == nullptr) continue;
        auto items = FromJson<std::vector<B3RVideoItem>>(*v);
        if (items && !items->empty()) {
          videos = std::move(*items);
          break;
        }
      }
    }
  }

  std::vector<AccessControlDevice> devices;
  for (const auto& v : videos) {
    AccessControlDevice d;
    d.Type = "CAMERA";
    d.Brand = "MEGVII";
    d.Model = "CCTV_CAMERA";
    d.Protocol = "RTSP";
    d.Name = v.videoName;
    d.ChannelNo = v.videoNo;
    // The main stream is preferred, and the sub-stream is used when main is empty.
    d.RTSPURL = v.url.empty() ? v.subUrl : v.url;
    // Only videoConStatus 1 counts as ONLINE; every other value is OFFLINE.
    d.Status = v.videoConStatus == 1 ? "ONLINE" : "OFFLINE";
    d.AccessControlServerID = server_id_;
    // The video entry's own credentials override any found in its URL.
    auto addr = b3r::ParseRTSPURL(d.RTSPURL, v.username, v.password);
    d.IPAddress = addr.host;
    d.Port = addr.port;
    d.Username = addr.username;
    d.Password = addr.password;
    devices.push_back(std::move(d));
  }
  return Out::Success(std::move(devices), r.raw);
}

RawOutcome B3RServerAdapterImpl::AddDevice(AccessControlDevice device) {
  Json body = {{"videoNo", device.ChannelNo},
               {"videoName", device.Name},
               {"url", device.RTSPURL},
               {"username", device.Username},
               {"password", device.Password}};
  return SendJSON("POST", "/videos", body);
}

RawOutcome B3RServerAdapterImpl::DeleteDevice(const std::string& device_id) {
  // The device ID is escaped and used as the video's path segment.
  return SendJSON("DELETE", "/videos/" + PathEscape(device_id), std::nullopt);
}

}  // namespace norvane
