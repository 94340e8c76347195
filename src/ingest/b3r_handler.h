#pragma once
// The B3R server's report address, /third-party/megvii/b3r: answered 200 at once; the person
// is then found in the background (the face's description, or its faceToken or imageId looked
// up on the server and cached) and the access forwarded. A report that names no person is
// kept in the capture console and logged at most once a minute per server.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/records.h"
#include "core/worker_pool.h"
#include "services/push_data_service.h"
#include "web/http_types.h"

namespace norvane {

namespace b3r {
struct Report;
}

class B3RReportHandler {
 public:
  using Keep = std::function<void(const web::WebRequest&)>;
  explicit B3RReportHandler(std::shared_ptr<PushDataService> push, Keep keep = {});

  // POST /third-party/megvii/b3r
  web::WebResponse Report(const web::WebRequest& request);

 private:
  void Resolve(web::WebRequest request, std::shared_ptr<b3r::Report> report);
  std::optional<Person> LookUp(const AccessControlServer& server, const std::string& token);
  void NoPerson(const web::WebRequest& request, const std::string& server_id, const b3r::Report& report);

  std::shared_ptr<PushDataService> push_;
  Keep keep_;
  std::atomic<int> in_flight_{0};
  std::mutex mu_;
  struct Cached {
    Person person;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Cached> cache_;                                          // "<server>|<token>", guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> last_no_person_;  // by server, guarded by mu_
  // Declared last: its destructor waits for running look-ups, which use the members above.
  WorkerPool pool_{2, "[B3R] All {} report workers are busy; reports wait"};
};

}  // namespace norvane
