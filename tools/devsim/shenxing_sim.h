#pragma once
// A ShenXing / MegEye face terminal on 127.0.0.1: challenge login (SHA-256 of password,
// salt and challenge), session cookies with expiry, a person store with paging, bulk
// delete, the event push registration, device status, clock and face feature check.
// Strict as a terminal is: bodies need Content-Type application/json and exactly the
// documented fields with their JSON types, the login needs ?type=web; anything else is
// refused with 400 (415 for the content type), so a misspelt field fails a test.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsim/sim_server.h"

namespace devsim {

struct ShenXingRequestLog {
  std::string method, target;  // target: path and query as sent
  std::string cookie;          // the Cookie header, empty without
  std::string content_type;
  std::string body;
};

// A canned answer for one "METHOD /path" (query ignored), replacing the normal handling.
struct ShenXingFault {
  int status = 200;
  std::string body;
  bool truncate = false;  // announce a longer body than sent and drop the connection
  int pass = 0;           // matching requests handled normally before the fault applies
};

class ShenXingSim : public SimServerOf<ShenXingRequestLog> {
 public:
  // Port 0 takes any free port. Throws when the port cannot be bound.
  explicit ShenXingSim(SimOptions options = {});
  ~ShenXingSim() override;

  // Challenge and salt of every login from now on (random by default).
  void SetChallenge(std::string challenge, std::string salt);
  // Lifetime of sessions opened from now on.
  void SetSessionTtl(std::chrono::milliseconds ttl);
  // Ends every open session, as a terminal restart or time-out would.
  void ExpireSessions();
  // Acknowledge deletions without performing them (a misbehaving terminal).
  void SetIgnoreDeletes(bool ignore);
  void SetFault(const std::string& method, const std::string& path, ShenXingFault fault);
  void ClearFaults();

  // Seeds persons "sim-00001"... directly into the store.
  void AddPersons(int count);
  // Person records as stored (the body of the create or update).
  std::map<std::string, nlohmann::json> Persons() const;
  size_t PersonCount() const;
  nlohmann::json PushRegistration() const;  // last PUT /api/subscribe/push body, null before
  nlohmann::json TimeSetting() const;       // last PUT /api/devices/time body, null before

 private:
  void Routes();
  bool SessionValid(const std::string& cookie_header);

  std::chrono::milliseconds session_ttl_{std::chrono::minutes(30)};
  struct Challenge {
    std::string challenge, salt;
  };
  std::map<std::string, Challenge> challenges_;  // by pending session id
  std::optional<Challenge> fixed_challenge_;
  std::map<std::string, std::chrono::steady_clock::time_point> sessions_;
  std::map<std::string, nlohmann::json> persons_;
  std::map<std::string, ShenXingFault> faults_;
  nlohmann::json push_ = nullptr;
  nlohmann::json time_ = nullptr;
  bool ignore_deletes_ = false;
};

}  // namespace devsim
