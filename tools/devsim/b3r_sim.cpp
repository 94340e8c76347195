/*
 * Serves a simulated face server's HTTP API through httplib. A pre-routing handler records each
 * API request, answers injected failures and checks Basic or Digest credentials. Only requests it
 * leaves unhandled reach the handlers registered in Routes. Faces, videos, failure rules and the
 * two stored report settings are members guarded by mu_, which both the handlers and the public
 * test methods lock. AddFace and POST /faces draw ids from one counter, so tokens are never reused
 * within an instance. Report reads the registered address under the lock but sends the HTTP post
 * after releasing it.
 */
#include "devsim/b3r_sim.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "core/crypto.h"

namespace devsim {

namespace {

using nlohmann::json;
// Every vendor API route is registered under this prefix; paths under /sim/ stay outside it and
// skip authentication.
constexpr const char* kPrefix = "/v1/MEGBOX";

json FaceJson(const B3RFace& f) {
  json groups = json::array();
  // Each group name becomes an object {"groupName": name} in the face's faceGroupList.
  for (const auto& g : f.groups) groups.push_back({{"groupName", g}});
  return {{"imageId", f.imageId}, {"faceToken", f.faceToken}, {"description", f.description},
          {"faceGroupList", groups}};
}

// Rotation, liveness threshold and surveillance flag are fixed values; the other fields come from
// the stored video.
json VideoJson(const B3RVideo& v) {
  return {{"videoNo", v.videoNo},     {"videoName", v.videoName},   {"url", v.url},
          {"subUrl", v.subUrl},       {"username", v.username},     {"password", v.password},
          {"rotation", 0},            {"livenessThreshold", 70},    {"surveillanceEnabled", true},
          {"videoConStatus", v.videoConStatus}};
}

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json;charset=UTF-8");
}

// The timestamp and time_cost are constants, so answers are repeatable. The "data" key is left out
// entirely when no data is given.
json Ok(json data = nullptr) {
  json body = {{"code", 0}, {"message", "success"}, {"timestamp", 1700000000000LL}, {"time_cost", 1}};
  if (!data.is_null()) body["data"] = std::move(data);
  return body;
}

// Error records carry only code and message, without timestamp or data.
json Err(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

// The user of a valid "Basic" header, or nullopt when the header is missing or malformed.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // The scheme must be exactly "Basic " at the start, case and trailing space included.
  if (h.rfind("Basic ", 0) != 0) return std::nullopt;
  // Undecodable Base64 counts as a malformed header and yields nullopt.
  auto decoded = norvane::Base64Decode(h.substr(6));
  if (!decoded) return std::nullopt;
  // The split is at the first colon, so a password may itself contain colons: "u:a:b" gives user
  // "u" and password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// A missing or non-numeric parameter gives the default. stoll reads a leading number, so "12abc"
// gives 12.
int64_t IntParam(const httplib::Request& req, const char* name, int64_t def) {
  if (!req.has_param(name)) return def;
  try {
    return std::stoll(req.get_param_value(name));
  } catch (...) {
    return def;
  }
}

}  // namespace

B3RSim::B3RSim(SimOptions options) : SimServerOf(std::move(options), "b3r") {
  // This reads options_ and not the parameter, because the parameter was moved into the base class
  // in the initializer list. Routes must be installed before Start so the server never answers
  // with an empty route table.
  digest_ = std::make_unique<DigestGuard>("MegBox", options_.username, options_.password, norvane::RandomHex(8));
  Routes();
  Start();
}

B3RSim::~B3RSim() { Stop(); }

void B3RSim::SetDigest(bool on) { SetLocked(digest_on_, on); }

std::string B3RSim::AddFace(const std::string& description) {
  std::lock_guard lock(mu_);
  // The counter is shared with POST /faces: n = 7 gives imageId "img-000007" and token
  // "ft-000007".
  int64_t n = next_id_++;
  B3RFace f{fmt::format("img-{:06d}", n), fmt::format("ft-{:06d}", n), description, {}};
  faces_.push_back(f);
  return f.faceToken;
}

void B3RSim::AddVideo(B3RVideo video) {
  std::lock_guard lock(mu_);
  videos_.push_back(std::move(video));
}

void B3RSim::FailPath(const std::string& method, const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  // The key is method and path without query, as the pre-routing handler builds it. A second call
  // for the same pair replaces the first.
  failures_[method + " " + path] = {status, std::move(body)};
}

std::vector<B3RFace> B3RSim::Faces() const { return Locked(faces_); }
std::vector<B3RVideo> B3RSim::Videos() const { return Locked(videos_); }
nlohmann::json B3RSim::HttpReports() const { return Locked(http_reports_); }
nlohmann::json B3RSim::Reports() const { return Locked(reports_); }

int B3RSim::Report(const std::string& face_token, int64_t video_no) {
  std::string target;
  // The report is built before taking the lock. It gets a millisecond wall-clock timestamp, a
  // device id derived from the listening port, and a fixed capture image made of marker bytes
  // around 96 'c' characters, Base64-encoded.
  json report{{"eventType", 2},
              {"timestamp", std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()},
              {"deviceId", fmt::format("MEGBOX-SIM-{}", port())},
              {"videoNo", video_no},
              {"captureImage", norvane::Base64Encode(std::string("\xFF\xD8\xFF\xE0", 4) + std::string(96, 'c') +
                                                     std::string("\xFF\xD9", 2))}};
  {
    std::lock_guard lock(mu_);
    // The address is read only when the stored settings have an object under "main"; otherwise the
    // target stays empty and nothing is sent.
    if (http_reports_.is_object() && http_reports_.contains("main") && http_reports_["main"].is_object())
      target = http_reports_["main"].value("url", "");
    // Only a known token adds compareResult; an unknown one leaves the report without it.
    for (const auto& f : faces_)
      if (f.faceToken == face_token)
        report["compareResult"] = {{"faceToken", f.faceToken}, {"imageId", f.imageId}, {"similarity", 93.5}};
  }
  std::string rest = target.rfind("http://", 0) == 0 ? target.substr(7) : target;
  auto slash = rest.find('/');
  // An address with no path after the host is treated like no address, and 0 is returned.
  if (target.empty() || slash == std::string::npos) return 0;
  httplib::Client client("http://" + rest.substr(0, slash));
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  // The post happens outside mu_, so handlers can still serve while the receiver answers. A
  // connection failure or timeout gives a null result and 0.
  auto res = client.Post(rest.substr(slash), report.dump(), "application/json");
  return res ? res->status : 0;
}

void B3RSim::Routes() {
  auto& s = *server_;
  // Test control endpoint: the body must be a JSON object; videoNo defaults to 1, and the status
  // Report obtained is echoed.
  s.Post("/sim/report", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      return;
    }
    int status = Report(body.value("faceToken", ""), body.value("videoNo", int64_t{1}));
    res.set_content(json{{"status", status}}.dump(), "application/json");
  });

  // Logging, injected failures and authentication for every API route.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // /sim/ paths are neither logged, failed on purpose nor authenticated.
    if (req.path.rfind("/sim/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    // Basic credentials are parsed even in Digest mode, where the user is then replaced by the
    // Digest username.
    auto creds = BasicCredentials(req);
    std::string authorization = req.get_header_value("Authorization");
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    std::lock_guard lock(mu_);
    std::string user = creds ? creds->first : "";
    if (digest_on_) user = ParseDigestParams(authorization)["username"];
    // The request is recorded before failure injection and authentication, so rejected requests
    // also appear in the log.
    requests_.push_back({req.method, req.path, query, user});
    // Injected failures win over authentication: a matching rule answers even a request with no
    // credentials.
    if (auto it = failures_.find(req.method + " " + req.path); it != failures_.end()) {
      auto [status, body] = it->second;
      // An empty body produces an error record whose code equals the HTTP status; otherwise the
      // given body is sent verbatim.
      if (body.empty()) {
        Reply(res, status, Err(status, "injected failure"));
      } else {
        res.status = status;
        res.set_content(body, "application/json;charset=UTF-8");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (digest_on_) {
      // Digest is checked against the full target, query included, as a client signs it.
      if (digest_->Check(req.method, req.target, authorization)) return httplib::Server::HandlerResponse::Unhandled;
      res.set_header("WWW-Authenticate", digest_->Challenge());
      Reply(res, 401, Err(401, "unauthorized"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // User and password must both match the configured options exactly; any mismatch gets a Basic
    // challenge and 401.
    if (!creds || creds->first != options_.username || creds->second != options_.password) {
      res.set_header("WWW-Authenticate", "Basic realm=\"MegBox\"");
      Reply(res, 401, Err(401, "unauthorized"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  const std::string p = kPrefix;

  // The reported channel count follows the number of stored videos; the other device fields are
  // fixed.
  s.Get(p + "/devices", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    Reply(res, 200,
          Ok({{"hardwareVer", "B3R-HW-1.0"},
              {"firmwareVer", "MegBox 2.4.1"},
              {"deviceId", fmt::format("B3R-SIM-{}", port())},
              {"channelNum", videos_.size()},
              {"eth", {{"ethIpAddr", "127.0.0.1"}, {"ethMac", "02:00:00:00:b3:01"}, {"ethMask", "255.0.0.0"}}},
              {"diskStatus", "normal"}}));
  });
  s.Get(p + "/configs", [](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, Ok({{"language", "en"}}));
  });

  // Paging is zero-based by page: with 45 faces and pageSize 20, page 1 starts at index 20 and
  // returns 20 faces with nextPageToken 2, while page 2 starts at 40 and returns 5 with
  // nextPageToken -1.
  s.Get(p + "/faces", [this](const httplib::Request& req, httplib::Response& res) {
    int64_t page = IntParam(req, "pageOffset", 0);
    int64_t size = IntParam(req, "pageSize", 20);
    // Negative pages and sizes outside 1 to 1000 are rejected before the lock is taken.
    if (page < 0 || size <= 0 || size > 1000) {
      Reply(res, 400, Err(40000, "invalid paging"));
      return;
    }
    std::lock_guard lock(mu_);
    json list = json::array();
    // A page past the end gives an empty list and nextPageToken -1.
    size_t begin = static_cast<size_t>(page * size);
    for (size_t i = begin; i < faces_.size() && i < begin + static_cast<size_t>(size); ++i) {
      list.push_back(FaceJson(faces_[i]));
    }
    int64_t next = static_cast<int64_t>(begin + list.size()) < static_cast<int64_t>(faces_.size()) ? page + 1 : -1;
    Reply(res, 200, Ok({{"nextPageToken", next}, {"totalFaces", faces_.size()}, {"face", list}}));
  });

  // One lookup serves both keys: the match is either a face token or an image id, whichever comes
  // first in the library.
  s.Get(p + "/faces/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::string key = req.matches[1];
    std::lock_guard lock(mu_);
    for (const auto& f : faces_) {
      if (f.faceToken == key || f.imageId == key) {
        Reply(res, 200, Ok(FaceJson(f)));
        return;
      }
    }
    Reply(res, 404, Err(40401, "face not found"));
  });

  s.Post(p + "/faces", [this](const httplib::Request& req, httplib::Response& res) {
    // All three fields are read as multipart parts; description is optional and defaults to empty.
    if (!req.is_multipart_form_data() || !req.has_file("image") || !req.has_file("imageMd5")) {
      Reply(res, 400, Err(40002, "image and imageMd5 required"));
      return;
    }
    const std::string image = req.get_file_value("image").content;
    // imageMd5 must be the URL-safe Base64 of the image's MD5 digest; an empty image is refused
    // even if the digest would match.
    if (image.empty() || norvane::Base64UrlEncode(norvane::Md5(image)) != req.get_file_value("imageMd5").content) {
      Reply(res, 400, Err(40003, "image md5 mismatch"));
      return;
    }
    std::string description = req.has_file("description") ? req.get_file_value("description").content : "";
    std::lock_guard lock(mu_);
    // The same counter as AddFace, so ids stay unique across both ways of adding. The returned
    // rectangle is fixed.
    int64_t n = next_id_++;
    B3RFace f{fmt::format("img-{:06d}", n), fmt::format("ft-{:06d}", n), description, {}};
    faces_.push_back(f);
    Reply(res, 200,
          Ok({{"imageId", f.imageId},
              {"faceToken", f.faceToken},
              {"rect", {{"left", 10}, {"top", 12}, {"right", 110}, {"bottom", 140}}}}));
  });

  // Removes the first face whose token, or image id when by_token is false, equals the key, and
  // answers 404 when none matches.
  auto erase_face = [this](httplib::Response& res, const std::string& key, bool by_token) {
    std::lock_guard lock(mu_);
    for (auto it = faces_.begin(); it != faces_.end(); ++it) {
      if ((by_token ? it->faceToken : it->imageId) == key) {
        faces_.erase(it);
        Reply(res, 200, Ok());
        return;
      }
    }
    Reply(res, 404, Err(40401, "face not found"));
  };
  s.Delete(p + "/faces/faceToken/(.+)", [erase_face](const httplib::Request& req, httplib::Response& res) {
    erase_face(res, req.matches[1], true);
  });
  s.Delete(p + "/faces/image/(.+)", [erase_face](const httplib::Request& req, httplib::Response& res) {
    erase_face(res, req.matches[1], false);
  });
  s.Delete(p + "/faces/facesLib", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    faces_.clear();
    Reply(res, 200, Ok());
  });

  // Only face tokens match here. String entries are appended to the face's groups, non-strings are
  // skipped, and repeats are not removed.
  s.Post(p + "/faceGroups/binding/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("faceGroupList") || !body["faceGroupList"].is_array()) {
      Reply(res, 400, Err(40000, "faceGroupList required"));
      return;
    }
    std::lock_guard lock(mu_);
    for (auto& f : faces_) {
      if (f.faceToken == req.matches[1].str()) {
        for (const auto& g : body["faceGroupList"]) {
          if (g.is_string()) f.groups.push_back(g.get<std::string>());
        }
        Reply(res, 200, Ok());
        return;
      }
    }
    Reply(res, 404, Err(40401, "face not found"));
  });

  // Builds a handler bound to one JSON member by reference; this is valid because the member lives
  // as long as the simulator and its server.
  auto store_json = [this](json& target) {
    return [this, &target](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) {
        Reply(res, 400, Err(40000, "json object required"));
        return;
      }
      std::lock_guard lock(mu_);
      // The whole stored document is replaced, not merged.
      target = std::move(body);
      Reply(res, 200, Ok());
    };
  };
  s.Post(p + "/devices/httpReports", store_json(http_reports_));
  s.Post(p + "/devices/reports", store_json(reports_));

  // The envelope is written out here with the same fields Ok produces, wrapping the list under
  // data.videos.
  s.Get(p + "/videos", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json list = json::array();
    for (const auto& v : videos_) list.push_back(VideoJson(v));
    Reply(res, 200,
          {{"code", 0},
           {"message", "success"},
           {"timestamp", 1700000000000LL},
           {"time_cost", 1},
           {"data", {{"videos", list}}}});
  });
  s.Post(p + "/videos", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    // url must be present as a non-empty string; a missing, empty or non-string url is refused.
    if (!body.is_object() || !body.value("url", json("")).is_string() ||
        body.value("url", std::string()).empty()) {
      Reply(res, 400, Err(40000, "url required"));
      return;
    }
    B3RVideo v;
    v.videoName = body.value("videoName", std::string());
    v.url = body.value("url", std::string());
    v.username = body.value("username", std::string());
    v.password = body.value("password", std::string());
    std::lock_guard lock(mu_);
    // A missing or non-positive videoNo takes one more than the largest in use: with videos 3 and
    // 7 the new one is 8, and with none it is 1. An explicit positive number is kept even if
    // another video already has it.
    v.videoNo = body.value("videoNo", int64_t{0});
    if (v.videoNo <= 0) {
      for (const auto& e : videos_) v.videoNo = std::max(v.videoNo, e.videoNo);
      ++v.videoNo;
    }
    videos_.push_back(v);
    Reply(res, 200, Ok({{"videoNo", v.videoNo}}));
  });
  s.Delete(p + "/videos/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    for (auto it = videos_.begin(); it != videos_.end(); ++it) {
      // The match is compared with the decimal text of videoNo, so "7" deletes video 7 but "007"
      // finds nothing.
      if (std::to_string(it->videoNo) == req.matches[1].str()) {
        videos_.erase(it);
        Reply(res, 200, Ok());
        return;
      }
    }
    Reply(res, 404, Err(40402, "video not found"));
  });
}

DEVSIM_REGISTER("b3r", NewSim<B3RSim>);

}  // namespace devsim
