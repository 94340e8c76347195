/*
 * Simulates a MinMoe ISAPI access terminal. It is an HTTP server whose routes keep users, faces,
 * time settings and the event host in members guarded by mu_, plus a client side that posts access
 * events to the registered host. The constructor registers every route before Start. Each /ISAPI
 * route is wrapped by guarded, which logs the request, checks the digest Authorization, replays
 * any canned answer from SetAnswer, and only then runs the route. JSON routes answer through
 * Reply, Ok and Refuse, and XML routes through XmlStatus. Push reads the host that a PUT to
 * httpHosts/1 stored, so events go nowhere until one is registered or after Reboot.
 */
#include "devsim/minmoe_sim.h"

#include <chrono>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>
#include <pugixml.hpp>

#include "core/crypto.h"

namespace devsim {

namespace {

using nlohmann::json;

// Sent as errorCode in every refusal, JSON and XML alike, whatever field or subStatusCode caused
// it.
constexpr int64_t kBadParameters = 1610612737;  // errorCode of a refused body

// Recorded terminals answer with tab-indented JSON.
void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // dump(1, '\t') indents each nesting level by one tab; the charset parameter is quoted inside
  // the Content-Type value.
  res.set_content(body.dump(1, '\t'), "application/json; charset=\"UTF-8\"");
}

json Ok(const httplib::Request& req) {
  // statusCode 1 with statusString OK is the success answer of the JSON writes; requestURL repeats
  // the target with its query, e.g. "/ISAPI/AccessControl/UserInfo/Record?format=json".
  return json{{"requestURL", req.target}, {"statusCode", 1}, {"statusString", "OK"}, {"subStatusCode", "ok"}};
}

// The refusal of a body the terminal does not take: HTTP 400, the offending field in errorMsg.
void Refuse(httplib::Response& res, const httplib::Request& req, const std::string& sub, const std::string& field) {
  Reply(res, 400,
        json{{"requestURL", req.target},
             {"statusCode", 6},
             {"statusString", "Invalid Content"},
             {"subStatusCode", sub},
             {"errorCode", kBadParameters},
             {"errorMsg", field}});
}

// The XML form of the status object, for the time and httpHosts routes; errorCode and errorMsg are
// appended only when error_msg is non-empty, so a success answer carries neither.
std::string XmlStatus(const std::string& url, int code, const std::string& text, const std::string& sub,
                      const std::string& error_msg = {}) {
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus version=\"2.0\" "
      "xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n<requestURL>{}</requestURL>\n<statusCode>{}</statusCode>\n"
      "<statusString>{}</statusString>\n<subStatusCode>{}</subStatusCode>\n",
      url, code, text, sub);
  if (!error_msg.empty()) out += fmt::format("<errorCode>{}</errorCode>\n<errorMsg>{}</errorMsg>\n", kBadParameters,
                                             error_msg);
  return out + "</ResponseStatus>\n";
}

// Collects the string employeeNo of each EmployeeNoList entry, skipping entries that are not
// objects or lack a string employeeNo. Any malformed condition gives an empty vector, which Search
// answers as NO MATCH and Delete refuses.
std::vector<std::string> EmployeeNos(const json& cond) {
  std::vector<std::string> out;
  if (!cond.is_object() || !cond.contains("EmployeeNoList") || !cond["EmployeeNoList"].is_array()) return out;
  for (const auto& e : cond["EmployeeNoList"])
    if (e.is_object() && e.contains("employeeNo") && e["employeeNo"].is_string()) out.push_back(e["employeeNo"]);
  return out;
}

// The fields of a face add or change and its picture: a flat JSON object with faceURL, or
// the multipart form of a JSON part named FaceDataRecord and an image part.
struct FaceBody {
  // The parsed JSON of the flat body or of the FaceDataRecord part; a discarded value when the
  // text did not parse.
  json fields;
  // image is the content of the picture part, empty for the flat JSON form; url is faceURL, read
  // only when there is no image.
  std::string image, url;
  std::string refused_field;  // non-empty: the body is refused for this field
};

// Checks run in a fixed order and the first failure names the field: a missing or unparsable
// FaceDataRecord, then faceLibType, FDID, FPID, and last a picture source. A body
// {"FaceDataRecord": {...}} parses to an object but has no top-level faceLibType, so it is refused
// with "faceLibType".
FaceBody ReadFaceBody(const httplib::Request& req) {
  FaceBody out;
  if (req.is_multipart_form_data()) {
    if (!req.has_file("FaceDataRecord")) {
      out.refused_field = "FaceDataRecord";
      return out;
    }
    out.fields = json::parse(req.get_file_value("FaceDataRecord").content, nullptr, false);
    // Any part other than FaceDataRecord that carries a filename counts as the picture; with
    // several, the last one iterated overwrites the others.
    for (const auto& [name, part] : req.files)
      if (name != "FaceDataRecord" && !part.filename.empty()) out.image = part.content;
  } else {
    out.fields = json::parse(req.body, nullptr, false);
  }
  // json::parse with exceptions off yields a discarded value for bad text, which is not an object,
  // so unparsable JSON ends here as well.
  if (!out.fields.is_object()) {
    out.refused_field = "FaceDataRecord";
    return out;
  }
  // The documented body is flat; a wrapper key hides every field the terminal looks for.
  if (out.fields.value("faceLibType", json()) != "blackFD") {
    out.refused_field = "faceLibType";
  } else if (out.fields.value("FDID", json()) != "1") {
    out.refused_field = "FDID";
  } else if (!out.fields.value("FPID", json()).is_string() || out.fields["FPID"].get<std::string>().empty()) {
    out.refused_field = "FPID";
  } else if (out.image.empty()) {
    out.url = out.fields.value("faceURL", std::string());
    if (out.url.empty()) out.refused_field = req.is_multipart_form_data() ? "img" : "faceURL";
  }
  return out;
}

// "2024-05-01T08:30:00+07:00" for now minus `back`.
std::string TerminalTime(std::chrono::seconds back) {
  // Adds 7 hours and formats with gmtime_r, so the wall time printed is UTC+7 whatever the host's
  // zone: 01:30 UTC gives 08:30:00+07:00, and back = 3600 s moves it to 07:30.
  auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - back) + 7 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+07:00", &tm);
  return buf;
}

// The same fixed bytes go out as the Picture part of every picture event.
const std::string kPicture = std::string("\xFF\xD8\xFF\xE0", 4) + "minmoe capture" + std::string("\xFF\xD9", 2);

// Headers, a blank line, the body and a closing CRLF; the caller writes the boundary line before
// each part.
std::string Part(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body + "\r\n"; }

}  // namespace

// Each kind builds its event JSON through event, wraps it as multipart through with_picture where
// it has a picture, and posts it with send. statuses gets one entry per send, in order, so
// "face-pass" returns three statuses and an unknown kind returns none.
std::vector<int> MinMoeSim::Push(const PushRequest& r) {
  json host = HttpHost();
  std::vector<int> statuses;
  // Host values are text in the XML form but may be numbers in the JSON form; non-strings are
  // dumped, so portNo 8080 becomes "8080" either way. A missing key, or the null host left by
  // Reboot, gives an empty string.
  auto text = [&](const char* key) {
    if (!host.contains(key)) return std::string();
    return host[key].is_string() ? host[key].get<std::string>() : host[key].dump();
  };
  std::string address = text("ipAddress"), url = text("url");
  // atoi of an empty or non-numeric portNo is 0, which send treats as no host.
  int port = std::atoi(text("portNo").c_str());
  auto event = [&](int major, int sub, bool person, bool card, bool current, int pictures, std::chrono::seconds back) {
    int64_t serial;
    {
      std::lock_guard lock(mu_);
      // An explicit serial_no is reused for every event of the kind; otherwise each event takes
      // the next counter value under mu_, so face-pass on a fresh simulator numbers its three
      // events 1, 2 and 3.
      serial = r.serial_no > 0 ? r.serial_no : next_serial_++;
    }
    // frontSerialNo is always serialNo minus one, so the first counter event reports 0.
    json ace{{"deviceName", "MinMoe Simulator"}, {"majorEventType", major}, {"subEventType", sub},
             {"cardReaderNo", 1}, {"doorNo", 1}, {"serialNo", serial}, {"frontSerialNo", serial - 1},
             {"currentVerifyMode", "cardOrFaceOrFp"}, {"currentEvent", current}, {"attendanceStatus", "undefined"},
             {"mask", "no"}, {"picturesNumber", pictures}, {"employeeNo", ""}};
    // person adds name and employeeNoString from the request; the employeeNo key set above stays
    // empty in every event.
    if (person) {
      ace["name"] = r.name;
      ace["employeeNoString"] = r.employee_no;
      ace["userType"] = "normal";
    }
    if (card) {
      ace["cardNo"] = r.card_no;
      ace["cardType"] = 1;
    }
    // The envelope reports the simulator's own listening port. dateTime is the request's value
    // verbatim when given, else now minus back in +07:00.
    return json{{"ipAddress", "127.0.0.1"}, {"portNo", port_.load()}, {"protocol", "HTTP"},
                {"macAddress", "a4:d5:c2:00:11:22"}, {"channelID", 1},
                {"dateTime", r.date_time.empty() ? TerminalTime(back) : r.date_time}, {"activePostCount", 1},
                {"eventType", "AccessControllerEvent"}, {"eventState", "active"},
                {"eventDescription", "Access Controller Event"}, {"AccessControllerEvent", ace}}
        .dump(1, '\t');
  };
  auto send = [&](const std::string& body, const std::string& type) {
    // No request is made without an address, a positive port and a URL; the 0 records the skipped
    // push.
    if (address.empty() || port <= 0 || url.empty()) {
      statuses.push_back(0);
      return;
    }
    httplib::Client client(address, port);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    // A connection failure or time-out (2 s to connect, 5 s to read) gives no response and is
    // recorded as 0.
    auto res = client.Post(url, body, type);
    statuses.push_back(res ? res->status : 0);
  };
  const std::string boundary = "MIME_boundary";
  const std::string multipart = "multipart/form-data; boundary=" + boundary;
  // plain selects the stranger layout: an AccessControllerEvent part with no Content-Type and no
  // closing boundary. Otherwise the event goes in an event_log part with Content-Type and
  // Content-Length, and the body ends with --MIME_boundary--.
  auto with_picture = [&](const std::string& json_text, bool plain) {
    std::string body;
    if (plain) {
      // Some firmware: the event part without a Content-Type, no closing boundary.
      body += "--" + boundary + "\r\n" + Part("Content-Disposition: form-data; name=\"AccessControllerEvent\"", json_text);
    } else {
      body += "--" + boundary + "\r\n" +
              Part("Content-Disposition: form-data; name=\"event_log\"\r\nContent-Type: application/json\r\n"
                   "Content-Length: " + std::to_string(json_text.size()),
                   json_text);
    }
    body += "--" + boundary + "\r\n" +
            Part("Content-Disposition: form-data; name=\"Picture\"; filename=\"Picture.jpg\"\r\nContent-Type: "
                 "image/jpeg\r\nContent-ID: pictureImage",
                 kPicture);
    if (!plain) body += "--" + boundary + "--\r\n";
    return body;
  };
  using std::chrono::seconds;
  const std::string& k = r.kind;
  if (k == "multipart") {
    send(with_picture(event(5, 75, true, false, true, 1, seconds(0)), false), multipart);
  } else if (k == "json") {
    send(event(5, 1, true, true, true, 0, seconds(0)), "application/json");
  } else if (k == "face-pass") {
    send(with_picture(event(5, 75, true, false, true, 1, seconds(0)), false), multipart);
    send(event(5, 21, false, false, true, 0, seconds(0)), "application/json");
    send(event(5, 22, false, false, true, 0, seconds(0)), "application/json");
  } else if (k == "stranger") {
    send(with_picture(event(5, 80, false, false, true, 1, seconds(0)), true), multipart);
  } else if (k == "buffered") {
    // buffered differs from multipart only in currentEvent false and a dateTime one hour back.
    send(with_picture(event(5, 75, true, false, false, 1, seconds(3600)), false), multipart);
  } else if (k == "door") {
    send(event(5, 21, false, false, true, 0, seconds(0)), "application/json");
  } else if (k == "power-on") {
    send(event(2, 1024, false, false, true, 0, seconds(0)), "application/json");
  } else if (k == "garbled") {
    // A JSON text cut off in the middle of a key, still sent as application/json.
    send("{\"ipAddress\": \"127.0.0.1\", \"AccessControllerEvent\": {\"majorEv", "application/json");
  }
  return statuses;
}

// Setting the host to a null json empties HttpHost, so later pushes record 0 and GET httpHosts/1
// answers the default slot.
void MinMoeSim::Reboot() { SetLocked(http_host_, json()); }

MinMoeSim::MinMoeSim(SimOptions options)
    : SimServerOf(std::move(options), "minmoe"), digest_(realm_, options_.username, options_.password) {
  Routes();
  Start();
}

MinMoeSim::~MinMoeSim() { Stop(); }

void MinMoeSim::SetQop(bool offer) { digest_.SetQop(offer); }
void MinMoeSim::SetAnswer(const std::string& method, const std::string& path, int status, std::string body,
                          std::string content_type) {
  std::lock_guard lock(mu_);
  // Keyed the way the guard looks it up: method, a space, and the path without its query. A second
  // call for the same pair replaces the first.
  answers_[method + " " + path] = {status, std::move(body), std::move(content_type)};
}
void MinMoeSim::SetChallengeOverride(std::string header) { SetLocked(challenge_override_, std::move(header)); }
std::map<std::string, json> MinMoeSim::Users() const { return Locked(users_); }
std::map<std::string, std::string> MinMoeSim::Faces() const { return Locked(faces_); }
json MinMoeSim::HttpHost() const { return Locked(http_host_); }
json MinMoeSim::TimeSettings() const { return Locked(time_settings_); }

void MinMoeSim::Routes() {
  auto& s = *server_;
  // Every ISAPI route answers only an authorised request; others get a fresh challenge and
  // the XML body recorded terminals send, whatever the content type says.
  auto guarded = [this](httplib::Server::Handler inner) {
    return [this, inner](const httplib::Request& req, httplib::Response& res) {
      std::string auth = req.get_header_value("Authorization");
      // Checked before taking mu_; the result is logged either way, so requests_ records refused
      // attempts too.
      bool ok = digest_.Check(req.method, req.target, auth);
      std::string override_header;
      {
        std::lock_guard lock(mu_);
        MinMoeRequestLog log{req.method, req.target, auth, ok, req.body, req.get_header_value("Content-Type"), {}};
        // Multipart parts are logged by name; of several parts sharing a name only the last is
        // kept.
        for (const auto& [name, part] : req.files) log.parts[name] = {part.filename, part.content_type, part.content};
        requests_.push_back(std::move(log));
        // Copied under the lock so the 401 can be built after the lock is released.
        override_header = challenge_override_;
        // A canned answer replaces the route only for authorised requests. It is matched on
        // req.path, so the same answer serves any query string.
        if (auto it = answers_.find(req.method + " " + req.path); ok && it != answers_.end()) {
          res.status = it->second.status;
          res.set_content(it->second.body, it->second.content_type);
          return;
        }
      }
      if (!ok) {
        res.status = 401;
        // A fresh digest challenge each time, unless SetChallengeOverride stored a non-empty
        // header.
        res.set_header("WWW-Authenticate", override_header.empty() ? digest_.Challenge() : override_header);
        // The body is XML whatever the Content-Type; format=json anywhere in the target only
        // changes the declared type.
        res.set_content(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<userCheck>\n<statusValue>401</statusValue>\n"
            "<statusString>Unauthorized</statusString>\n<isDefaultPassword>false</isDefaultPassword>\n"
            "<isRiskPassword>false</isRiskPassword>\n<isActivated>true</isActivated>\n</userCheck>\n",
            req.target.find("format=json") != std::string::npos ? "application/json" : "application/xml");
        return;
      }
      inner(req, res);
    };
  };

  // Control routes are registered without guarded and need no Authorization.
  s.Post("/sim/push", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // Only kind is required. A missing or non-string kind gives a bare 400 with no body, and other
    // absent keys keep the PushRequest defaults.
    if (!body.is_object() || !body.value("kind", json()).is_string()) {
      res.status = 400;
      return;
    }
    PushRequest r;
    r.kind = body["kind"];
    r.employee_no = body.value("employeeNo", r.employee_no);
    r.name = body.value("name", r.name);
    r.card_no = body.value("cardNo", r.card_no);
    r.date_time = body.value("dateTime", r.date_time);
    r.serial_no = body.value("serialNo", int64_t{0});
    // Push runs inside this handler, so the answer waits until every push has finished or timed
    // out.
    res.set_content(json{{"statuses", Push(r)}}.dump(), "application/json");
  });
  s.Post("/sim/reboot", [this](const httplib::Request&, httplib::Response& res) {
    Reboot();
    Reply(res, 200, json{{"rebooted", true}});
  });

  // A terminal that lost its host answers with the empty slot.
  s.Get("/ISAPI/Event/notification/httpHosts/1", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json host = HttpHost();
    auto text = [&](const char* key, const char* def) {
      if (!host.is_object() || !host.contains(key)) return std::string(def);
      return host[key].is_string() ? host[key].get<std::string>() : host[key].dump();
    };
    std::string xml = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<HttpHostNotification version=\"2.0\" "
        "xmlns=\"http://www.isapi.org/ver20/XMLSchema\">\n<id>1</id>\n<url>{}</url>\n<protocolType>HTTP</protocolType>\n"
        "<parameterFormatType>{}</parameterFormatType>\n<addressingFormatType>ipaddress</addressingFormatType>\n"
        "<ipAddress>{}</ipAddress>\n<portNo>{}</portNo>\n<httpAuthenticationMethod>none</httpAuthenticationMethod>\n"
        "</HttpHostNotification>\n",
        text("url", ""), text("parameterFormatType", "XML"), text("ipAddress", "0.0.0.0"), text("portNo", "80"));
    (void)req;
    res.set_content(xml, "application/xml");
  }));

  s.Get("/ISAPI/System/deviceInfo", guarded([this](const httplib::Request&, httplib::Response& res) {
    // model is the digest realm, and serialNumber carries the port, so simulators on different
    // ports report different serial numbers.
    Reply(res, 200,
          json{{"DeviceInfo",
                {{"deviceName", "MinMoe Simulator"},
                 {"deviceID", "sim"},
                 {"model", realm_},
                 {"serialNumber", fmt::format("SIM{}", port())},
                 {"firmwareVersion", "V3.2.30"},
                 {"deviceType", "ACS"}}}});
  }));

  s.Post("/ISAPI/AccessControl/UserInfo/Search", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // Refused only when UserInfoSearchCond is missing or not an object; an empty or malformed
    // EmployeeNoList still answers 200 with NO MATCH.
    if (!body.is_object() || !body.contains("UserInfoSearchCond") || !body["UserInfoSearchCond"].is_object())
      return Refuse(res, req, "badJsonContent", "UserInfoSearchCond");
    const json& cond = body["UserInfoSearchCond"];
    std::lock_guard lock(mu_);
    json found = json::array();
    // Numbers not stored are skipped, and a number listed twice appears twice in the answer.
    for (const auto& no : EmployeeNos(cond)) {
      auto it = users_.find(no);
      if (it == users_.end()) continue;
      // A copy, so the fields added below are never written back into users_.
      json user = it->second;
      // A found record carries more than was written.
      user["numOfCard"] = 0;
      user["numOfFace"] = faces_.count(no) ? 1 : 0;
      user["PlanTemplate"] = json::array({{{"doorNo", 1}, {"planTemplateNo", "1"}}});
      found.push_back(std::move(user));
    }
    // numOfMatches and totalMatches are both the count found. UserInfo is left out entirely when
    // nothing matched.
    json search{{"searchID", cond.value("searchID", "")},
                {"responseStatusStrg", found.empty() ? "NO MATCH" : "OK"},
                {"numOfMatches", found.size()},
                {"totalMatches", found.size()}};
    if (!found.empty()) search["UserInfo"] = found;
    Reply(res, 200, json{{"UserInfoSearch", search}});
  }));

  // One handler for Record (create true) and Modify (create false); both need a UserInfo object
  // with a non-empty string employeeNo.
  auto write_user = [this](bool create) {
    return [this, create](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("UserInfo") || !body["UserInfo"].is_object())
        return Refuse(res, req, "badJsonContent", "UserInfo");
      if (!body["UserInfo"].value("employeeNo", json()).is_string() ||
          body["UserInfo"]["employeeNo"].get<std::string>().empty())
        return Refuse(res, req, "badParameters", "employeeNo");
      std::string no = body["UserInfo"]["employeeNo"];
      std::lock_guard lock(mu_);
      bool exists = users_.count(no) > 0;
      // Record refuses an existing number and Modify a missing one, so neither can stand in for
      // the other.
      if (create && exists) return Refuse(res, req, "employeeNoAlreadyExist", "employeeNo");
      if (!create && !exists) return Refuse(res, req, "employeeNoNotExist", "employeeNo");
      // The whole UserInfo object replaces the stored one; fields left out of a Modify are
      // dropped, not kept.
      users_[no] = body["UserInfo"];
      Reply(res, 200, Ok(req));
    };
  };
  s.Post("/ISAPI/AccessControl/UserInfo/Record", guarded(write_user(true)));
  s.Put("/ISAPI/AccessControl/UserInfo/Modify", guarded(write_user(false)));

  // UserInfoDetail belongs to the asynchronous UserInfoDetail/Delete call, not to this one.
  s.Put("/ISAPI/AccessControl/UserInfo/Delete", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("UserInfoDelCond") || !body["UserInfoDelCond"].is_object())
      return Refuse(res, req, "badJsonContent", "UserInfoDelCond");
    auto nos = EmployeeNos(body["UserInfoDelCond"]);
    // An empty list is refused, but numbers that are not stored are ignored and the answer is
    // still OK.
    if (nos.empty()) return Refuse(res, req, "badParameters", "EmployeeNoList");
    std::lock_guard lock(mu_);
    for (const auto& no : nos) {
      users_.erase(no);
      // Deleting a user also removes its face, so a face can be added again only after the user is
      // recorded anew.
      faces_.erase(no);
    }
    Reply(res, 200, Ok(req));
  }));

  s.Post("/ISAPI/Intelligent/FDLib/FaceDataRecord", guarded([this](const httplib::Request& req, httplib::Response& res) {
    FaceBody face = ReadFaceBody(req);
    if (!face.refused_field.empty()) return Refuse(res, req, "badParameters", face.refused_field);
    std::string fpid = face.fields["FPID"];
    std::lock_guard lock(mu_);
    // FPID is the employee number, so the user must exist. A face can be added only once per user;
    // changes go through FDSearch.
    if (!users_.count(fpid)) return Refuse(res, req, "employeeNoNotExist", "FPID");
    // Posting again does not replace a face.
    if (faces_.count(fpid)) return Refuse(res, req, "deviceUserAlreadyExistFace", "FPID");
    // Stored as Base64 of the uploaded picture, or "url:" followed by faceURL when only a URL
    // came.
    faces_[fpid] = face.image.empty() ? "url:" + face.url : norvane::Base64Encode(face.image);
    json answer = Ok(req);
    answer["FPID"] = fpid;
    Reply(res, 200, answer);
  }));

  s.Put("/ISAPI/Intelligent/FDLib/FDSearch", guarded([this](const httplib::Request& req, httplib::Response& res) {
    // FDID, FPID and faceLibType must all be query parameters. Only faceLibType's query value is
    // checked here; the body's FDID is checked by ReadFaceBody.
    for (const char* name : {"FDID", "FPID", "faceLibType"})
      if (!req.has_param(name)) return Refuse(res, req, "badParameters", name);
    if (req.get_param_value("faceLibType") != "blackFD") return Refuse(res, req, "badParameters", "faceLibType");
    FaceBody face = ReadFaceBody(req);
    if (!face.refused_field.empty()) return Refuse(res, req, "badParameters", face.refused_field);
    std::string fpid = req.get_param_value("FPID");
    // The FPID in the body must equal the one in the query.
    if (face.fields["FPID"] != fpid) return Refuse(res, req, "badParameters", "FPID");
    std::lock_guard lock(mu_);
    // Unlike the add, this only changes a face that already exists, and it replaces the stored
    // value.
    if (!faces_.count(fpid)) return Refuse(res, req, "badParameters", "FPID");
    faces_[fpid] = face.image.empty() ? "url:" + face.url : norvane::Base64Encode(face.image);
    Reply(res, 200, Ok(req));
  }));

  // The clock's source: time mode, then NTP server 1 (XML only).
  auto time_put = [this](const char* root_name, const char* required) {
    // root_name is the required XML root and required a child it must contain. The stored map is
    // keyed by root_name, which gives TimeSettings its Time and NTPServer objects.
    return [this, root_name, required](const httplib::Request& req, httplib::Response& res) {
      pugi::xml_document doc;
      pugi::xml_node root;
      // A parse failure leaves root null, so bad XML is refused like a wrong root, with the
      // required child as errorMsg.
      if (doc.load_string(req.body.c_str())) root = doc.document_element();
      if (!root || std::string(root.name()) != root_name || !root.child(required)) {
        res.status = 400;
        res.set_content(XmlStatus(req.target, 6, "Invalid Content", "badXmlContent", required), "application/xml");
        return;
      }
      {
        std::lock_guard lock(mu_);
        // Each child's text is merged over earlier values; keys absent from this request keep what
        // an earlier PUT stored.
        for (pugi::xml_node child : root.children()) time_settings_[root_name][child.name()] = child.child_value();
      }
      res.set_content(XmlStatus(req.target, 1, "OK", "ok"), "application/xml");
    };
  };
  s.Put("/ISAPI/System/time", guarded(time_put("Time", "timeMode")));
  s.Put("/ISAPI/System/time/ntpServers/1", guarded(time_put("NTPServer", "portNo")));

  s.Put("/ISAPI/Event/notification/httpHosts/1", guarded([this](const httplib::Request& req, httplib::Response& res) {
    // Fields every host body needs, in the XML and JSON forms alike.
    static const char* kRequired[] = {"id", "url", "protocolType", "parameterFormatType", "addressingFormatType",
                                      "portNo"};
    size_t first = req.body.find_first_not_of(" \t\r\n");
    // The first non-blank character decides the form: a '<' means XML, whatever the Content-Type
    // or query says.
    if (first != std::string::npos && req.body[first] == '<') {
      auto refuse_xml = [&](const std::string& field) {
        res.status = 400;
        res.set_content(XmlStatus(req.target, 6, "Invalid Content", "badXmlContent", field), "application/xml");
      };
      pugi::xml_document doc;
      if (!doc.load_string(req.body.c_str())) return refuse_xml("HttpHostNotification");
      pugi::xml_node root = doc.document_element();
      if (std::string(root.name()) != "HttpHostNotification") return refuse_xml("HttpHostNotification");
      json host = json::object();
      // XML values are kept as text, so portNo is a string here; a repeated element keeps its last
      // value.
      for (pugi::xml_node child : root.children()) host[child.name()] = child.child_value();
      for (const char* name : kRequired)
        if (!host.contains(name)) return refuse_xml(name);
      // The XML form also needs an address, given as ipAddress or hostName.
      if (!host.contains("ipAddress") && !host.contains("hostName")) return refuse_xml("ipAddress");
      {
        std::lock_guard lock(mu_);
        // The whole host replaces the previous one; Push and GET httpHosts/1 both read it.
        http_host_ = host;
      }
      res.set_content(XmlStatus(req.target, 1, "OK", "ok"), "application/xml");
      return;
    }
    // Newer firmware also takes the JSON form, on ?format=json only.
    json body = json::parse(req.body, nullptr, false);
    // A non-XML body needs format=json in the query and an HttpHostNotification object, or it is
    // refused as badJsonContent.
    if (req.get_param_value("format") != "json" || !body.is_object() || !body.contains("HttpHostNotification") ||
        !body["HttpHostNotification"].is_object())
      return Refuse(res, req, "badJsonContent", "HttpHostNotification");
    const json& host = body["HttpHostNotification"];
    for (const char* name : kRequired)
      if (!host.contains(name)) return Refuse(res, req, "badParameters", name);
    std::lock_guard lock(mu_);
    // Stored as given, so values keep their JSON types; Push's text helper turns numbers into
    // text.
    http_host_ = host;
    Reply(res, 200, Ok(req));
  }));
}

// Registers the factory under "minmoe" during static initialisation.
DEVSIM_REGISTER("minmoe", NewSim<MinMoeSim>);

}  // namespace devsim
