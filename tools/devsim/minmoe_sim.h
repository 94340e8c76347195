#pragma once
// A MinMoe / Hikvision ISAPI terminal on 127.0.0.1 that answers like recordings of real
// terminals: a digest challenge with qop="auth", opaque="" and domain="::" and an XML body on
// 401; tab-indented JSON; a status object (requestURL, statusCode, statusString,
// subStatusCode, and errorCode and errorMsg on refusal) for every write, HTTP 400 for a body
// it does not take. It holds user records (record, modify, search, delete), faces (the
// multipart or faceURL add, the FDSearch change) and the HTTP event host (XML, or JSON on
// ?format=json), and refuses what a terminal refuses: a FaceDataRecord wrapper key, a face
// library other than "blackFD", UserInfoDetail on UserInfo/Delete, an HttpHost body.
// Unauthenticated extra: GET /sim/images/<name> serves images set with SetImage, so
// enrolment can fetch a face picture from the same process.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/digest_guard.h"
#include "devsim/sim_server.h"

namespace devsim {

struct MinMoePart {
  std::string filename, content_type, content;
};

struct MinMoeRequestLog {
  std::string method, target;  // target: path and query as sent
  std::string authorization;   // the Authorization header, empty without
  bool authorized = false;
  std::string body;  // empty for a multipart form, whose parts are below
  std::string content_type;
  std::map<std::string, MinMoePart> parts;
};

class MinMoeSim : public SimServerOf<MinMoeRequestLog> {
 public:
  // Port 0 takes any free port. Throws when the port cannot be bound.
  explicit MinMoeSim(SimOptions options = {});
  ~MinMoeSim() override;

  // The challenge offers qop="auth" (default) or no qop at all.
  void SetQop(bool offer);
  // Answers authorised requests of this method and path (no query) with `status`, `body`
  // and `content_type` instead of the simulation: recorded answers replayed.
  void SetAnswer(const std::string& method, const std::string& path, int status, std::string body,
                 std::string content_type = "application/json");
  // Replaces the WWW-Authenticate header of every 401 (for terminals that do not speak digest).
  void SetChallengeOverride(std::string header);

  // Users by employee number, as last written ({"UserInfo": ...} content).
  std::map<std::string, nlohmann::json> Users() const;
  // Faces by FPID: the uploaded picture in Base64, or "url:" and the faceURL given.
  std::map<std::string, std::string> Faces() const;
  // The registered event host; values as sent (text in the XML form).
  nlohmann::json HttpHost() const;
  // {"Time": {...}, "NTPServer": {...}} as last written through ISAPI.
  nlohmann::json TimeSettings() const;

 private:
  void Routes();

  std::string realm_ = "DS-K1T671M";
  DigestGuard digest_;

  std::string challenge_override_;
  struct Canned {
    int status;
    std::string body, content_type;
  };
  std::map<std::string, Canned> answers_;
  std::map<std::string, nlohmann::json> users_;
  std::map<std::string, std::string> faces_;
  nlohmann::json http_host_;
  nlohmann::json time_settings_ = nlohmann::json::object();
};

}  // namespace devsim
