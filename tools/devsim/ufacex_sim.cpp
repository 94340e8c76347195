/*
 * Simulates a UfaceX terminal: each route is wrapped by `guarded`, which logs the request, answers
 * from an override for its path, and refuses a wrong `pass` before the route runs. Handlers keep
 * persons and faces by id under `mu_` and reply with the envelope built by Answer. Routes are
 * added before Start, and Stop runs before the members are destroyed.
 */
#include "devsim/ufacex_sim.h"

#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

namespace devsim {

namespace {

using nlohmann::json;

// For example Answer(true, "LAN_SUS-0", "success", "abc") gives
// {"code":"LAN_SUS-0","msg":"success","result":1,"success":true,"data":"abc"}; with null data the
// "data" key is left out.
json Answer(bool success, const std::string& code, const std::string& msg, json data = nullptr) {
  json out{{"code", code}, {"msg", msg}, {"result", success ? 1 : 0}, {"success", success}};
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}

// The terminal keeps person ids of at most 32 characters (a UUID without its hyphens).
constexpr size_t kMaxPersonId = 32;

void Reply(httplib::Response& res, const json& body) { res.set_content(body.dump(), "application/json"); }

}  // namespace

UfaceXSim::UfaceXSim(SimOptions options) : SimServerOf(std::move(options), "ufacex") {
  Routes();
  Start();
}

// Stopping here, before persons_ and faces_ are destroyed, keeps a handler from touching them; the
// base destructor would run too late.
UfaceXSim::~UfaceXSim() { Stop(); }

std::map<std::string, json> UfaceXSim::Persons() const { return Locked(persons_); }
std::map<std::string, json> UfaceXSim::Faces() const { return Locked(faces_); }
std::string UfaceXSim::CallbackUrl() const { return Locked(callback_url_); }

void UfaceXSim::Routes() {
  auto& s = *server_;
  // Logs, applies overrides and checks `pass` before the simulation proper (form bodies are
  // parsed only once a route matched, so this cannot be a pre-routing handler).
  auto guarded = [this](httplib::Server::Handler inner) {
    return [this, inner](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        UfaceXRequestLog log{req.method, req.path, "", req.body, req.get_header_value("Content-Type"), {}};
        // `query` is the raw text after '?', empty when the target has none.
        if (auto q = req.target.find('?'); q != std::string::npos) log.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.params) log.params[k] = v;
        requests_.push_back(std::move(log));
        // An override answers even when `pass` is missing or wrong; the request is still logged.
        if (auto it = overrides_.find(req.path); it != overrides_.end()) {
          res.status = it->second.first;
          res.set_content(it->second.second, "application/json");
          return;
        }
      }
      // A missing `pass` reads as an empty string, so it matches only an empty configured
      // password.
      if (req.get_param_value("pass") != options_.password)
        return Reply(res, Answer(false, "LAN_EXP-1002", "password error"));
      inner(req, res);
    };
  };

  auto write_person = [this](bool create) {
    return [this, create](const httplib::Request& req, httplib::Response& res) {
      // With exceptions off, malformed text parses to a discarded value, which is not an object
      // and so gets LAN_EXP-3001.
      json person = json::parse(req.get_param_value("person"), nullptr, false);
      if (!person.is_object() || !person.contains("id") || !person["id"].is_string())
        return Reply(res, Answer(false, "LAN_EXP-3001", "person parameter invalid"));
      std::string id = person["id"];
      // A 33-character id is refused; 32 is accepted.
      if (id.size() > kMaxPersonId) return Reply(res, Answer(false, "LAN_EXP-3002", "person id is too long"));
      std::lock_guard lock(mu_);
      bool exists = persons_.count(id) > 0;
      if (create && exists) return Reply(res, Answer(false, "LAN_EXP-3005", "person id already exists"));
      if (!create && !exists) return Reply(res, Answer(false, "LAN_EXP-3007", "person does not exist"));
      persons_[id] = person;
      if (req.has_param("face1")) {
        json face = json::parse(req.get_param_value("face1"), nullptr, false);
        if (!face.is_object()) return Reply(res, Answer(false, "LAN_EXP-4001", "face1 parameter invalid"));
        faces_[id] = face;
      }
      Reply(res, Answer(true, "LAN_SUS-0", "success", id));
    };
  };
  s.Post("/person/create", guarded(write_person(true)));
  s.Post("/person/update", guarded(write_person(false)));

  s.Get("/person/find", guarded([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    auto it = persons_.find(req.get_param_value("id"));
    if (it == persons_.end()) return Reply(res, Answer(false, "LAN_EXP-3007", "person does not exist"));
    // The terminal's find answers with a one-element array, not the bare object.
    Reply(res, Answer(true, "LAN_SUS-0", "success", json::array({it->second})));
  }));

  s.Post("/person/delete", guarded([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::string id = req.get_param_value("id");
    // erase returns 0 for an unknown id, which selects the "does not exist" answer.
    if (!persons_.erase(id)) return Reply(res, Answer(false, "LAN_EXP-3007", "person does not exist"));
    faces_.erase(id);
    Reply(res, Answer(true, "LAN_SUS-0", "success"));
  }));

  s.Post("/device/eventCallBack", guarded([this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Without a `url` parameter the stored callback becomes an empty string.
    callback_url_ = req.get_param_value("url");
    Reply(res, Answer(true, "LAN_SUS-0", "success"));
  }));
}

// The registry gets null instead of a simulator when the port cannot be bound.
DEVSIM_REGISTER("ufacex", NewSim<UfaceXSim>);

}  // namespace devsim
