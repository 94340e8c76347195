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

#include "devsim/sim_server.h"

namespace devsim {

struct HongTuRequestLog {
  std::string path, body, content_type;
  std::string timestamp, nonce, app_key, sign;  // the signature headers as received
  bool signature_ok = false;
};

class HongTuSim : public SimServerOf<HongTuRequestLog> {
 public:
  static constexpr int64_t kBadSignature = 40001;

  // Port 0 takes any free port. Throws when the port cannot be bound.
  explicit HongTuSim(SimOptions options = {});
  ~HongTuSim() override;

  // Replaces the organisation tree (a list of HongTuOrgNode objects).
  void SetOrgTree(nlohmann::json nodes);

  std::map<std::string, nlohmann::json> Persons() const;  // by uuid, as stored
  std::map<std::string, std::string> Images() const;      // uploaded pictures by uri
  std::vector<nlohmann::json> Channels() const;

 private:
  void Routes();

  nlohmann::json org_tree_;
  std::map<std::string, nlohmann::json> persons_;
  std::map<std::string, std::string> uploaded_;
  std::vector<nlohmann::json> channels_;
  int64_t next_id_ = 1;
};

}  // namespace devsim
