#pragma once
// A UfaceX (Uniubi) terminal on 127.0.0.1: form-encoded calls checked by `pass`, persons
// with their face (ids of at most 32 characters; a longer one is refused), and the event
// callback URL. Answers are the terminal's envelope {code, msg, result, success[, data]}. Unauthenticated extra: GET /sim/images/<name>
// serves images set with SetImage.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/sim_server.h"

namespace devsim {

struct UfaceXRequestLog {
  std::string method, path, query, body, content_type;
  std::map<std::string, std::string> params;  // form or query parameters
};

class UfaceXSim : public SimServerOf<UfaceXRequestLog> {
 public:
  // Port 0 takes any free port. Throws when the port cannot be bound. The password is `pass`.
  explicit UfaceXSim(SimOptions options = {});
  ~UfaceXSim() override;

  std::map<std::string, nlohmann::json> Persons() const;  // by id, the `person` object
  std::map<std::string, nlohmann::json> Faces() const;    // by id, the `face1` object
  std::string CallbackUrl() const;

 private:
  void Routes();

  std::map<std::string, nlohmann::json> persons_, faces_;
  std::string callback_url_;
};

}  // namespace devsim
