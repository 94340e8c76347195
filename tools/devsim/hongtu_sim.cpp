/*
 * Serves a HongTu-shaped JSON API from in-memory state: an organisation tree, persons by uuid,
 * uploaded pictures by uri and a list of cameras. Every route is wrapped by signed_call, which
 * logs the request, answers a path override if one is set, checks the signature headers and parses
 * the body into a JSON object before the route's handler runs. The stores and next_id_ are shared
 * between handler threads and the test-facing getters under mu_. next_id_ numbers both generated
 * person uuids and picture uris.
 */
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

// The envelope always holds "code" and "msg"; "data" is added only for a non-null value, so
// Answer(0, "success") carries no data key.
json Answer(int64_t code, const std::string& msg, json data = nullptr) {
  json out{{"code", code}, {"msg", msg}};
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}

void Reply(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

// Every person route refuses a longer uuid with kBadUuid: per item in the batch calls, and as the
// whole answer in update and query.
constexpr size_t kMaxUuid = 32;  // the server's uuid column
constexpr int64_t kBadUuid = 1001;

json ItemFailure(const std::string& uuid, const std::string& name, int64_t code, const std::string& msg) {
  return {{"uuid", uuid}, {"name", name}, {"code", code}, {"msg", msg}};
}

}  // namespace

// The tree is seeded and the routes registered before Start, so the first call already finds both.
HongTuSim::HongTuSim(SimOptions options) : SimServerOf(std::move(options), "hongtu") {
  org_tree_ = json::array({
      {{"orgUuid", "org-root"}, {"orgName", "Company"}, {"parentUuid", "-1"}, {"childNum", 1}, {"childTotal", 1}},
      {{"orgUuid", "org-staff"}, {"orgName", "Staff"}, {"parentUuid", "org-root"}, {"childNum", 0}, {"childTotal", 0}},
  });
  Routes();
  Start();
}

HongTuSim::~HongTuSim() { Stop(); }

void HongTuSim::SetOrgTree(json nodes) { SetLocked(org_tree_, std::move(nodes)); }
std::map<std::string, json> HongTuSim::Persons() const { return Locked(persons_); }
std::map<std::string, std::string> HongTuSim::Images() const { return Locked(uploaded_); }
std::vector<json> HongTuSim::Channels() const { return Locked(channels_); }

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
      // The body digest is empty for multipart or empty bodies, otherwise the MD5 hex of the raw
      // body. For example, a POST /v1/api/org/tree with body {} and no query signs
      // "/v1/api/org/tree-POST--" + md5("{}") + "-secret-timestamp-nonce-appKey".
      std::string digest = multipart || req.body.empty() ? "" : norvane::Md5Hex(req.body);
      std::string query;
      // The query is the raw text after '?', not decoded.
      if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
      std::string expected = norvane::Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}-{}-{}", req.path, req.method, query, digest,
                                                         options_.password, log.timestamp, log.nonce, log.app_key));
      // A valid call needs Cappkey equal to the user name, a matching Csign and a Cnonce of
      // exactly 6 characters. The timestamp is only hashed, never compared with a clock.
      log.signature_ok = log.app_key == options_.username && log.sign == expected && log.nonce.size() == 6;
      {
        // The log entry is pushed before the override and signature checks, so refused and
        // overridden calls are recorded too.
        std::lock_guard lock(mu_);
        requests_.push_back(log);
        // Overrides are keyed by path alone and answered before the signature check, so they
        // answer unsigned calls as well.
        if (auto it = overrides_.find(req.path); it != overrides_.end()) {
          res.status = it->second.first;
          res.set_content(it->second.second, "application/json");
          return;
        }
      }
      // The HTTP status stays at its default; only the code field reports kBadSignature.
      if (!log.signature_ok) return Reply(res, Answer(kBadSignature, "signature verification failed"));
      // Parsing without exceptions turns invalid or empty JSON into a non-object. Every
      // non-multipart call therefore needs a JSON object body, even routes that ignore it.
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
           // Example: with next_id_ at 1, an upload named face.jpg is stored under
           // /upload/face/1_face.jpg, and the counter moves on for later uploads and generated
           // uuids.
           std::string uri = fmt::format("/upload/face/{}_{}", next_id_++, req.get_file_value("file").filename);
           uploaded_[uri] = req.get_file_value("file").content;
           return Answer(0, "success", json{{"uri", uri}});
         }));

  s.Post("/v1/api/person/batchAdd", signed_call([this](const json& body, const httplib::Request&) {
           if (!body.contains("personList") || !body["personList"].is_array())
             return Answer(400, "personList is required");
           std::lock_guard lock(mu_);
           json successes = json::array(), failures = json::array();
           // Each person is taken by value, so the uuid added below does not alter the request
           // body.
           for (json person : body["personList"]) {
             std::string name = person.value("name", "");
             if (!person.contains("uuid")) person["uuid"] = fmt::format("ht-{}", next_id_++);
             std::string uuid = person["uuid"];
             if (uuid.size() > kMaxUuid) {
               failures.push_back(ItemFailure(uuid, name, kBadUuid, "uuid length must not exceed 32"));
               continue;
             }
             // A uuid already stored, whether from an earlier call or earlier in the same list,
             // fails with 1101 and the first entry is kept.
             if (persons_.count(uuid)) {
               failures.push_back({{"uuid", uuid}, {"name", name}, {"code", 1101}, {"msg", "person already exists"}});
               continue;
             }
             // The person is stored with every field the caller sent, and query reads fields back
             // from it.
             persons_[uuid] = person;
             successes.push_back({{"uuid", uuid}, {"name", name}});
           }
           // The code is 0 even when every item failed, and callers must inspect failures.
           return Answer(0, "success", json{{"successes", successes}, {"failures", failures}});
         }));

  s.Post("/v1/api/person/update", signed_call([this](const json& body, const httplib::Request&) {
           std::string uuid = body.value("uuid", "");
           // A missing uuid reads as empty and falls through to "person not exist".
           if (uuid.size() > kMaxUuid) return Answer(kBadUuid, "uuid length must not exceed 32");
           std::lock_guard lock(mu_);
           auto it = persons_.find(uuid);
           if (it == persons_.end()) return Answer(1102, "person not exist");
           // This is a shallow merge: each top-level key of the body replaces the stored one, and
           // other stored keys stay.
           for (const auto& [k, v] : body.items()) it->second[k] = v;
           return Answer(0, "success");
         }));

  s.Post("/v1/api/person/query", signed_call([this](const json& body, const httplib::Request&) {
           if (body.value("uuid", "").size() > kMaxUuid) return Answer(kBadUuid, "uuid length must not exceed 32");
           std::lock_guard lock(mu_);
           auto it = persons_.find(body.value("uuid", ""));
           if (it == persons_.end()) return Answer(1102, "person not exist");
           const json& p = it->second;
           // phone, email and "postion" (spelled as answered) are always empty, and type defaults
           // to 1 when the stored person has none.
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

  // Answers per item, like batchAdd: a 200 with code 0 can carry failures.
  s.Post("/v1/api/person/batchDelete", signed_call([this](const json& body, const httplib::Request&) {
           if (!body.contains("uuidList") || !body["uuidList"].is_array()) return Answer(400, "uuidList is required");
           std::lock_guard lock(mu_);
           json successes = json::array(), failures = json::array();
           for (const auto& id : body["uuidList"]) {
             // A non-string id is matched by its JSON text, so 42 looks up the uuid "42".
             std::string uuid = id.is_string() ? id.get<std::string>() : id.dump();
             if (uuid.size() > kMaxUuid) {
               failures.push_back(ItemFailure(uuid, "", kBadUuid, "uuid length must not exceed 32"));
             } else if (!persons_.erase(uuid)) {
               failures.push_back(ItemFailure(uuid, "", 1102, "person not exist"));
             } else {
               successes.push_back({{"uuid", uuid}});
             }
           }
           return Answer(0, "success", json{{"successes", successes}, {"failures", failures}});
         }));

  s.Post("/v1/api/system/version", signed_call([](const json&, const httplib::Request&) {
           return Answer(0, "success", json{{"version", "2.3.0"}, {"buildTime", "2024-01-01"}});
         }));

  // Items as the server documents them: uuid, integer status (3 online, 4 offline).
  s.Post("/v1/api/device/list", signed_call([this](const json&, const httplib::Request&) {
           std::lock_guard lock(mu_);
           // The whole list is answered at once, with total equal to its length; no paging is
           // applied.
           return Answer(0, "success", json{{"total", channels_.size()}, {"list", channels_}});
         }));

  s.Post("/v1/api/device/add", signed_call([this](const json& body, const httplib::Request&) {
           // All seven keys must be strings, and the first missing or mistyped one is named in the
           // message.
           for (const char* key : {"name", "location", "deviceType", "deviceModel", "ipAddress", "userName",
                                   "userPassword"})
             if (!body.contains(key) || !body[key].is_string()) return Answer(400, std::string(key) + " is required");
           std::string ip = body["ipAddress"];
           std::string name = body["name"];
           std::lock_guard lock(mu_);
           // A second camera with the same ipAddress is refused per item under code 0, and nothing
           // is added.
           if (std::any_of(channels_.begin(), channels_.end(), [&](const json& c) { return c["ipAddress"] == ip; }))
             return Answer(0, "success",
                           json{{"successes", json::array()},
                                {"failures", json::array({ItemFailure("", name, 1302, "device ip already exists")})}});
           std::string uuid = norvane::RandomHex(16);
           // New cameras start with status 3 and a fixed createTime; userPassword is checked above
           // but not stored.
           channels_.push_back({{"uuid", uuid},
                                {"name", name},
                                {"location", body["location"]},
                                {"deviceType", body["deviceType"]},
                                {"deviceModel", body["deviceModel"]},
                                {"ipAddress", ip},
                                {"userName", body["userName"]},
                                {"status", 3},
                                {"createTime", 1599648837833LL}});
           return Answer(0, "success",
                         json{{"successes", json::array({{{"uuid", uuid}, {"name", name}}})}, {"failures", json::array()}});
         }));

  s.Post("/v1/api/device/delete", signed_call([this](const json& body, const httplib::Request&) {
           std::string uuid = body.value("uuid", "");
           if (uuid.empty()) return Answer(400, "uuid is required");
           std::lock_guard lock(mu_);
           // Only the first camera with this uuid is removed.
           auto it = std::find_if(channels_.begin(), channels_.end(), [&](const json& c) { return c["uuid"] == uuid; });
           if (it == channels_.end()) return Answer(1301, "device not exist");
           channels_.erase(it);
           return Answer(0, "success");
         }));
}

// Every camera with this uuid gets the new status; an unknown uuid changes nothing.
void HongTuSim::SetCameraStatus(const std::string& uuid, int64_t status) {
  std::lock_guard lock(mu_);
  for (auto& c : channels_)
    if (c["uuid"] == uuid) c["status"] = status;
}

DEVSIM_REGISTER("hongtu", NewSim<HongTuSim>);

}  // namespace devsim
