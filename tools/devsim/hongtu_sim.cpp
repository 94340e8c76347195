#include "devsim/hongtu_sim.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

#include "core/crypto.h"

namespace devsim {

namespace {

using nlohmann::json;

json Answer(int64_t code, const std::string& msg, json data = nullptr) {
  json out{{"code", code}, {"msg", msg}};
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}

void Reply(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

}  // namespace

HongTuSim::HongTuSim(SimOptions options) : SimServerOf(std::move(options), "hongtu") {
  org_tree_ = json::array({
      {{"orgUuid", "org-root"}, {"orgName", "Company"}, {"parentUuid", "-1"}, {"childNum", 1}, {"childTotal", 1}},
      {{"orgUuid", "org-staff"}, {"orgName", "Staff"}, {"parentUuid", "org-root"}, {"childNum", 0}, {"childTotal", 0}},
  });
  Routes();
  Start();
}

HongTuSim::~HongTuSim() { Stop(); }

void HongTuSim::SetOrgTree(json nodes) {
  std::lock_guard lock(mu_);
  org_tree_ = std::move(nodes);
}
std::map<std::string, json> HongTuSim::Persons() const {
  std::lock_guard lock(mu_);
  return persons_;
}
std::map<std::string, std::string> HongTuSim::Images() const {
  std::lock_guard lock(mu_);
  return uploaded_;
}
std::vector<json> HongTuSim::Channels() const {
  std::lock_guard lock(mu_);
  return channels_;
}

void HongTuSim::Routes() {
  auto& s = *server_;

  // Checks the signature: md5 of path-METHOD-query-md5(body)-secret-timestamp-nonce-appKey
  // (the multipart upload signs an empty body digest).
  auto signed_call = [this](std::function<json(const json& body, const httplib::Request& req)> inner) {
    return [this, inner](const httplib::Request& req, httplib::Response& res) {
      HongTuRequestLog log{req.path,
                           req.body,
                           req.get_header_value("Content-Type"),
                           req.get_header_value("Ctimestamp"),
                           req.get_header_value("Cnonce"),
                           req.get_header_value("Cappkey"),
                           req.get_header_value("Csign")};
      bool multipart = req.is_multipart_form_data();
      std::string digest = multipart || req.body.empty() ? "" : norvane::Md5Hex(req.body);
      std::string query;
      if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
      std::string expected = norvane::Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}-{}-{}", req.path, req.method, query, digest,
                                                         options_.password, log.timestamp, log.nonce, log.app_key));
      log.signature_ok = log.app_key == options_.username && log.sign == expected && log.nonce.size() == 6;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(log);
        if (auto it = overrides_.find(req.path); it != overrides_.end()) {
          res.status = it->second.first;
          res.set_content(it->second.second, "application/json");
          return;
        }
      }
      if (!log.signature_ok) return Reply(res, Answer(kBadSignature, "signature verification failed"));
      json body = multipart ? json::object() : json::parse(req.body, nullptr, false);
      if (!body.is_object()) return Reply(res, Answer(400, "request body is not a JSON object"));
      Reply(res, inner(body, req));
    };
  };

  s.Post("/v1/api/org/tree", signed_call([this](const json&, const httplib::Request&) {
           std::lock_guard lock(mu_);
           return Answer(0, "success", org_tree_);
         }));

  s.Post("/v1/api/person/uploadImage", signed_call([this](const json&, const httplib::Request& req) {
           if (!req.has_file("file") || req.get_file_value("file").content.empty())
             return Answer(1201, "file is required");
           std::lock_guard lock(mu_);
           std::string uri = fmt::format("/upload/face/{}_{}", next_id_++, req.get_file_value("file").filename);
           uploaded_[uri] = req.get_file_value("file").content;
           return Answer(0, "success", json{{"uri", uri}});
         }));

  s.Post("/v1/api/person/batchAdd", signed_call([this](const json& body, const httplib::Request&) {
           if (!body.contains("personList") || !body["personList"].is_array())
             return Answer(400, "personList is required");
           std::lock_guard lock(mu_);
           json successes = json::array(), failures = json::array();
           for (json person : body["personList"]) {
             std::string name = person.value("name", "");
             if (!person.contains("uuid")) person["uuid"] = fmt::format("ht-{}", next_id_++);
             std::string uuid = person["uuid"];
             if (persons_.count(uuid)) {
               failures.push_back({{"uuid", uuid}, {"name", name}, {"code", 1101}, {"msg", "person already exists"}});
               continue;
             }
             persons_[uuid] = person;
             successes.push_back({{"uuid", uuid}, {"name", name}});
           }
           return Answer(0, "success", json{{"successes", successes}, {"failures", failures}});
         }));

  s.Post("/v1/api/person/update", signed_call([this](const json& body, const httplib::Request&) {
           std::string uuid = body.value("uuid", "");
           std::lock_guard lock(mu_);
           auto it = persons_.find(uuid);
           if (it == persons_.end()) return Answer(1102, "person not exist");
           for (const auto& [k, v] : body.items()) it->second[k] = v;
           return Answer(0, "success");
         }));

  s.Post("/v1/api/person/query", signed_call([this](const json& body, const httplib::Request&) {
           std::lock_guard lock(mu_);
           auto it = persons_.find(body.value("uuid", ""));
           if (it == persons_.end()) return Answer(1102, "person not exist");
           const json& p = it->second;
           return Answer(0, "success",
                         json{{"uuid", p.value("uuid", "")},
                              {"name", p.value("name", "")},
                              {"code", p.value("code", "")},
                              {"cardNum", p.value("cardNum", "")},
                              {"imageUri", p.value("imageUri", "")},
                              {"phone", ""},
                              {"email", ""},
                              {"postion", ""},
                              {"type", p.value("type", 1)},
                              {"groupList", json::array()}});
         }));

  s.Post("/v1/api/person/batchDelete", signed_call([this](const json& body, const httplib::Request&) {
           if (!body.contains("uuidList") || !body["uuidList"].is_array()) return Answer(400, "uuidList is required");
           std::lock_guard lock(mu_);
           for (const auto& id : body["uuidList"])
             if (id.is_string()) persons_.erase(id.get<std::string>());
           return Answer(0, "success");
         }));

  s.Post("/v1/api/system/version", signed_call([](const json&, const httplib::Request&) {
           return Answer(0, "success", json{{"version", "2.3.0"}, {"buildTime", "2024-01-01"}});
         }));

  s.Post("/v1/api/device/list", signed_call([this](const json&, const httplib::Request&) {
           std::lock_guard lock(mu_);
           return Answer(0, "success", json{{"total", channels_.size()}, {"list", channels_}});
         }));

  s.Post("/v1/api/device/add", signed_call([this](const json& body, const httplib::Request&) {
           std::lock_guard lock(mu_);
           std::string id = fmt::format("ch-{}", next_id_++);
           channels_.push_back({{"id", id},
                                {"name", body.value("name", "")},
                                {"model", "IPC"},
                                {"ipAddress", ""},
                                {"channelNo", body.value("channelNo", 0)},
                                {"rtspUrl", body.value("rtspUrl", "")},
                                {"username", body.value("username", "")}});
           return Answer(0, "success", json{{"channelId", id}});
         }));

  s.Post("/v1/api/device/delete", signed_call([this](const json& body, const httplib::Request&) {
           std::string id = body.value("channelId", "");
           std::lock_guard lock(mu_);
           auto it = std::find_if(channels_.begin(), channels_.end(), [&](const json& c) { return c["id"] == id; });
           if (it == channels_.end()) return Answer(1301, "channel not exist");
           channels_.erase(it);
           return Answer(0, "success");
         }));
}

DEVSIM_REGISTER("hongtu", [](const SimOptions& o) -> std::unique_ptr<RunningSim> {
  return std::make_unique<HongTuSim>(o);
});

}  // namespace devsim
