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
//
// Event pushes, as terminals make them, to the registered event host (control routes, no
// authentication): POST /sim/push with {"kind": K, "employeeNo", "name", "cardNo",
// "dateTime", "serialNo"} (all but kind optional) answers {"statuses": [...]} with the HTTP
// status of each push made. Kinds: "multipart" (face pass with a picture), "json" (card pass,
// bare JSON), "face-pass" (75 with a picture, then door unlocked 21 and locked 22), "stranger"
// (80 with a picture), "buffered" (face pass held while offline: currentEvent false, an hour
// old), "door" (21), "power-on" (major 2, 1024), "garbled". POST /sim/reboot forgets the
// event host, as some firmware does.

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

  struct PushRequest {
    std::string kind, employee_no = "3f2a9c1e7b5d4e8f9a0b1c2d3e4f5a6b", name = "Ann Lee", card_no = "12345678";
    std::string date_time;  // empty: now, in +07:00
    int64_t serial_no = 0;  // 0: the next serial number
  };
  // Makes the pushes of one kind; the HTTP status of each (0 when it could not be sent, or
  // no host is registered).
  std::vector<int> Push(const PushRequest& request);
  // Forgets the event host.
  void Reboot();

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
  int64_t next_serial_ = 1;
  nlohmann::json time_settings_ = nlohmann::json::object();
};

}  // namespace devsim
