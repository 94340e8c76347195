#pragma once
// Person work on devices: enrolling and removing batches of persons (one queue task per
// device, one result per person and device reported to the core), and the full sync of the
// core's register onto every configured device.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/error.h"
#include "core/records.h"
#include "services/device_queue_manager.h"

namespace norvane {

class PersonService {
 public:
  virtual ~PersonService() = default;
  virtual std::string DeletePersonFromDevices(const std::string& transaction_id, const PersonAndDeviceIDs& data) = 0;
  virtual Result<void> StartPeriodicSyncLoop(std::stop_token ctx, Duration interval) = 0;
  // Returns the number of tasks stopped and removed.
  virtual Result<int> StopSync(const std::string& transaction_id, const std::string& response_topic,
                               const std::vector<std::string>& device_ids = {}) = 0;
  virtual Result<void> SyncAllPersonsFromCloud(std::stop_token ctx, const std::string& transaction_id,
                                               const std::optional<GetPeopleQueryParams>& query = std::nullopt) = 0;
  virtual std::string UpdatePersonToDevices(const std::string& transaction_id, const PersonAndDeviceIDs& data) = 0;
};

// How person work reaches the hardware beyond the queue; tests replace parts of it.
struct PersonServiceHooks {
  std::function<bool(const std::string& device_id)> is_device_offline;  // default: isDeviceOffline
  std::function<int()> count_online_servers;                            // default: CountOnlineServers()
};

class PersonServiceImpl : public PersonService {
 public:
  PersonServiceImpl(std::shared_ptr<IntegrationResponseAdapter> results,
                    std::shared_ptr<TransactionResponseAdapter> responses, std::shared_ptr<PersonAdapter> people,
                    std::shared_ptr<DeviceQueueManager> queue, PersonServiceHooks hooks = {});
  ~PersonServiceImpl() override;

  std::string DeletePersonFromDevices(const std::string& transaction_id, const PersonAndDeviceIDs& data) override;
  Result<void> StartPeriodicSyncLoop(std::stop_token ctx, Duration interval) override;
  Result<int> StopSync(const std::string& transaction_id, const std::string& response_topic,
                       const std::vector<std::string>& device_ids = {}) override;
  // Runs one at a time. A request while a run is going waits for it and then runs with its
  // own transaction and filters; a request while another already waits joins that one and
  // returns at once.
  Result<void> SyncAllPersonsFromCloud(std::stop_token ctx, const std::string& transaction_id,
                                       const std::optional<GetPeopleQueryParams>& query = std::nullopt) override;
  std::string UpdatePersonToDevices(const std::string& transaction_id, const PersonAndDeviceIDs& data) override;

 private:
  enum class Action { kUpdate, kDelete };
  struct Batch;
  // What queued tasks use. Tasks hold it by shared pointer, so a task that runs or is
  // drained after the service is gone still has everything it touches.
  struct Work;

  void Enqueue(Action action, const std::string& transaction_id, const PersonAndDeviceIDs& data,
               bool tracked_removal = false);
  Result<void> RunFullSync(std::stop_token ctx, const std::string& transaction_id,
                           const std::optional<GetPeopleQueryParams>& query);

  std::shared_ptr<Work> work_;
  std::shared_ptr<TransactionResponseAdapter> responses_;
  std::shared_ptr<PersonAdapter> people_;
  std::shared_ptr<DeviceQueueManager> queue_;

  // One full sync at a time: at most one more waits; later requests join the waiting one.
  std::mutex sync_mu_;
  std::condition_variable_any sync_cv_;
  bool sync_running_ = false;
  std::optional<std::string> sync_waiting_;  // transaction id of the waiting run

  std::mutex loops_mu_;
  std::vector<std::jthread> loops_;
};

// One person's outcome on one device.
ProcessResultItem buildProcessResult(const std::string& person_id, const std::string& device_id,
                                     const std::string& action, const std::string& response,
                                     const std::optional<Error>& error);
bool isUnauthorizedError(const std::optional<Error>& error);
bool isNetworkOrConnectionError(const std::optional<Error>& error);
// A direct probe of the configured device (1.5 s); true only for "OFFLINE".
bool isDeviceOffline(const std::string& device_id);
int getProcessResultChunkSize();

}  // namespace norvane
