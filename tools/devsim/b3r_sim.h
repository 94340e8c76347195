#pragma once
// A B3R (MegBox) face server on 127.0.0.1: basic authentication (or, on request, a Digest
// challenge as some servers send), a face library with descriptions, tokens and paging, face
// groups, video channels and report settings, all under /v1/MEGBOX. Answers are wrapped as
// the vendor documents them: {code, message, timestamp, time_cost, data: {...}}.
// Unauthenticated extra: GET /sim/images/<name> serves images set with SetImage, so
// enrolment can fetch a face picture from the same process.

#include <cstdint>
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

struct B3RFace {
  std::string imageId, faceToken, description;
  std::vector<std::string> groups;
};

struct B3RVideo {
  int64_t videoNo = 0;
  std::string videoName, url, subUrl, username, password;
  int64_t videoConStatus = 1;
};

struct B3RRequest {
  std::string method, path, query, user;  // user of the basic authentication, empty without
};

class B3RSim : public SimServerOf<B3RRequest> {
 public:
  // Port 0 takes any free port. Throws when the port cannot be bound.
  explicit B3RSim(SimOptions options = {});
  ~B3RSim() override;

  // Adds a face directly; returns its token.
  std::string AddFace(const std::string& description);
  void AddVideo(B3RVideo video);
  // Answers every request of that method and path (without query) with `status` and
  // `body` (an error record when empty).
  void FailPath(const std::string& method, const std::string& path, int status, std::string body = {});
  // Challenges with Digest (qop="auth", MD5) instead of Basic.
  void SetDigest(bool on);

  // Posts a recognition report to the registered report address (httpReports main.url) as
  // this simulator shapes it: {"eventType", "timestamp" (ms), "deviceId", "videoNo",
  // "compareResult": {"faceToken", "imageId", "similarity"}, "captureImage" (Base64 JPEG)};
  // an unknown token is reported as a stranger (no compareResult). Returns the HTTP status,
  // 0 when no address is registered or it cannot be reached. Also POST /sim/report with
  // {"faceToken", "videoNo"}, answering {"status": N}.
  int Report(const std::string& face_token, int64_t video_no);

  std::vector<B3RFace> Faces() const;
  std::vector<B3RVideo> Videos() const;
  nlohmann::json HttpReports() const;  // last body of POST /devices/httpReports
  nlohmann::json Reports() const;      // last body of POST /devices/reports

 private:
  void Routes();

  std::vector<B3RFace> faces_;
  std::vector<B3RVideo> videos_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  std::unique_ptr<DigestGuard> digest_;
  bool digest_on_ = false;
  nlohmann::json http_reports_, reports_;
  int64_t next_id_ = 1;
};

}  // namespace devsim
