#pragma once
// A HongTu face server on 127.0.0.1: every call checked against the signature headers
// (Cappkey = the user name, the password is the secret), an organisation tree, persons with
// uploaded face pictures, camera channels and the version call. A refused signature is
// answered with status 200 and a non-zero code, as such servers do. Unauthenticated extra:
// GET /sim/images/<name> serves images set with SetImage.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/registry.h"

namespace httplib {
class Server;
}

namespace devsim {

struct HongTuRequestLog {
  std::string path, body, content_type;
  std::string timestamp, nonce, app_key, sign;  // the signature headers as received
  bool signature_ok = false;
};

class HongTuSim : public RunningSim {
 public:
  static constexpr int64_t kBadSignature = 40001;

  // Port 0 takes any free port. Throws when the port cannot be bound.
  explicit HongTuSim(SimOptions options = {});
  ~HongTuSim() override;

  int port() const { return port_; }
  std::string BaseAddress() const;  // http://127.0.0.1:<port>
  std::string ImageURL(const std::string& name) const;

  void SetImage(const std::string& name, std::string bytes);
  // Replaces the organisation tree (a list of HongTuOrgNode objects).
  void SetOrgTree(nlohmann::json nodes);
  // Answers every request to `path` with this status and body instead of the simulation.
  void OverridePath(const std::string& path, int status, std::string body);

  std::map<std::string, nlohmann::json> Persons() const;  // by uuid, as stored
  std::map<std::string, std::string> Images() const;      // uploaded pictures by uri
  std::vector<nlohmann::json> Channels() const;
  std::vector<HongTuRequestLog> Requests() const;

 private:
  void Routes();

  SimOptions options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  nlohmann::json org_tree_;
  std::map<std::string, std::pair<int, std::string>> overrides_;
  std::map<std::string, nlohmann::json> persons_;
  std::map<std::string, std::string> uploaded_, images_;
  std::vector<nlohmann::json> channels_;
  std::vector<HongTuRequestLog> requests_;
  int64_t next_id_ = 1;
};

}  // namespace devsim
