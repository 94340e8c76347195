#pragma once
// A MinMoe / Hikvision ISAPI terminal on 127.0.0.1 answering with a real digest challenge
// (qop=auth, MD5): device info, user records with search, modify and delete, face records
// and the HTTP event host. Unauthenticated extra: GET /sim/images/<name> serves images set
// with SetImage, so enrolment can fetch a face picture from the same process.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/sim_server.h"

namespace devsim {

struct MinMoeRequestLog {
  std::string method, target;  // target: path and query as sent
  std::string authorization;   // the Authorization header, empty without
  bool authorized = false;
  std::string body;
};

class MinMoeSim : public SimServerOf<MinMoeRequestLog> {
 public:
  // Port 0 takes any free port. Throws when the port cannot be bound.
  explicit MinMoeSim(SimOptions options = {});
  ~MinMoeSim() override;

  // The challenge offers qop="auth" (default) or no qop at all.
  void SetQop(bool offer);
  // Replaces the WWW-Authenticate header of every 401 (for terminals that do not speak digest).
  void SetChallengeOverride(std::string header);

  // Users by employee number, as last written ({"UserInfo": ...} content).
  std::map<std::string, nlohmann::json> Users() const;
  // Face data (Base64 text) by FPID.
  std::map<std::string, std::string> Faces() const;
  nlohmann::json HttpHost() const;

 private:
  void Routes();
  bool Authorized(const std::string& method, const std::string& target, const std::string& header);
  std::string Challenge();

  bool qop_ = true;
  std::string challenge_override_;
  std::string realm_ = "DS-K1T671M";
  std::string opaque_;
  std::map<std::string, bool> nonces_;  // issued nonces
  std::map<std::string, nlohmann::json> users_;
  std::map<std::string, std::string> faces_;
  nlohmann::json http_host_;
};

}  // namespace devsim
