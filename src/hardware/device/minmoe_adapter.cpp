/*
 * Talks to an access terminal over its HTTP interface, answering a digest challenge on each
 * request. Both MinMoeRequest overloads end in SendWithDigest with the device's user name and
 * password, and the request methods build their URLs from BaseAddress. Writes are judged by
 * CheckIsapiAnswer, which reads the terminal's JSON or XML status object through ParseIsapiStatus.
 * A person write sends the user record first and the face only afterwards; the face goes as a
 * multipart upload, and SendFace falls back from change to add. The event host and the NTP
 * settings go as XML built with pugixml, and GetCallback reads the host back in either format.
 */
#include "hardware/device/minmoe_adapter.h"

#include <arpa/inet.h>

#include <ctime>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/crypto.h"
#include "core/net.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "storage/storage.h"
#include "hardware/push_paths.h"

namespace norvane {

namespace {

constexpr int64_t kDefaultPort = kMinMoeDefaultPort;
// Every request of this adapter waits at most this long; the constructor hands it to the adapter's
// one client.
constexpr Duration kRequestTimeout = 5s;
// A face library type; terminals refuse "blackList", which is a person type.
constexpr const char* kFaceLibType = "blackFD";
// Sent both in the multipart record and in the change query, so an add and a later change address
// the same library.
constexpr const char* kFdid = "1";

// The status object every ISAPI write answers with, in JSON or as an XML ResponseStatus.
struct IsapiStatus {
  // Stays 0 only in a default object, because ParseIsapiStatus returns nullopt rather than an
  // object without an integer code.
  int64_t statusCode = 0;
  std::string statusString, subStatusCode, errorMsg;
};

// Trims the body and picks the format by its first character. '{' is read as JSON, and '<' is read
// as XML whose root must be named exactly ResponseStatus. Any other start, a parse error or a
// statusCode that is not an integer gives nullopt. XML fields absent from the answer come back
// empty.
std::optional<IsapiStatus> ParseIsapiStatus(std::string_view body) {
  std::string text = Trim(body);
  if (text.starts_with("{")) {
    auto parsed = ParseJson(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto code = ParseInt(JsonText(*parsed, "statusCode"));
    if (!code) return std::nullopt;
    return IsapiStatus{*code, JsonText(*parsed, "statusString"), JsonText(*parsed, "subStatusCode"),
                       JsonText(*parsed, "errorMsg")};
  }
  if (text.starts_with("<")) {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return std::nullopt;
    pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "ResponseStatus") return std::nullopt;
    auto code = ParseInt(Trim(root.child_value("statusCode")));
    if (!code) return std::nullopt;
    return IsapiStatus{*code, Trim(root.child_value("statusString")), Trim(root.child_value("subStatusCode")),
                       Trim(root.child_value("errorMsg"))};
  }
  return std::nullopt;
}

// Success is HTTP 200 with statusCode 1. A refusal names what the terminal said; an answer
// without a status object (the XML body of a 401, for one) is named by its HTTP status.
Result<void> CheckIsapiAnswer(std::string_view what, const HttpResponse& resp) {
  auto status = ParseIsapiStatus(resp.body);
  // Both conditions are needed: a 200 whose status object carries any other code is still a
  // refusal.
  if (resp.status == 200 && status && status->statusCode == 1) return {};
  if (!status) {
    if (resp.status != 200) return Fail(Errorf("{} failed with status: {}", what, resp.status));
    return Fail(Errorf("{} failed: the terminal answered without a status object", what));
  }
  // Example: HTTP 400 with statusCode 6, statusString 'Invalid Content' and subStatusCode
  // 'badParameters' gives 'create person record failed with status: 400: Invalid Content
  // (badParameters)'. A ': ' and the errorMsg are appended only when the terminal sent one.
  std::string text = fmt::format("{} failed with status: {}: {} ({})", what, resp.status, status->statusString,
                                 status->subStatusCode);
  if (!status->errorMsg.empty()) text += ": " + status->errorMsg;
  return Fail(Error(text));
}

// The documented face upload: a JSON part named FaceDataRecord and the picture.
std::pair<std::string, std::string> FaceMultipart(const std::string& employee_no, const std::string& image) {
  // FPID carries the employee number, so the picture is filed under the same key the user record
  // uses.
  OrderedJson record{{"faceLibType", kFaceLibType}, {"FDID", kFdid}, {"FPID", employee_no}};
  // A fresh boundary for each upload. It is returned inside the Content-Type value, and the two
  // must match for the terminal to split the parts.
  std::string boundary = "----NorvaneFace" + RandomHex(12);
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"FaceDataRecord\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  body += DumpJson(record) + "\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"img\"; filename=\"" + employee_no + ".jpg\"\r\n";
  body += "Content-Type: image/jpeg\r\n\r\n";
  // The image bytes go in unchanged, and the part is labelled JPEG whatever they hold.
  body += image + "\r\n";
  body += "--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

// Builds the event-host document SetCallback writes. The id is '1' to match the httpHosts/1 path,
// events are asked for as JSON, and no HTTP authentication is requested. It is saved raw, with no
// indentation or line breaks.
std::string HttpHostNotificationXml(const std::string& url, const std::string& host, int64_t port) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto root = doc.append_child("HttpHostNotification");
  root.append_attribute("version") = "2.0";
  root.append_attribute("xmlns") = "http://www.isapi.org/ver20/XMLSchema";
  auto add = [&](const char* name, const std::string& value) { root.append_child(name).text().set(value.c_str()); };
  add("id", "1");
  add("url", url);
  add("protocolType", "HTTP");
  add("parameterFormatType", "JSON");
  add("addressingFormatType", "ipaddress");
  add("ipAddress", host);
  add("portNo", std::to_string(port));
  add("httpAuthenticationMethod", "none");
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// The terminal keeps local wall-clock times; a zone that cannot be loaded falls back to
// the machine's own.
std::string LocalDeviceTime(const Time& t) {
  // Example: with a configured offset of 10800 seconds, an instant at 12:00:00 UTC is written as
  // 15:00:00 with no zone suffix. The record's timeType 'local' tells the terminal to read it as
  // its own wall clock.
  auto offset = ZoneOffset(settings::LocationTimeZone(), t);
  if (!offset) {
    std::time_t tt = static_cast<std::time_t>(t.Unix());
    std::tm tm{};
    // tm_gmtoff is the machine zone's offset in seconds east of UTC at that instant, including any
    // daylight saving then in force.
    localtime_r(&tt, &tm);
    offset = static_cast<int32_t>(tm.tm_gmtoff);
  }
  return t.In(*offset).Format("%Y-%m-%dT%H:%M:%S");
}

// The one-entry filter used by search and delete. It is keyed by the hyphen-free employee number,
// so it matches what ConvertPersonToMinMoe stored.
OrderedJson EmployeeNoList(const std::string& person_id) {
  return OrderedJson::array({OrderedJson{{"employeeNo", MinMoeEmployeeNo(person_id)}}});
}

}  // namespace

// Example: 'a1-b2-c3' becomes 'a1b2c3'. Create, update, search, delete and the face upload all key
// the person by this value.
std::string MinMoeEmployeeNo(std::string_view person_id) { return ReplaceAll(std::string(person_id), "-", ""); }

OrderedJson ConvertPersonToMinMoe(const Person& p) {
  OrderedJson valid;
  valid["enable"] = true;
  // A person with no start or end time gets a fixed wide window instead. Set times are turned into
  // the terminal's local wall clock.
  valid["beginTime"] = p.ActiveAt.IsZero() ? std::string("2021-01-01T00:00:00") : LocalDeviceTime(p.ActiveAt);
  valid["endTime"] = p.ExpireAt.IsZero() ? std::string("2030-12-31T23:59:59") : LocalDeviceTime(p.ExpireAt);
  valid["timeType"] = "local";

  OrderedJson user;
  user["employeeNo"] = MinMoeEmployeeNo(p.ID);
  // Trimmed so a missing first or last name leaves no stray space: 'Ann' and '' give 'Ann'.
  user["name"] = Trim(p.FirstName + " " + p.LastName);
  user["userType"] = "normal";
  user["Valid"] = std::move(valid);
  // Door rights and the plan are fixed: every user gets door 1 under plan template '1', whatever
  // the person record holds.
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
  // The record is wrapped under UserInfo, the shape that both the Record and the Modify calls
  // take.
  return OrderedJson{{"UserInfo", std::move(user)}};
}

// One client is built per adapter and reused for every request, with the 5-second limit and
// self-signed certificates accepted.
MinMoeAdapterImpl::MinMoeAdapterImpl(DevicePtr device)
    : TerminalAdapter(std::move(device), kDefaultPort),
      client_(HttpClientOptions{.timeout = kRequestTimeout, .accept_self_signed = true}) {}

Result<HttpResponse> MinMoeAdapterImpl::MinMoeRequest(const std::string& url, const std::string& method,
                                                     const std::optional<OrderedJson>& payload) {
  // With no payload the body is empty and no Content-Type header is sent, since the other overload
  // adds the header only for a non-empty type.
  if (!payload) return MinMoeRequest(url, method, std::string(), std::string());
  return MinMoeRequest(url, method, DumpJson(*payload), "application/json");
}

Result<HttpResponse> MinMoeAdapterImpl::MinMoeRequest(const std::string& url, const std::string& method,
                                                     std::string body, const std::string& content_type) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.body = std::move(body);
  if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
  // Every request passes the device's user name and password to SendWithDigest; no session or
  // token is kept between calls.
  return SendWithDigest(client_, std::move(request), device_->Username, device_->Password);
}

Result<std::string> MinMoeAdapterImpl::Login() {
  // A GET of the device information serves as the login. Any HTTP 200 counts and its body is not
  // read. The fixed 'SUCCESS' is returned because digest authentication leaves no session token.
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/System/deviceInfo?format=json", "GET", std::nullopt);
  if (!resp) return Fail(Wrap("login connectivity check failed", resp.error()));
  if (resp->status != 200) return Fail(Errorf("login failed with status: {}", resp->status));
  return std::string("SUCCESS");
}

// Nothing to end: each request authenticates on its own.
Result<void> MinMoeAdapterImpl::Logout() { return {}; }

Outcome<std::optional<Person>> MinMoeAdapterImpl::GetPersonByID(const std::string& person_id) {
  using O = Outcome<std::optional<Person>>;
  // Asks for at most one user, filtered to this employee number, starting from the first position
  // of the results.
  OrderedJson cond{{"UserInfoSearchCond",
                    {{"searchID", "1"},
                     {"searchResultPosition", 0},
                     {"maxResults", 1},
                     {"EmployeeNoList", EmployeeNoList(person_id)}}}};
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/AccessControl/UserInfo/Search?format=json", "POST", cond);
  if (!resp) return O::Failure(Wrap("failed to get person", resp.error()));
  std::string raw = resp->body;
  // A non-200 answer always fails CheckIsapiAnswer, so its error is present here. It names what
  // the terminal said whenever the terminal sent a status object.
  if (resp->status != 200) return O::Failure(CheckIsapiAnswer("get person", *resp).error(), raw);

  auto parsed = ParseJson(raw);
  if (!parsed) return O::Failure(Wrap("failed to parse person search response", parsed.error()), raw);
  const Json* search = parsed->is_object() ? jsonrules::FindKey(*parsed, "UserInfoSearch") : nullptr;
  const Json* users = search && search->is_object() ? jsonrules::FindKey(*search, "UserInfo") : nullptr;
  if (!users || !users->is_array() || users->empty())
    return O::Failure(Errorf("person not found: {}", person_id), raw);

  const Json& user = users->front();
  std::string want = MinMoeEmployeeNo(person_id);
  const Json* no = user.is_object() ? jsonrules::FindKey(user, "employeeNo") : nullptr;
  // The first entry must carry exactly the requested employee number, so a terminal that ignores
  // the filter and returns someone else still reads as not found.
  if (!no || !no->is_string() || no->get<std::string>() != want)
    return O::Failure(Errorf("person not found: {}", person_id), raw);
  Person found;
  // Only the ID (as given, hyphens kept) and the name are filled; other fields stay at their
  // defaults.
  found.ID = person_id;
  if (const Json* name = jsonrules::FindKey(user, "name"); name && name->is_string()) found.FullName = *name;
  return O::Success(std::move(found), raw);
}

// A create posts to Record and an update puts to Modify; both send the same UserInfo body. The
// face is sent only after the terminal accepted the record, so a refused record ends the write
// before any picture is fetched.
RawOutcome MinMoeAdapterImpl::WriteUser(const Person& person, bool create) {
  const char* verb = create ? "create" : "update";
  std::string url = BaseAddress() + (create ? "/ISAPI/AccessControl/UserInfo/Record?format=json"
                                            : "/ISAPI/AccessControl/UserInfo/Modify?format=json");
  auto resp = MinMoeRequest(url, create ? "POST" : "PUT", ConvertPersonToMinMoe(person));
  if (!resp) return RawFailure(Wrap(fmt::format("failed to {} person", verb), resp.error()));
  std::string raw = resp->body;
  if (auto ok = CheckIsapiAnswer(fmt::format("{} person record", verb), *resp); !ok) return RawFailure(ok.error(), raw);
  // With no picture path, the record alone is the whole write.
  if (person.FaceImagePath.empty()) return RawSuccess(raw);

  // A picture that cannot be had leaves the user without a face; the result says so.
  auto image = GetBytesFromURL(GetFullURL(person.FaceImagePath));
  if (!image) {
    // Reported as success because the record is in place. The appended text carries the fetch
    // error for whoever reads raw.
    return RawSuccess(raw + "\nface not sent: " + Wrap("failed to get bytes from URL", image.error()).message());
  }
  // An update asks SendFace to change the existing face; a create asks it to add one.
  RawOutcome face = SendFace(MinMoeEmployeeNo(person.ID), *image, !create);
  // A face refusal fails the whole write even though the record was stored. Here raw is the face
  // call's answer, not the record's.
  if (!face) return RawFailure(Wrap(kFaceNotEnrolled, *face.error), face.raw);
  return RawSuccess(raw);
}

RawOutcome MinMoeAdapterImpl::SendFace(const std::string& employee_no, const std::string& image, bool change) {
  // The add path, shared by the create case and by the fallback after a refused change. It builds
  // a fresh multipart body each time it runs.
  auto add = [&]() -> RawOutcome {
    auto [body, type] = FaceMultipart(employee_no, image);
    auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/Intelligent/FDLib/FaceDataRecord?format=json", "POST",
                              std::move(body), type);
    if (!resp) return RawFailure(Wrap("failed to add face record", resp.error()));
    if (auto ok = CheckIsapiAnswer("add face record", *resp); !ok) return RawFailure(ok.error(), resp->body);
    return RawSuccess(resp->body);
  };
  if (!change) return add();

  // Posting the add again does not replace a face; the change names it in the query.
  auto [body, type] = FaceMultipart(employee_no, image);
  // FDID, FPID and faceLibType in the query select the face to replace. They hold the same values
  // the multipart record carries.
  std::string query = FormEncode({{"FDID", kFdid}, {"FPID", employee_no}, {"faceLibType", kFaceLibType}});
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/Intelligent/FDLib/FDSearch?format=json&" + query, "PUT",
                            std::move(body), type);
  // A transport error ends here; the fallback to add runs only after the terminal answered with a
  // refusal.
  if (!resp) return RawFailure(Wrap("failed to change face record", resp.error()));
  auto changed = CheckIsapiAnswer("change face record", *resp);
  if (changed) return RawSuccess(resp->body);
  // A user enrolled without a face has nothing to change: add it instead.
  RawOutcome added = add();
  if (added) return added;
  // Both refusals are kept, so the caller sees why the change and the add each failed, joined by
  // '; '. Here raw is the add's answer.
  return RawFailure(Error(changed.error().message() + "; " + added.error->message()), added.raw);
}

RawOutcome MinMoeAdapterImpl::CreatePerson(const Person& person) { return WriteUser(person, true); }
RawOutcome MinMoeAdapterImpl::UpdatePerson(const Person& person) { return WriteUser(person, false); }

RawOutcome MinMoeAdapterImpl::DeletePerson(const std::string& person_id) {
  OrderedJson cond{{"UserInfoDelCond", {{"EmployeeNoList", EmployeeNoList(person_id)}}}};
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/AccessControl/UserInfo/Delete?format=json", "PUT", cond);
  if (!resp) return RawFailure(Wrap("failed to delete person", resp.error()));
  if (auto ok = CheckIsapiAnswer("delete person", *resp); !ok) return RawFailure(ok.error(), resp->body);
  return RawSuccess(resp->body);
}

MinMoePushHost MinMoeAdapterImpl::WantedPushHost() const {
  // The push base is http://host:port, made by the gateway itself.
  auto push = ParseUrl(GatewayPushBaseAddress());
  return MinMoePushHost{PushPathFor(PushFamily::kMinMoe, device_->ID), push ? push->host : "127.0.0.1",
                        push ? ParseInt(push->port).value_or(0) : 0};
}

Outcome<std::optional<MinMoePushHost>> MinMoeAdapterImpl::GetCallback() {
  using O = Outcome<std::optional<MinMoePushHost>>;
  // Reads slot 1, the same slot SetCallback writes.
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/Event/notification/httpHosts/1", "GET", std::nullopt);
  if (!resp) return O::Failure(Wrap("failed to get callback", resp.error()));
  // Only a rejected login is a failure. Any other non-200 answer is taken as 'no host held' and
  // returns nullopt.
  if (resp->status == 401) return O::Failure(Errorf("get callback failed with status: {}", resp->status), resp->body);
  if (resp->status != 200) return O::Success(std::nullopt, resp->body);
  MinMoePushHost host;
  pugi::xml_document doc;
  // The body is tried as XML first. A body that does not parse as XML is read as JSON under
  // HttpHostNotification.
  if (doc.load_string(resp->body.c_str())) {
    // Children by local name: the answer carries the ISAPI namespace.
    auto text = [&](const char* name) {
      // Only direct children of the root are searched, and the first match wins.
      for (pugi::xml_node c : doc.document_element().children()) {
        std::string_view n = c.name();
        // Example: 'isapi:url' is compared as 'url'; a name with no colon is used as it is.
        if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
        if (n == name) return Trim(c.child_value());
      }
      return std::string();
    };
    host.url = text("url");
    host.host = text("ipAddress");
    // A host addressed by name has no ipAddress, so hostName is the fallback.
    if (host.host.empty()) host.host = text("hostName");
    // A missing or non-numeric port reads as 0.
    host.port = ParseInt(text("portNo")).value_or(0);
  } else if (auto j = ParseJson(resp->body); j && j->is_object()) {
    const Json* h = jsonrules::FindKey(*j, "HttpHostNotification");
    if (h && h->is_object()) {
      host.url = JsonText(*h, "url");
      host.host = JsonText(*h, "ipAddress");
      if (host.host.empty()) host.host = JsonText(*h, "hostName");
      host.port = ParseInt(JsonText(*h, "portNo")).value_or(0);
    }
  }
  // An answer with neither a URL nor a host counts as no host held, the same as a body that parsed
  // as neither format.
  if (host.url.empty() && host.host.empty()) return O::Success(std::nullopt, resp->body);
  return O::Success(std::move(host), resp->body);
}

RawOutcome MinMoeAdapterImpl::SetCallback(const SetCallbackData&) {
  // The target is always the one WantedPushHost computes, written over whatever host slot 1 held.
  MinMoePushHost want = WantedPushHost();
  std::string xml = HttpHostNotificationXml(want.url, want.host, want.port);
  auto resp = MinMoeRequest(BaseAddress() + "/ISAPI/Event/notification/httpHosts/1", "PUT", std::move(xml),
                            "application/xml");
  if (!resp) return RawFailure(Wrap("failed to set callback", resp.error()));
  if (auto ok = CheckIsapiAnswer("set callback", *resp); !ok) return RawFailure(ok.error(), resp->body);
  return RawSuccess(resp->body);
}

Outcome<PersonPage> MinMoeAdapterImpl::GetPersonList(int64_t, int64_t) { return Outcome<PersonPage>::Success({}); }

Outcome<std::vector<std::string>> MinMoeAdapterImpl::BulkDeletePerson(const std::vector<std::string>&) {
  return Outcome<std::vector<std::string>>::Success({});
}

RawOutcome MinMoeAdapterImpl::ClearAllPersons() { return RawSuccess(); }

// The terminal keeps its clock from the NTP server: time mode NTP first, then the server
// (host or address, port, interval in minutes). Each answer's statusCode must be 1.
RawOutcome MinMoeAdapterImpl::SyncNTP(const std::string& ntp_server) {
  // The server is taken in this order: the argument, then the configured default, then
  // pool.ntp.org, each trimmed.
  std::string server = Trim(ntp_server);
  if (server.empty()) server = Trim(settings::DefaultNtpServer());
  if (server.empty()) server = "pool.ntp.org";
  std::string host = server;
  int64_t port = 123;
  // A port is split off only when the string holds exactly one colon, so an IPv6 literal with
  // several colons stays whole as the host on port 123. Example: 'timehost:1123' gives host
  // 'timehost' and port 1123. 'timehost:x' or 'timehost:0' fails before any request is sent.
  if (auto colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
    auto p = ParseInt(server.substr(colon + 1));
    if (!p || *p < 1 || *p > 65535) return RawFailure(Errorf("invalid NTP server port in {}", server));
    host = server.substr(0, colon);
    port = *p;
  }
  // Builds the same shape as HttpHostNotificationXml: a declaration, a namespaced root and no
  // indentation, with fields in the order given.
  auto xml = [](const char* root_name, const std::vector<std::pair<const char*, std::string>>& fields) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto root = doc.append_child(root_name);
    root.append_attribute("version") = "2.0";
    root.append_attribute("xmlns") = "http://www.isapi.org/ver20/XMLSchema";
    for (const auto& [name, value] : fields) root.append_child(name).text().set(value.c_str());
    std::ostringstream out;
    doc.save(out, "", pugi::format_raw);
    return out.str();
  };
  auto mode = MinMoeRequest(BaseAddress() + "/ISAPI/System/time", "PUT", xml("Time", {{"timeMode", "NTP"}}),
                            "application/xml");
  if (!mode) return RawFailure(Wrap("failed to set time mode", mode.error()));
  // A refused mode change stops here, so the server is never written to a terminal that did not
  // accept NTP mode.
  if (auto ok = CheckIsapiAnswer("set time mode", *mode); !ok) return RawFailure(ok.error(), mode->body);
  in_addr v4{};
  // Only a dotted IPv4 address counts as an address. Anything else, IPv6 included, is sent as a
  // host name.
  bool is_ip = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  auto ntp = MinMoeRequest(BaseAddress() + "/ISAPI/System/time/ntpServers/1", "PUT",
                           xml("NTPServer", {{"id", "1"},
                                             {"addressingFormatType", is_ip ? "ipaddress" : "hostname"},
                                             {is_ip ? "ipAddress" : "hostName", host},
                                             {"portNo", std::to_string(port)},
                                             {"synchronizeInterval", "60"}}),
                           "application/xml");
  if (!ntp) return RawFailure(Wrap("failed to set NTP server", ntp.error()));
  if (auto ok = CheckIsapiAnswer("set NTP server", *ntp); !ok) return RawFailure(ok.error(), ntp->body);
  // On success raw is the server write's answer; the mode answer is not kept.
  return RawSuccess(ntp->body);
}

Outcome<std::optional<AccessControlDevice>> MinMoeAdapterImpl::GetDeviceInfo() {
  return IdentityOnlyInfo("HIKVISION-MINMOE");
}

std::unique_ptr<DeviceAdapter> NewMinMoeAdapter(const DevicePtr& device) {
  return std::make_unique<MinMoeAdapterImpl>(device);
}

}  // namespace norvane
