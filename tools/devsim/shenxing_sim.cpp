#include "devsim/shenxing_sim.h"

#include <httplib.h>

#include <algorithm>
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

void ReplyError(httplib::Response& res, int status, const std::string& msg) {
  Reply(res, status, json{{"code", status}, {"msg", msg}});
}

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

std::optional<json> ParseBody(const httplib::Request& req) {
  try {
    return json::parse(req.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The item form of a stored person, as the query answers it.
json ListItem(const json& p) {
  json item = json::object();
  item["id"] = p.value("id", "");
  item["person_name"] = p.value("person_name", "");
  item["person_code"] = p.value("person_code", "");
  item["recognition_type"] = p.value("recognition_type", "staff");
  item["card_number"] = p.value("card_number", "");
  item["group_list"] = p.contains("group_list") && p["group_list"].is_array() ? p["group_list"] : json::array();
  item["check_feature_status"] = p.contains("face_list") ? 1 : 0;
  return item;
}

int64_t IntField(const json& j, const char* key, int64_t def) {
  if (j.contains(key) && j[key].is_number_integer()) return j[key].get<int64_t>();
  return def;
}

}  // namespace

ShenXingSim::ShenXingSim(SimOptions options) : SimServerOf(std::move(options), "shenxing") {
  Routes();
  Start();
}

ShenXingSim::~ShenXingSim() { Stop(); }

void ShenXingSim::SetSessionTtl(std::chrono::milliseconds ttl) {
  std::lock_guard lock(mu_);
  session_ttl_ = ttl;
}

void ShenXingSim::ExpireSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

void ShenXingSim::SetIgnoreDeletes(bool ignore) {
  std::lock_guard lock(mu_);
  ignore_deletes_ = ignore;
}

void ShenXingSim::SetFault(const std::string& method, const std::string& path, ShenXingFault fault) {
  std::lock_guard lock(mu_);
  faults_[method + " " + path] = std::move(fault);
}

void ShenXingSim::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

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

std::map<std::string, json> ShenXingSim::Persons() const {
  std::lock_guard lock(mu_);
  return persons_;
}

size_t ShenXingSim::PersonCount() const {
  std::lock_guard lock(mu_);
  return persons_.size();
}

json ShenXingSim::PushRegistration() const {
  std::lock_guard lock(mu_);
  return push_;
}

json ShenXingSim::TimeSetting() const {
  std::lock_guard lock(mu_);
  return time_;
}

// Caller holds mu_.
bool ShenXingSim::SessionValid(const std::string& cookie_header) {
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
    std::string target = req.target.empty() ? req.path : req.target;
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, target, req.get_header_value("Cookie"), req.get_header_value("Content-Type"),
                         req.body});
  });

  // Canned faults and the session check, before any route.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    if (auto f = faults_.find(req.method + " " + req.path); f != faults_.end() && f->second.pass-- <= 0) {
      ShenXingFault fault = f->second;
      res.status = fault.status;
      if (fault.truncate) {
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
    std::string session = norvane::RandomHex(16), challenge = norvane::RandomHex(16), salt = norvane::RandomHex(8);
    std::lock_guard lock(mu_);
    challenges_[session] = {challenge, salt};
    Reply(res, 200, json{{"session_id", session}, {"challenge", challenge}, {"salt", salt}});
  });

  s.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object()) return ReplyError(res, 400, "invalid json");
    std::string session = body->value("session_id", ""), user = body->value("username", ""),
                password = body->value("password", "");
    std::lock_guard lock(mu_);
    auto it = challenges_.find(session);
    if (it == challenges_.end()) return ReplyError(res, 401, "unknown session");
    Challenge ch = it->second;
    challenges_.erase(it);
    std::string expected = norvane::Sha256Hex(options_.password + ch.salt + ch.challenge);
    if (user != options_.username || password != expected) return ReplyError(res, 401, "invalid username or password");
    std::string token = norvane::RandomHex(16);
    sessions_[token] = Clock::now() + session_ttl_;
    Reply(res, 200, json{{"status", 0}, {"session_id", token}});
  });

  s.Get("/api/auth/logout", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    sessions_.erase(SessionFromCookie(req.get_header_value("Cookie")));
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Post("/api/persons/item", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object() || !(*body)["id"].is_string() || (*body)["id"].get<std::string>().empty())
      return ReplyError(res, 400, "invalid person");
    std::string id = (*body)["id"];
    std::lock_guard lock(mu_);
    if (persons_.contains(id)) return ReplyError(res, 409, "person already exists");
    persons_[id] = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}, {"data", {{"id", id}}}});
  });

  s.Get("/api/persons/item/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = persons_.find(req.matches[1]);
    if (it == persons_.end()) return ReplyError(res, 404, "person not found");
    json item = ListItem(it->second);
    Reply(res, 200, json{{"code", 0}, {"data", item}});
  });

  s.Put("/api/persons/item/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object()) return ReplyError(res, 400, "invalid person");
    std::string id = req.matches[1];
    std::lock_guard lock(mu_);
    if (!persons_.contains(id)) return ReplyError(res, 404, "person not found");
    (*body)["id"] = id;
    persons_[id] = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Delete("/api/persons/item/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = persons_.find(req.matches[1]);
    if (it == persons_.end()) return ReplyError(res, 404, "person not found");
    if (!ignore_deletes_) persons_.erase(it);
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Delete("/api/persons/item", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object() || !(*body)["person_list"].is_array())
      return ReplyError(res, 400, "person_list required");
    std::lock_guard lock(mu_);
    json failed = json::array();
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
    auto body = ParseBody(req);
    if (!body || !body->is_object()) return ReplyError(res, 400, "invalid query");
    int64_t limit = std::clamp<int64_t>(IntField(*body, "limit", 100), 1, 1000);
    int64_t offset = std::max<int64_t>(IntField(*body, "offset", 0), 0);
    bool desc = body->value("sort", "asc") == "desc";
    std::lock_guard lock(mu_);
    std::vector<const json*> all;
    for (auto& [id, p] : persons_) all.push_back(&p);
    if (desc) std::reverse(all.begin(), all.end());
    json data = json::array();
    for (int64_t i = offset; i < static_cast<int64_t>(all.size()) && i < offset + limit; ++i)
      data.push_back(ListItem(*all[i]));
    Reply(res, 200,
          json{{"data", data},
               {"paging", {{"limit", limit}, {"offset", offset}, {"total", static_cast<int64_t>(all.size())}}}});
  });

  s.Put("/api/subscribe/push", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object() || !(*body)["server_uri"].is_string()) return ReplyError(res, 400, "server_uri required");
    std::lock_guard lock(mu_);
    push_ = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Get("/api/subscribe/push", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Reply(res, 200, json{{"code", 0}, {"data", push_}});
  });

  s.Get("/api/devices/status", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200,
          json{{"api_version", "2.0"},
               {"face_version", "5.3.1"},
               {"firmware_date", "2024-06-01"},
               {"firmware_version", "SX-1.8.2"},
               {"mac_str", fmt::format("02:53:58:00:{:02x}:{:02x}", (port_ >> 8) & 0xff, port_ & 0xff)},
               {"model_spec", "MEGEYE_W5K"},
               {"serial_no", fmt::format("SXSIM{:05d}", port_)}});
  });

  s.Put("/api/devices/time", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object() || !(*body)["date"].is_string() || !(*body)["ntp"].is_object())
      return ReplyError(res, 400, "invalid time setting");
    std::lock_guard lock(mu_);
    time_ = *body;
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}});
  });

  s.Post("/api/devices/feature", [](const httplib::Request& req, httplib::Response& res) {
    auto body = ParseBody(req);
    if (!body || !body->is_object() || !(*body)["picture"].is_string()) return ReplyError(res, 400, "picture required");
    auto bytes = norvane::Base64Decode((*body)["picture"].get<std::string>());
    // A JPEG starts with FF D8; anything else cannot hold a face.
    if (!bytes || bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
        static_cast<unsigned char>((*bytes)[1]) != 0xD8)
      return Reply(res, 200, json{{"code", 1}, {"msg", "no face detected"}, {"qualified", false}});
    Reply(res, 200, json{{"code", 0}, {"msg", "success"}, {"qualified", true}});
  });
}

DEVSIM_REGISTER("shenxing", [](const SimOptions& options) -> std::unique_ptr<RunningSim> {
  try {
    return std::make_unique<ShenXingSim>(options);
  } catch (const std::exception&) {
    return nullptr;
  }
});

}  // namespace devsim
