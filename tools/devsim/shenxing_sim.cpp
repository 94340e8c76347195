/*
 * Simulates a ShenXing terminal's JSON API. A challenge-response login issues cookie sessions, and
 * persons, the push subscription and the time setting are kept in members guarded by mu_. The
 * pre-routing handler sees every request first: it serves a matching canned fault, and otherwise
 * refuses requests without a valid session, except under /sim/ and /api/auth/login. Body routes
 * validate through JsonBody, which enforces the content type and an exact field list via
 * CheckFields and OfKind. The post-routing handler logs each request once its body is read. Test
 * hooks set a fixed challenge, the session lifetime, faults and ignored deletes.
 */
#include "devsim/shenxing_sim.h"

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <stdexcept>

#include <fmt/format.h>

#include "core/crypto.h"

namespace devsim {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Errors repeat the HTTP status as code; success answers use code 0.
void ReplyError(httplib::Response& res, int status, const std::string& msg) {
  Reply(res, status, json{{"code", status}, {"msg", msg}});
}

// Splits on ';' and trims leading spaces; the first part starting with "sessionID=" wins. "a=b;
// sessionID=xyz" gives "xyz", and no such part gives an empty string, which SessionValid refuses.
std::string SessionFromCookie(const std::string& header) {
  // "a=b; sessionID=xyz"
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    part.erase(0, part.find_first_not_of(' '));
    if (part.rfind("sessionID=", 0) == 0) return part.substr(10);
    pos = end + 1;
  }
  return {};
}

// What a terminal accepts in a JSON body: known keys only, each of its type.
enum class Kind { kString, kInt, kBool, kObject, kStringList, kStringListOrNull, kFaceList, kIdList };

struct Field {
  const char* name;
  Kind kind;
  bool optional = false;
};

// An empty array passes, since all_of over no elements is true; anything other than an array
// fails.
bool ListOf(const json& v, const std::function<bool(const json&)>& ok) {
  return v.is_array() && std::all_of(v.begin(), v.end(), ok);
}

bool OfKind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::kString: return v.is_string();
    // Only integer JSON numbers pass, so a limit sent as 10.0 is refused.
    case Kind::kInt: return v.is_number_integer();
    case Kind::kBool: return v.is_boolean();
    case Kind::kObject: return v.is_object();
    case Kind::kStringList: return ListOf(v, [](const json& e) { return e.is_string(); });
    case Kind::kStringListOrNull: return v.is_null() || OfKind(v, Kind::kStringList);
    case Kind::kFaceList:
      return ListOf(v, [](const json& e) {
        // Each face must be exactly {idx: integer, data: string}; any extra key fails the size
        // check.
        return e.is_object() && e.size() == 2 && e.contains("idx") && e["idx"].is_number_integer() &&
               e.contains("data") && e["data"].is_string();
      });
    case Kind::kIdList:
      return ListOf(v, [](const json& e) { return e.is_object() && e.size() == 1 && e.contains("id") && e["id"].is_string(); });
  }
  return false;
}

// Empty when `body` has exactly these fields (optional ones may be absent), else the reason.
std::string CheckFields(const json& body, std::initializer_list<Field> fields) {
  // Unknown keys are reported before missing or mistyped ones, and the first failure wins. For a
  // query body {"limit": 1} the reason is "missing field offset", since fields are checked in
  // their listed order.
  if (!body.is_object()) return "json object required";
  for (const auto& [key, value] : body.items()) {
    if (std::none_of(fields.begin(), fields.end(), [&](const Field& f) { return key == f.name; }))
      return "unknown field " + key;
  }
  for (const auto& f : fields) {
    if (!body.contains(f.name)) {
      if (f.optional) continue;
      return std::string("missing field ") + f.name;
    }
    if (!OfKind(body[f.name], f.kind)) return std::string("wrong type of field ") + f.name;
  }
  return {};
}

// The JSON body of a request that must carry one: Content-Type application/json and the
// given fields. Answers 415 or 400 and yields nothing otherwise.
std::optional<json> JsonBody(const httplib::Request& req, httplib::Response& res, std::initializer_list<Field> fields) {
  // A prefix match, so "application/json; charset=utf-8" passes. The content type is checked
  // before parsing, so a wrong type gets 415 even with a bad body.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    ReplyError(res, 415, "content type application/json required");
    return std::nullopt;
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    ReplyError(res, 400, "invalid json");
    return std::nullopt;
  }
  if (std::string why = CheckFields(body, fields); !why.empty()) {
    ReplyError(res, 400, why);
    return std::nullopt;
  }
  return body;
}

// Create and update carry the same person record.
const std::initializer_list<Field> kPersonFields = {
    {"recognition_type", Kind::kString},
    {"id", Kind::kString},
    {"card_number", Kind::kString},
    {"is_admin", Kind::kBool},
    {"person_name", Kind::kString},
    {"person_code", Kind::kString},
    {"visit_begin_time", Kind::kString, true},
    {"visit_end_time", Kind::kString, true},
    {"group_list", Kind::kStringListOrNull},
    {"face_list", Kind::kFaceList, true},
};

// Empty when the person record's values are ones a terminal takes, else the reason.
std::string CheckPersonValues(const json& p) {
  // Runs after JsonBody, so recognition_type and any visit times are known to be strings.
  const std::string type = p["recognition_type"];
  if (type != "staff" && type != "visitor") return "recognition_type must be staff or visitor";
  for (const char* key : {"visit_begin_time", "visit_end_time"}) {
    // RFC 3339 with a zone: 2026-01-01T00:00:00+07:00 or ...Z
    if (p.contains(key)) {
      const std::string t = p[key];
      // A shape check only: at least 20 characters, '-' at index 4, 'T' at index 10, and a
      // trailing Z or a colon third from the end. "2026-01-01T00:00:00+07:00" has its colon at
      // index 22 and passes, and "2026-01-01T00:00:00Z" passes on the Z.
      if (t.size() < 20 || t[4] != '-' || t[10] != 'T' || (t.back() != 'Z' && t[t.size() - 3] != ':'))
        return std::string("invalid time in ") + key;
    }
  }
  return {};
}

// The item form of a stored person, as the query answers it.
json ListItem(const json& p) {
  // Fields missing from the stored record take defaults, e.g. recognition_type "staff" and an
  // empty group_list when the stored one is null.
  json item = json::object();
  item["id"] = p.value("id", "");
  item["person_name"] = p.value("person_name", "");
  item["person_code"] = p.value("person_code", "");
  item["recognition_type"] = p.value("recognition_type", "staff");
  item["card_number"] = p.value("card_number", "");
  item["group_list"] = p.contains("group_list") && p["group_list"].is_array() ? p["group_list"] : json::array();
  // 1 whenever face_list is present, even as an empty array.
  item["check_feature_status"] = p.contains("face_list") ? 1 : 0;
  return item;
}

// Falls back to def when the key is absent or not an integer.
int64_t IntField(const json& j, const char* key, int64_t def) {
  if (j.contains(key) && j[key].is_number_integer()) return j[key].get<int64_t>();
  return def;
}

}  // namespace

// Routes must register every handler before Start begins accepting.
ShenXingSim::ShenXingSim(SimOptions options) : SimServerOf(std::move(options), "shenxing") {
  Routes();
  Start();
}

ShenXingSim::~ShenXingSim() { Stop(); }

void ShenXingSim::SetChallenge(std::string challenge, std::string salt) {
  std::lock_guard lock(mu_);
  // Every later challenge request answers this pair; the session id stays random.
  fixed_challenge_ = Challenge{std::move(challenge), std::move(salt)};
}

void ShenXingSim::SetSessionTtl(std::chrono::milliseconds ttl) { SetLocked(session_ttl_, ttl); }

// Each following request that needs a session is answered 401 until a new login.
void ShenXingSim::ExpireSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void ShenXingSim::SetIgnoreDeletes(bool ignore) { SetLocked(ignore_deletes_, ignore); }

void ShenXingSim::SetFault(const std::string& method, const std::string& path, ShenXingFault fault) {
  std::lock_guard lock(mu_);
  faults_[method + " " + path] = std::move(fault);
}

void ShenXingSim::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// Numbering continues from the current count: with 3 persons stored, AddPersons(2) writes
// sim-00004 and sim-00005, named Sim Person4 and Sim Person5.
void ShenXingSim::AddPersons(int count) {
  std::lock_guard lock(mu_);
  int start = static_cast<int>(persons_.size());
  for (int i = 0; i < count; ++i) {
    std::string id = fmt::format("sim-{:05d}", start + i + 1);
    persons_[id] = json{{"recognition_type", "staff"}, {"id", id},          {"card_number", ""},
                        {"is_admin", false},          {"person_name", fmt::format("Sim Person{}", start + i + 1)},
                        {"person_code", id},          {"group_list", json::array({"1"})}};
  }
}

std::map<std::string, json> ShenXingSim::Persons() const { return Locked(persons_); }

size_t ShenXingSim::PersonCount() const {
  std::lock_guard lock(mu_);
  return persons_.size();
}

json ShenXingSim::PushRegistration() const { return Locked(push_); }

json ShenXingSim::TimeSetting() const { return Locked(time_); }

// Caller holds mu_.
bool ShenXingSim::SessionValid(const std::string& cookie_header) {
  // An empty or unknown id fails. An expired session is erased on the check that finds it expired,
  // so it is never accepted again.
  std::string id = SessionFromCookie(cookie_header);
  auto it = sessions_.find(id);
  if (id.empty() || it == sessions_.end()) return false;
  if (Clock::now() >= it->second) {
    sessions_.erase(it);
    return false;
  }
  return true;
}

void ShenXingSim::Routes() {
  auto& s = *server_;

  // One request per connection: a kept-alive connection would hold the server's stop for
  // its idle time-out, and a body left unread by an early answer would spoil the next request.
  s.set_keep_alive_max_count(1);

  // Logged after routing, when the body has been read.
  s.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // Logs the path when the target is empty.
    std::string target = req.target.empty() ? req.path : req.target;
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, target, req.get_header_value("Cookie"), req.get_header_value("Content-Type"),
                         req.body});
  });

  // Canned faults and the session check, before any route.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // pass is decremented on every matching request, and the fault fires once it has reached 0 or
    // below. With pass 2 the first two requests go through and every later one gets the fault.
    // Faults are checked before the session check, so they also hit /sim/ and login routes.
    if (auto f = faults_.find(req.method + " " + req.path); f != faults_.end() && f->second.pass-- <= 0) {
      ShenXingFault fault = f->second;
      res.status = fault.status;
      if (fault.truncate) {
        // Declares a length 64 bytes longer than the body, writes only its first half, and returns
        // false so the client sees a connection dropped mid-body.
        std::string part = fault.body.substr(0, fault.body.size() / 2);
        res.set_content_provider(fault.body.size() + 64, "application/json",
                                 [part](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(part.data(), part.size());
                                   return false;  // drop the connection mid-body
                                 });
      } else {
        res.set_content(fault.body, "application/json");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    // The prefix /api/auth/login also covers /api/auth/login/challenge; logout is not exempt and
    // needs a valid session.
    if (req.path.rfind("/sim/", 0) == 0 || req.path.rfind("/api/auth/login", 0) == 0)
      return httplib::Server::HandlerResponse::Unhandled;
    if (!SessionValid(req.get_header_value("Cookie"))) {
      ReplyError(res, 401, "session expired or invalid");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Get("/api/auth/login/challenge", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("username").empty()) return ReplyError(res, 400, "username required");
    // A random 16-hex session id ties the challenge to the later login; the challenge and salt are
    // random unless SetChallenge fixed them.
    std::string session = norvane::RandomHex(16), challenge = norvane::RandomHex(16), salt = norvane::RandomHex(8);
    std::lock_guard lock(mu_);
    if (fixed_challenge_) std::tie(challenge, salt) = std::pair(fixed_challenge_->challenge, fixed_challenge_->salt);
    challenges_[session] = {challenge, salt};
    Reply(res, 200, json{{"session_id", session}, {"challenge", challenge}, {"salt", salt}});
  });

  s.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("type") != "web") return ReplyError(res, 400, "type=web required");
    auto body = JsonBody(req, res,
                         {{"password", Kind::kString}, {"session_id", Kind::kString}, {"username", Kind::kString}});
    if (!body) return;
    std::string session = body->value("session_id", ""), user = body->value("username", ""),
                password = body->value("password", "");
    std::lock_guard lock(mu_);
    auto it = challenges_.find(session);
    if (it == challenges_.end()) return ReplyError(res, 401, "unknown session");
    Challenge ch = it->second;
    // The challenge is used up even when the password is wrong, so every attempt needs a fresh
    // challenge.
    challenges_.erase(it);
    // The password field must be the SHA-256 hex of the configured password, then the salt, then
    // the challenge, concatenated.
    std::string expected = norvane::Sha256Hex(options_.password + ch.salt + ch.challenge);
    if (user != options_.username || password != expected) return ReplyError(res, 401, "invalid username or password");
    std::string token = norvane::RandomHex(16);
    // The session token is a new random value, not the challenge's session id, and it expires
    // session_ttl_ after login.
    sessions_[token] = Clock::now() + session_ttl_;
    Reply(res, 200, json{{"status", 0}, {"session_id", token}});
  });

  s.Get("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // An unknown or absent session id is a no-op, and the answer is still success.
    sessions_.erase(SessionFromCookie(req.get_header_value("Cookie")));
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Post("/api/persons/item", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res, kPersonFields);
    if (!body) return;
    if (auto why = CheckPersonValues(*body); !why.empty()) return ReplyError(res, 400, why);
    // JsonBody already guarantees id is a string; an empty one is refused here.
    if ((*body)["id"].get<std::string>().empty()) return ReplyError(res, 400, "invalid person");
    std::string id = (*body)["id"];
    std::lock_guard lock(mu_);
    // Creating an existing id answers 409; changes go through PUT.
    if (persons_.contains(id)) return ReplyError(res, 409, "person already exists");
    persons_[id] = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}, {"data", {{"id", id}}}});
  });

  s.Get("/api/persons/item/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = persons_.find(req.matches[1]);
    if (it == persons_.end()) return ReplyError(res, 404, "person not found");
    // Answers the list-item form, not the full stored record.
    json item = ListItem(it->second);
    Reply(res, 200, json{{"code", 0}, {"data", item}});
  });

  s.Put("/api/persons/item/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res, kPersonFields);
    if (!body) return;
    if (auto why = CheckPersonValues(*body); !why.empty()) return ReplyError(res, 400, why);
    std::string id = req.matches[1];
    // The body's id must equal the path segment, and the person must already exist.
    if ((*body)["id"] != id) return ReplyError(res, 400, "id differs from the path");
    std::lock_guard lock(mu_);
    if (!persons_.contains(id)) return ReplyError(res, 404, "person not found");
    (*body)["id"] = id;
    // The whole record replaces the stored one.
    persons_[id] = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Delete("/api/persons/item/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = persons_.find(req.matches[1]);
    if (it == persons_.end()) return ReplyError(res, 404, "person not found");
    // With SetIgnoreDeletes the answer is still success but the person stays.
    if (!ignore_deletes_) persons_.erase(it);
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Delete("/api/persons/item", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res, {{"person_list", Kind::kIdList}});
    if (!body) return;
    std::lock_guard lock(mu_);
    json failed = json::array();
    // Unknown ids are collected into failed_list, yet the answer is still 200 with code 0.
    for (auto& item : (*body)["person_list"]) {
      std::string id = item.is_object() ? item.value("id", "") : "";
      if (!persons_.contains(id)) {
        failed.push_back(id);
        continue;
      }
      if (!ignore_deletes_) persons_.erase(id);
    }
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}, {"data", {{"failed_list", failed}}}});
  });

  s.Post("/api/persons/query", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res, {{"limit", Kind::kInt}, {"offset", Kind::kInt}, {"sort", Kind::kString}});
    if (!body) return;
    // limit is clamped to 1..1000 and a negative offset becomes 0.
    int64_t limit = std::clamp<int64_t>(IntField(*body, "limit", 100), 1, 1000);
    int64_t offset = std::max<int64_t>(IntField(*body, "offset", 0), 0);
    bool desc = body->value("sort", "asc") == "desc";
    std::lock_guard lock(mu_);
    std::vector<const json*> all;
    for (auto& [id, p] : persons_) all.push_back(&p);
    // Persons are held in id order, so desc reverses that order.
    if (desc) std::reverse(all.begin(), all.end());
    json data = json::array();
    // With 5 persons, limit 2 and offset 4 give one item, and paging.total is 5.
    for (int64_t i = offset; i < static_cast<int64_t>(all.size()) && i < offset + limit; ++i)
      data.push_back(ListItem(*all[i]));
    Reply(res, 200,
          json{{"data", data},
               {"paging", {{"limit", limit}, {"offset", offset}, {"total", static_cast<int64_t>(all.size())}}}});
  });

  s.Put("/api/subscribe/push", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res,
                         {{"server_uri", Kind::kString},
                          {"verify_enable", Kind::kBool},
                          {"verify_fail_pass", Kind::kBool},
                          {"qrcode_trans", Kind::kBool}});
    if (!body) return;
    std::lock_guard lock(mu_);
    // The whole subscription replaces the previous one.
    push_ = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Get("/api/subscribe/push", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Reply(res, 200, json{{"code", 0}, {"data", push_}});
  });

  s.Get("/api/devices/status", [this](const httplib::Request&, httplib::Response& res) {
    // The MAC's last two bytes and the serial number come from the port: port 8080 (0x1F90) gives
    // "02:53:58:00:1f:90" and "SXSIM08080".
    Reply(res, 200,
          json{{"api_version", "2.0"},
               {"face_version", "5.3.1"},
               {"firmware_date", "2024-06-01"},
               {"firmware_version", "SX-1.8.2"},
               {"mac_str", fmt::format("02:53:58:00:{:02x}:{:02x}", (port() >> 8) & 0xff, port() & 0xff)},
               {"model_spec", "MEGEYE_W5K"},
               {"serial_no", fmt::format("SXSIM{:05d}", port())}});
  });

  s.Put("/api/devices/time", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res,
                         {{"date", Kind::kString},
                          {"time", Kind::kString},
                          {"local_time", Kind::kString},
                          {"ntp", Kind::kObject},
                          {"save_button_enable", Kind::kBool},
                          {"net_enable", Kind::kBool}});
    if (!body) return;
    // The ntp object goes through the same exact-field check, with its reason prefixed by "ntp: ".
    if (auto why = CheckFields((*body)["ntp"], {{"mode", Kind::kBool},
                                                {"time_zone", Kind::kString},
                                                {"server_port", Kind::kInt},
                                                {"sync_interval", Kind::kInt},
                                                {"server_address", Kind::kString}});
        !why.empty())
      return ReplyError(res, 400, "ntp: " + why);
    std::lock_guard lock(mu_);
    time_ = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Post("/api/devices/feature", [](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req, res, {{"picture", Kind::kString}});
    if (!body) return;
    // A Base64 decode failure yields no value and is answered as no face detected, with HTTP 200
    // and code 1.
    auto bytes = norvane::Base64Decode((*body)["picture"].get<std::string>());
    // A JPEG starts with FF D8; anything else cannot hold a face.
    if (!bytes || bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8)
      return Reply(res, 200, json{{"code", 1}, {"msg", "no face detected"}, {"qualified", false}});
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}, {"qualified", true}});
  });
}

// Registers the factory under "shenxing" during static initialisation.
DEVSIM_REGISTER("shenxing", NewSim<ShenXingSim>);

}  // namespace devsim
