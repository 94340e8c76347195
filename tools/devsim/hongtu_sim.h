#pragma once
// A HongTu face server on 127.0.0.1: every call checked against the signature headers
// (Cappkey = the user name, the password is the secret), an organisation tree, persons with
// uploaded face pictures, cameras and the version call, in the shapes the vendor documents:
// person uuids of at most 32 characters (a longer one is refused), batch add and batch
// delete answered per item under code 0, device items with an integer status, device add by
// address and credentials, delete by uuid. A refused signature is answered with status 200
// and a non-zero code, as such servers do. OverridePath is honoured (a 404 on the
// organisation tree imitates servers without it). Unauthenticated extra:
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
  // Cameras as listed: uuid, name, location, deviceType, deviceModel, ipAddress, userName,
  // status (3 online, 4 offline).
  std::vector<nlohmann::json> Channels() const;
  void SetCameraStatus(const std::string& uuid, int64_t status);

 private:
  void Routes();

  nlohmann::json org_tree_;
  std::map<std::string, nlohmann::json> persons_;
  std::map<std::string, std::string> uploaded_;
  std::vector<nlohmann::json> channels_;
  int64_t next_id_ = 1;
};

}  // namespace devsim
