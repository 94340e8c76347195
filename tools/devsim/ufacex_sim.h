#pragma once
// A UfaceX (Uniubi) terminal on 127.0.0.1: form-encoded calls checked by `pass`, persons
// with their face, and the event callback URL. Unauthenticated extra: GET /sim/images/<name>
// serves images set with SetImage.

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

struct UfaceXRequestLog {
  std::string method, path, query, body, content_type;
  std::map<std::string, std::string> params;  // form or query parameters
};

class UfaceXSim : public RunningSim {
 public:
  // Port 0 takes any free port. Throws when the port cannot be bound. The password is `pass`.
  explicit UfaceXSim(SimOptions options = {});
  ~UfaceXSim() override;

  int port() const { return port_; }
  std::string Address() const;  // 127.0.0.1:<port>
  std::string ImageURL(const std::string& name) const;

  void SetImage(const std::string& name, std::string bytes);
  // Answers every request to `path` with this status and body instead of the simulation.
  void OverridePath(const std::string& path, int status, std::string body);

  std::map<std::string, nlohmann::json> Persons() const;  // by id, the `person` object
  std::map<std::string, nlohmann::json> Faces() const;    // by id, the `face1` object
  std::string CallbackUrl() const;
  std::vector<UfaceXRequestLog> Requests() const;

 private:
  void Routes();

  SimOptions options_;
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> overrides_;
  std::map<std::string, nlohmann::json> persons_, faces_;
  std::map<std::string, std::string> images_;
  std::string callback_url_;
  std::vector<UfaceXRequestLog> requests_;
};

}  // namespace devsim
