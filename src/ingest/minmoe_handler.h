#pragma once
// The MinMoe terminal's push endpoint: one POST per event, answered 200 with an empty body
// (what the terminal waits for). Accesses are forwarded; door states, exceptions, operations
// and unknown codes are answered the same, counted and kept in the capture console. A repeat
// of a serial number from the same terminal within the window (a re-send the terminal made
// because an answer got lost) is forwarded once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "services/push_data_service.h"
#include "web/http_types.h"

namespace norvane {

class MinMoeHandler {
 public:
  struct Counts {
    uint64_t forwarded = 0, not_access = 0, duplicates = 0, undecodable = 0;
  };
  using Keep = std::function<void(const web::WebRequest&)>;

  explicit MinMoeHandler(std::shared_ptr<PushDataService> push, Keep keep = {},
                         std::chrono::seconds dedupe_window = std::chrono::seconds(120));

  // POST /third-party/hikvision/minmoe/face-recognition/:id
  web::WebResponse AccessEvent(const web::WebRequest& request);
  Counts GetCounts() const;

 private:
  // True when (device, serial) was forwarded within the window; remembers it otherwise.
  bool Repeat(const std::string& device, int64_t serial);

  std::shared_ptr<PushDataService> push_;
  Keep keep_;
  std::chrono::seconds window_;
  std::atomic<uint64_t> forwarded_{0}, not_access_{0}, duplicates_{0}, undecodable_{0};
  std::mutex mu_;
  std::map<std::pair<std::string, int64_t>, std::chrono::steady_clock::time_point> seen_;  // guarded by mu_
};

}  // namespace norvane
