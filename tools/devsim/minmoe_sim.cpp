#include "devsim/minmoe_sim.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "core/crypto.h"

namespace devsim {

namespace {

using nlohmann::json;

// Parameters of a Digest Authorization header, quoted values may hold commas.
std::map<std::string, std::string> ParseDigestParams(const std::string& header) {
  std::map<std::string, std::string> out;
  if (header.rfind("Digest ", 0) != 0) return out;
  size_t i = 7;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = header.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      size_t end = header.find('"', i + 1);
      if (end == std::string::npos) break;
      value = header.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? header.size() : end;
    }
    out[name] = value;
  }
  return out;
}

json Status(int code, const std::string& text, const std::string& sub) {
  return json{{"statusCode", code}, {"statusString", text}, {"subStatusCode", sub}};
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::vector<std::string> EmployeeNos(const json& cond) {
  std::vector<std::string> out;
  if (!cond.is_object() || !cond.contains("EmployeeNoList") || !cond["EmployeeNoList"].is_array()) return out;
  for (const auto& e : cond["EmployeeNoList"])
    if (e.is_object() && e.contains("employeeNo") && e["employeeNo"].is_string()) out.push_back(e["employeeNo"]);
  return out;
}

}  // namespace

MinMoeSim::MinMoeSim(SimOptions options) : SimServerOf(std::move(options), "minmoe") {
  opaque_ = norvane::RandomHex(8);
  Routes();
  Start();
}

MinMoeSim::~MinMoeSim() { Stop(); }

void MinMoeSim::SetQop(bool offer) {
  std::lock_guard lock(mu_);
  qop_ = offer;
}
void MinMoeSim::SetChallengeOverride(std::string header) {
  std::lock_guard lock(mu_);
  challenge_override_ = std::move(header);
}
std::map<std::string, json> MinMoeSim::Users() const {
  std::lock_guard lock(mu_);
  return users_;
}
std::map<std::string, std::string> MinMoeSim::Faces() const {
  std::lock_guard lock(mu_);
  return faces_;
}
json MinMoeSim::HttpHost() const {
  std::lock_guard lock(mu_);
  return http_host_;
}

// Called with mu_ held.
std::string MinMoeSim::Challenge() {
  if (!challenge_override_.empty()) return challenge_override_;
  std::string nonce = norvane::RandomHex(16);
  if (nonces_.size() > 10000) nonces_.clear();  // long benchmark runs
  nonces_[nonce] = true;
  std::string header = fmt::format(R"(Digest realm="{}", nonce="{}", algorithm="MD5", opaque="{}")", realm_, nonce,
                                   opaque_);
  if (qop_) header = fmt::format(R"(Digest qop="auth", realm="{}", nonce="{}", algorithm="MD5", opaque="{}")", realm_,
                                 nonce, opaque_);
  return header;
}

// Called with mu_ held.
bool MinMoeSim::Authorized(const std::string& method, const std::string& target, const std::string& header) {
  auto p = ParseDigestParams(header);
  if (p.empty() || p["username"] != options_.username || p["realm"] != realm_ || !nonces_.count(p["nonce"]) ||
      p["uri"] != target)
    return false;
  std::string ha1 = norvane::Md5Hex(options_.username + ":" + realm_ + ":" + options_.password);
  std::string ha2 = norvane::Md5Hex(method + ":" + target);
  std::string expected;
  if (qop_) {
    if (p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty()) return false;
    expected = norvane::Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  } else {
    expected = norvane::Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
  }
  return p["response"] == expected;
}

void MinMoeSim::Routes() {
  auto& s = *server_;
  // Every ISAPI route answers only an authorised request; others get a fresh challenge.
  auto guarded = [this](httplib::Server::Handler inner) {
    return [this, inner](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        std::string auth = req.get_header_value("Authorization");
        bool ok = Authorized(req.method, req.target, auth);
        requests_.push_back({req.method, req.target, auth, ok, req.body});
        if (!ok) {
          res.status = 401;
          res.set_header("WWW-Authenticate", Challenge());
          res.set_content(Status(4, "Invalid Operation", "notAuthorized").dump(), "application/json");
          return;
        }
      }
      inner(req, res);
    };
  };

  s.Get("/ISAPI/System/deviceInfo", guarded([this](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200,
          json{{"DeviceInfo",
                {{"deviceName", "MinMoe Simulator"},
                 {"model", realm_},
                 {"serialNumber", fmt::format("SIM{}", port_)},
                 {"firmwareVersion", "V3.2.30"}}}});
  }));

  s.Post("/ISAPI/AccessControl/UserInfo/Search", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("UserInfoSearchCond"))
      return Reply(res, 400, Status(6, "Invalid Content", "badJsonContent"));
    const json& cond = body["UserInfoSearchCond"];
    std::lock_guard lock(mu_);
    json found = json::array();
    for (const auto& no : EmployeeNos(cond))
      if (auto it = users_.find(no); it != users_.end()) found.push_back(it->second);
    json search{{"searchID", cond.value("searchID", "")},
                {"responseStatusStrg", found.empty() ? "NO MATCH" : "OK"},
                {"numOfMatches", found.size()},
                {"totalMatches", found.size()}};
    if (!found.empty()) search["UserInfo"] = found;
    Reply(res, 200, json{{"UserInfoSearch", search}});
  }));

  auto write_user = [this](bool create) {
    return [this, create](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("UserInfo") || !body["UserInfo"].is_object() ||
          !body["UserInfo"].value("employeeNo", std::string()).size())
        return Reply(res, 400, Status(6, "Invalid Content", "badJsonContent"));
      std::string no = body["UserInfo"]["employeeNo"];
      std::lock_guard lock(mu_);
      bool exists = users_.count(no) > 0;
      if (create && exists) return Reply(res, 400, Status(6, "Invalid Content", "employeeNoAlreadyExist"));
      if (!create && !exists) return Reply(res, 400, Status(6, "Invalid Content", "employeeNoNotExist"));
      users_[no] = body["UserInfo"];
      Reply(res, 200, Status(1, "OK", "ok"));
    };
  };
  s.Post("/ISAPI/AccessControl/UserInfo/Record", guarded(write_user(true)));
  s.Put("/ISAPI/AccessControl/UserInfo/Modify", guarded(write_user(false)));

  s.Put("/ISAPI/AccessControl/UserInfo/Delete", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("UserInfoDetail"))
      return Reply(res, 400, Status(6, "Invalid Content", "badJsonContent"));
    std::lock_guard lock(mu_);
    for (const auto& no : EmployeeNos(body["UserInfoDetail"])) {
      users_.erase(no);
      faces_.erase(no);
    }
    Reply(res, 200, Status(1, "OK", "ok"));
  }));

  s.Post("/ISAPI/Intelligent/FDLib/FaceDataRecord", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("FaceDataRecord") || !body["FaceDataRecord"].is_object())
      return Reply(res, 400, Status(6, "Invalid Content", "badJsonContent"));
    const json& rec = body["FaceDataRecord"];
    std::string fpid = rec.value("FPID", "");
    std::lock_guard lock(mu_);
    if (!users_.count(fpid)) return Reply(res, 400, Status(6, "Invalid Content", "employeeNoNotExist"));
    faces_[fpid] = rec.value("faceData", "");
    Reply(res, 200, Status(1, "OK", "ok"));
  }));

  s.Put("/ISAPI/Event/notification/httpHosts/1", guarded([this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("HttpHost"))
      return Reply(res, 400, Status(6, "Invalid Content", "badJsonContent"));
    std::lock_guard lock(mu_);
    http_host_ = body["HttpHost"];
    Reply(res, 200, Status(1, "OK", "ok"));
  }));
}

DEVSIM_REGISTER("minmoe", [](const SimOptions& o) -> std::unique_ptr<RunningSim> {
  return std::make_unique<MinMoeSim>(o);
});

}  // namespace devsim
