/*
 * Turns person batches into one queue task per device and runs each task's persons against that
 * device, sending one result per person and device to the core in chunks. The tasks hold `Work`
 * and their `Batch` by shared pointer, so a task that runs later still has both. A full sync
 * builds each configured device's assignment from the core's people and compares it with
 * sync_state.json. It saves the new state with removals still listed, then enqueues each device's
 * deletes before its updates. Removals that a device confirms are recorded by `ConfirmRemovals`
 * under `state_mu`. Periodic workers call `SyncAllPersonsFromCloud`, which lets only one full sync
 * run at a time.
 */
#include "services/person_service.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/timing.h"
#include "services/online_servers.h"
#include "services/status_model.h"
#include "services/sync_state.h"

namespace norvane {

// Built once per enqueue and shared, as a const object, by every device's task.
struct PersonServiceImpl::Batch {
  Action action;
  std::string transaction_id;
  std::optional<std::string> session_id;
  std::vector<Person> persons;
  // A removal computed by a full sync: confirmed deletions leave sync_state.json.
  bool tracked_removal = false;
};

// The hooks are never empty once the constructor has run, because it fills any missing one with a
// default.
struct PersonServiceImpl::Work {
  std::shared_ptr<IntegrationResponseAdapter> results;
  PersonServiceHooks hooks;

  // Removals a full sync enqueued and no device has confirmed yet, by device. Such persons
  // stay listed in sync_state.json so the next run deletes them again; a confirmation
  // drops them only while they are still pending (a later run may have assigned them again).
  std::mutex state_mu;
  // Guarded by `state_mu`. Each full sync replaces the whole map, so only removals from the latest
  // run can still be confirmed.
  std::map<std::string, std::set<std::string>> pending_removals;

  Result<void> RunBatch(const Batch& batch, const std::string& device_id, std::stop_token ctx,
                        DeviceAdapter& adapter);
  void ReportSetupFailure(const Batch& batch, const std::string& device_id, const Error& error);
  void Pace();
  void Publish(const Batch& batch, std::vector<ProcessResultItem>& results);
  void ConfirmRemovals(const std::string& device_id, const std::vector<std::string>& person_ids);
};

namespace {

// The action label given to persons that are skipped by a stop or an offline abort.
const char* Word(bool is_delete) { return is_delete ? "delete" : "update"; }

// The check is a case-insensitive substring match: the message is lowercased, and the words passed
// in are already lowercase. An absent error never matches.
bool TextHasAny(const std::optional<Error>& error, std::initializer_list<std::string_view> words) {
  if (!error) return false;
  std::string text = ToLower(error->message());
  for (auto w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// Sleeps for `d`, waking early only when `ctx` is cancelled.
bool SleepFor(std::stop_token ctx, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so `wait_for` returns false both on timeout and on stop. Checking
  // `stop_requested` separates the two, so the result is true only when the whole duration passed.
  return !cv.wait_for(lock, ctx, d, [] { return false; }) && !ctx.stop_requested();
}

// A delete the device answers with "not found" leaves the person off the device all the same.
bool isNotFoundError(const std::optional<Error>& error, const std::string& raw) {
  // The error message is checked for all three phrases, the raw device reply only for the two text
  // ones.
  if (TextHasAny(error, {"not found", "not exist", "404"})) return true;
  std::string text = ToLower(raw);
  return text.find("not found") != std::string::npos || text.find("not exist") != std::string::npos;
}

// The result is "periodic-sync-" followed by the first 8 characters of a fresh UUID string.
std::string PeriodicTransactionId() { return "periodic-sync-" + NewUuidString().substr(0, 8); }

}  // namespace

// `Reason` is set only on failure. For example, action "create" with no error gives `Status`
// "SUCCESS" and `Message` "create person to devices success".
ProcessResultItem buildProcessResult(const std::string& person_id, const std::string& device_id,
                                     const std::string& action, const std::string& response,
                                     const std::optional<Error>& error) {
  ProcessResultItem item;
  item.PersonID = person_id;
  item.DeviceID = device_id;
  item.Response = response;
  if (error) {
    item.Status = "FAILED";
    item.Reason = error->message();
    item.Message = action + " person to devices failed";
  } else {
    item.Status = "SUCCESS";
    item.Message = action + " person to devices success";
  }
  return item;
}

// Any message containing one of these words matches, so "HTTP 401 returned" counts as
// unauthorised.
bool isUnauthorizedError(const std::optional<Error>& error) {
  return TextHasAny(error, {"401", "unauthorized", "session expired", "invalid session"});
}

bool isNetworkOrConnectionError(const std::optional<Error>& error) {
  return TextHasAny(error, {"connection refused", "i/o timeout", "context deadline exceeded", "no route to host",
                            "network is unreachable", "device offline"});
}

// Returns false when the config can't be loaded or the device isn't configured. Without a `break`,
// the last device with a matching ID is the one probed.
bool isDeviceOffline(const std::string& device_id) {
  auto cfg = GetAppConfig();
  if (!cfg) return false;
  const AccessControlDevice* found = nullptr;
  for (const auto& d : cfg->Devices)
    if (d.ID == device_id) found = &d;
  if (!found) return false;
  auto adapter = NewDeviceAdapter(std::make_shared<AccessControlDevice>(*found));
  // A device whose adapter can't be built, either as a failed result or an empty pointer, counts
  // as offline.
  if (!adapter || !*adapter) return true;
  return (*adapter)->HealthCheck(Timing().device_probe_timeout).status == "OFFLINE";
}

// The narrowing cast matters: RunBatch turns this into a `size_t`, so a negative value becomes
// huge and publishes only at the end.
int getProcessResultChunkSize() { return static_cast<int>(settings::ProcessResultChunkSize()); }

// Missing hooks fall back to the real probe and the real server count.
PersonServiceImpl::PersonServiceImpl(std::shared_ptr<IntegrationResponseAdapter> results,
                                     std::shared_ptr<TransactionResponseAdapter> responses,
                                     std::shared_ptr<PersonAdapter> people, std::shared_ptr<DeviceQueueManager> queue,
                                     PersonServiceHooks hooks)
    : work_(std::make_shared<Work>()),
      responses_(std::move(responses)),
      people_(std::move(people)),
      queue_(std::move(queue)) {
  work_->results = std::move(results);
  work_->hooks = std::move(hooks);
  if (!work_->hooks.is_device_offline) work_->hooks.is_device_offline = isDeviceOffline;
  if (!work_->hooks.count_online_servers) work_->hooks.count_online_servers = [] { return CountOnlineServers(); };
}

// Clearing the jthreads requests stop on each worker and joins it. The workers capture `this`, so
// they must finish before the other members are destroyed.
PersonServiceImpl::~PersonServiceImpl() {
  std::lock_guard lock(loops_mu_);
  loops_.clear();  // requests stop and joins
}

// The reply is returned at once; the device work happens later on the device queues.
std::string PersonServiceImpl::UpdatePersonToDevices(const std::string& transaction_id,
                                                     const PersonAndDeviceIDs& data) {
  Enqueue(Action::kUpdate, transaction_id, data);
  return "Update Person Queued";
}

std::string PersonServiceImpl::DeletePersonFromDevices(const std::string& transaction_id,
                                                       const PersonAndDeviceIDs& data) {
  Enqueue(Action::kDelete, transaction_id, data);
  return "Delete Person Queued";
}

void PersonServiceImpl::Enqueue(Action action, const std::string& transaction_id, const PersonAndDeviceIDs& data,
                                bool tracked_removal) {
  // With no devices nothing is queued. Duplicate device IDs are not removed, so each one gets its
  // own task.
  if (data.DeviceIDs.empty()) return;
  // One shared copy of the batch for every device's task.
  auto batch = std::make_shared<const Batch>(
      Batch{action, transaction_id, data.SessionID, data.PersonDataList, tracked_removal});
  for (const auto& device_id : data.DeviceIDs) {
    DeviceTask task;
    task.DeviceID = device_id;
    task.Description = action == Action::kUpdate
                           ? fmt::format("Update {} people to device {}", batch->persons.size(), device_id)
                           : fmt::format("Delete {} people from device {}", batch->persons.size(), device_id);
    // When the queue can't set up the device, every person in the batch is reported failed with
    // action "setup".
    task.OnDeviceError = [work = work_, batch, device_id](const Error& e) {
      work->ReportSetupFailure(*batch, device_id, e);
    };
    // Captures `work_` by shared pointer, not `this`, so the task can outlive the service.
    task.Execute = [work = work_, batch, device_id](std::stop_token ctx, DeviceAdapter& adapter) {
      return work->RunBatch(*batch, device_id, ctx, adapter);
    };
    queue_->EnqueueTask(std::move(task));
  }
}

// Runs before each person. With no online server it waits `pacing_no_server`, with exactly one it
// waits `pacing_one_server`, and with any other count it doesn't wait.
void PersonServiceImpl::Work::Pace() {
  int online = hooks.count_online_servers();
  Duration wait = online == 0 ? Timing().pacing_no_server : online == 1 ? Timing().pacing_one_server : Duration::zero();
  if (wait > Duration::zero()) std::this_thread::sleep_for(wait);
}

// An empty list publishes nothing. The list is cleared whether or not publishing worked, so a
// chunk that failed is not sent again.
void PersonServiceImpl::Work::Publish(const Batch& batch, std::vector<ProcessResultItem>& results) {
  if (results.empty()) return;
  StatusHook([&](StatusModel& s) {
    uint64_t ok = 0;
    for (const auto& r : results) ok += r.Status == "SUCCESS";
    // The device comes from the first result, since all results in one call share a device. For
    // example, 5 results with 3 SUCCESS are recorded as 3 ok and 2 failed.
    s.RecordPersonSync(results.front().DeviceID.value_or(""), ok, results.size() - ok);
  });
  // With no results adapter, only the status model hears about the chunk.
  if (this->results) {
    if (auto r = this->results->PublishProcessResult(batch.transaction_id, batch.session_id, results); !r)
    {
      Logf("[SYNC] Failed to publish process results: {}", r.error());
      StatusHook([&](StatusModel& s) { s.RecordError("sync", "failed to publish process results: " + r.error().message()); });
    }
  }
  results.clear();
}

void PersonServiceImpl::Work::ReportSetupFailure(const Batch& batch, const std::string& device_id,
                                                 const Error& error) {
  std::vector<ProcessResultItem> results;
  results.reserve(batch.persons.size());
  for (const auto& p : batch.persons) results.push_back(buildProcessResult(p.ID, device_id, "setup", "", error));
  Publish(batch, results);
}

// Persons are handled in order, with one result each. The results are published whenever `chunk`
// of them have collected, and once more at the end. Per-person failures go into the results, so
// the task itself always succeeds.
Result<void> PersonServiceImpl::Work::RunBatch(const Batch& batch, const std::string& device_id,
                                               std::stop_token ctx, DeviceAdapter& adapter) {
  const bool is_delete = batch.action == Action::kDelete;
  // A chunk size of 0 publishes after every person, because `size() >= 0` always holds.
  const size_t chunk = static_cast<size_t>(getProcessResultChunkSize());
  const size_t n = batch.persons.size();
  std::vector<ProcessResultItem> results;
  std::vector<std::string> removed;  // deletions the device confirmed

  // Runs an operation; on an unauthorised error logs in again once and, when that worked
  // (or `retry_regardless`), repeats it.
  auto with_relogin = [&](const char* what, auto op, bool retry_regardless) {
    // Only one re-login and one repeat are tried. If the repeat is also unauthorised, that outcome
    // is returned as is.
    auto r = op();
    if (isUnauthorizedError(r.error)) {
      Logf("[SYNC] Device {} unauthorized during {}. Attempting re-login...", device_id, what);
      auto login = adapter.Login();
      if (login || retry_regardless) r = op();
    }
    return r;
  };

  for (size_t i = 0; i < n; ++i) {
    const Person& person = batch.persons[i];
    // Stop is checked before each person. The current person and all the rest each get a cancelled
    // result, so every person is still reported.
    if (ctx.stop_requested()) {
      Logf("[SYNC] {} person batch cancelled by stop-sync for device {}. Skipping remaining {} persons.",
           is_delete ? "Delete" : "Update", device_id, n - i);
      for (size_t k = i; k < n; ++k)
        results.push_back(buildProcessResult(batch.persons[k].ID, device_id, Word(is_delete), "",
                                             Error("sync cancelled by stop-sync command")));
      break;
    }
    // Pacing happens before every device call, so it holds up the whole batch.
    Pace();

    std::string action;
    RawOutcome outcome;
    if (is_delete) {
      action = "delete";
      outcome = with_relogin("delete", [&] { return adapter.DeletePerson(person.ID); }, false);
      // Both success and "not found" count as removed, and only removed persons can be confirmed
      // later.
      if (!outcome.error || isNotFoundError(outcome.error, outcome.raw)) removed.push_back(person.ID);
    } else {
      auto lookup = [&] { return adapter.GetPersonByID(person.ID); };
      // Only the look-up's error counts: some protocols answer a found person without a record.
      auto found = with_relogin("get", lookup, true);
      // A failed lookup means the person is not on the device, so the person is created.
      if (!found) {
        action = "create";
        outcome = with_relogin("create", [&] { return adapter.CreatePerson(person); }, false);
        // After a failed create, the device is asked once more without re-login. The result keeps
        // the create's raw reply even when its error is cleared.
        if (!outcome) {
          auto again = adapter.GetPersonByID(person.ID);
          // On the device after all, unless only its face was refused.
          if (again && !outcome.error->Contains(kFaceNotEnrolled)) outcome.error.reset();
        }
      } else {
        action = "update";
        outcome = with_relogin("update", [&] { return adapter.UpdatePerson(person); }, false);
      }
    }
    // The action is "delete", "create" or "update", according to the path taken.
    results.push_back(buildProcessResult(person.ID, device_id, action, outcome.raw, outcome.error));
    if (results.size() >= chunk) Publish(batch, results);

    // The probe runs only when the error text looks like a network failure. For example, with n=10
    // and the failure at i=3, the 6 persons after it are marked offline.
    if (isNetworkOrConnectionError(outcome.error) && hooks.is_device_offline(device_id)) {
      Logf("[SYNC] Device {} is unreachable via TCP. Aborting remaining {} {} tasks.", device_id, n - i - 1,
           is_delete ? "delete" : "person");
      Error offline(fmt::format("device {} is offline/unreachable", device_id));
      for (size_t k = i + 1; k < n; ++k)
        results.push_back(buildProcessResult(batch.persons[k].ID, device_id, Word(is_delete), "", offline));
      break;
    }
  }
  // Recorded before the last publication, so a reader of the results sees the state too.
  if (batch.tracked_removal && !removed.empty()) ConfirmRemovals(device_id, removed);
  // Sends whatever is left after the last full chunk. This includes the cancelled or offline
  // entries added just before the loop ended.
  Publish(batch, results);
  return {};
}

// Only IDs still pending for this device are confirmed. For example, pending {a,b} and input [b,c]
// give confirmed [b] and pending {a}. The confirmed IDs are then removed from the device's set in
// sync_state.json, so the next run no longer tries to delete them.
void PersonServiceImpl::Work::ConfirmRemovals(const std::string& device_id, const std::vector<std::string>& person_ids) {
  std::lock_guard lock(state_mu);
  auto pending = pending_removals.find(device_id);
  if (pending == pending_removals.end()) return;
  std::vector<std::string> confirmed;
  for (const auto& id : person_ids)
    if (pending->second.erase(id)) confirmed.push_back(id);
  // Drops the device's entry once nothing is pending, so a later confirmation returns at the first
  // lookup.
  if (pending->second.empty()) pending_removals.erase(pending);
  if (confirmed.empty()) return;
  auto state = LoadSyncState();
  if (!state) {
    Logf("[SYNC] Warning: could not load sync state to record deletions: {}", state.error());
    return;
  }
  auto entry = state->find(device_id);
  if (entry == state->end()) return;  // the device left the configuration meanwhile
  for (const auto& id : confirmed) entry->second.erase(id);
  if (auto saved = SaveSyncState(*state); !saved)
    Logf("[SYNC] Warning: failed to save sync state: {}", saved.error());
}

// Overlapping runs could interleave one run's update with another's delete and leave a
// person enrolled but untracked, so runs are serialised.
Result<void> PersonServiceImpl::SyncAllPersonsFromCloud(std::stop_token ctx, const std::string& transaction_id,
                                                        const std::optional<GetPeopleQueryParams>& params) {
  {
    // The wait uses the stop token, so a stopped waiter clears `sync_waiting_`, returns a failure
    // and never sets `sync_running_`.
    std::unique_lock lock(sync_mu_);
    if (sync_running_) {
      if (sync_waiting_) {
        Logf("[SYNC] Full sync (TX: {}) joined the waiting sync (TX: {})", transaction_id, *sync_waiting_);
        return {};
      }
      Logf("[SYNC] A full sync is already running; sync (TX: {}) waits for it", transaction_id);
      sync_waiting_ = transaction_id;
      bool started = sync_cv_.wait(lock, ctx, [&] { return !sync_running_; });
      sync_waiting_.reset();
      if (!started) return Fail("sync cancelled while waiting for the running sync");
    }
    sync_running_ = true;
  }
  // Runs outside the lock, so a new request can take the waiting slot or join it meanwhile.
  auto result = RunFullSync(ctx, transaction_id, params);
  {
    std::lock_guard lock(sync_mu_);
    // The "running" state covers only fetching, diffing and enqueuing. The queued device work is
    // not waited for.
    sync_running_ = false;
  }
  sync_cv_.notify_all();
  return result;
}

Result<void> PersonServiceImpl::RunFullSync(std::stop_token ctx, const std::string& transaction_id,
                                            const std::optional<GetPeopleQueryParams>& params) {
  // The tenant and at least one device are required before anything is fetched.
  auto cfg = GetAppConfig();
  if (!cfg) return Fail(Wrap("failed to get app config", cfg.error()));
  if (cfg->TenantID.empty()) return Fail("gateway is not paired with any tenant (TenantID is empty)");
  if (cfg->Devices.empty()) return Fail("no devices configured on this gateway");
  Logf("[SYNC] Starting full people sync from Cloud for Tenant: {}", cfg->TenantID);

  // The defaults are Include "accessible_device_ids", Status "ACTIVE", and Limit 100 when below 1.
  GetPeopleQueryParams query = params.value_or(GetPeopleQueryParams{});
  if (query.Include.empty()) query.Include = "accessible_device_ids";
  if (query.Status.empty()) query.Status = "ACTIVE";
  if (query.Limit < 1) query.Limit = 100;

  SyncState previous;
  // If the state can't be loaded, `previous` stays empty, so this run computes no deletions.
  if (auto loaded = LoadSyncState()) previous = std::move(*loaded);
  else Logf("[SYNC] Warning: could not load sync state, skipping delete-diff: {}", loaded.error());

  auto fetched = people_->FetchAllPeople(ctx, cfg->TenantID, query);
  if (!fetched) return Fail(Wrap("failed to fetch people from cloud", fetched.error()));
  const std::vector<Person>& persons = *fetched;

  // If the core returns no one while the state still tracks persons, the whole run is skipped and
  // the state file is left unchanged.
  if (persons.empty() && !previous.empty()) {
    size_t tracked = 0;
    for (auto& [device, ids] : previous) tracked += ids.size();
    if (tracked > 0) {
      Logf("[SYNC] ⚠️ Safety guard triggered: Core returned 0 people but prevState still has {} person(s) across {} "
           "device(s). Skipping sync to prevent mass deletion.",
           tracked, previous.size());
      return {};
    }
  }

  // Assignment, keeping the configuration's device order for dispatch.
  std::vector<std::string> configured;
  // Duplicate device IDs in the config are dropped, and the first one's position is kept.
  std::unordered_set<std::string> configured_set;
  for (const auto& d : cfg->Devices)
    if (configured_set.insert(d.ID).second) configured.push_back(d.ID);
  std::map<std::string, std::vector<Person>> lists;
  SyncState next;
  // Every configured device gets an entry, so a device with no one assigned is saved with an empty
  // set.
  for (const auto& id : configured) next[id];
  size_t assignments = 0;
  for (const auto& p : persons) {
    // A person whose status is set to anything other than ACTIVE is left out of `next`. On a
    // device that tracked them, that person is deleted.
    if (!p.Status.empty() && p.Status != "ACTIVE") continue;
    for (const auto& device_id : p.AccessibleDeviceIDs) {
      // Devices that are not configured are ignored, as are their assignments.
      if (!configured_set.count(device_id)) continue;
      lists[device_id].push_back(p);
      next[device_id].insert(p.ID);
      ++assignments;
    }
  }

  size_t previous_tracked = 0;
  for (auto& [device, ids] : previous)
    if (configured_set.count(device)) previous_tracked += ids.size();
  // This guard looks only at devices still configured, so state for devices that were removed
  // can't trigger it.
  if (!persons.empty() && assignments == 0 && previous_tracked > 0) {
    Logf("[SYNC] ⚠️ Safety guard triggered: Core returned {} people, but 0 accessible device assignments were found "
         "(prevState has {} tracked assignments). Skipping sync cycle to prevent mass deletion.",
         persons.size(), previous_tracked);
    return {};
  }

  // The count is of devices with at least one assignment, not of all configured devices.
  Logf("[SYNC] Fetched {} persons from Cloud. Dispatching across {} active devices...", persons.size(), lists.size());

  // Deletions first: a device's queue is FIFO, so they run before this run's updates.
  // A removal stays listed for its device until the device confirms it, so a delete that
  // fails (device offline, login refused, stopped, process ended) is tried again next run.
  std::map<std::string, std::set<std::string>> removals;
  // Only configured devices are compared. State for devices no longer configured is simply not
  // saved again, and no delete is sent for them.
  for (const auto& device_id : configured) {
    auto prev = previous.find(device_id);
    if (prev == previous.end()) continue;
    for (const auto& pid : prev->second)
      if (!next[device_id].count(pid)) removals[device_id].insert(pid);
  }
  // Removals stay in the saved state until confirmed. For example, previous {d1:{a,b}} and next
  // {d1:{a}} give removals {d1:{b}}, and {d1:{a,b}} is saved.
  SyncState to_save = next;
  for (const auto& [device_id, ids] : removals) to_save[device_id].insert(ids.begin(), ids.end());
  {
    // Saved before the deletes are enqueued: their confirmations edit this file.
    std::lock_guard lock(work_->state_mu);
    // This replaces the earlier run's pending set. An unconfirmed removal from that run is still
    // in the loaded state, so it is found again here.
    work_->pending_removals = removals;
    // A failed save is only logged. The deletes are still enqueued, and their confirmations will
    // edit whatever file is on disk.
    if (auto saved = SaveSyncState(to_save); !saved)
      Logf("[SYNC] Warning: failed to save sync state: {}", saved.error());
  }
  for (const auto& device_id : configured) {
    auto it = removals.find(device_id);
    if (it == removals.end()) continue;
    std::vector<Person> removed;
    for (const auto& pid : it->second) {
      // A delete batch carries only the person IDs.
      Person p;
      p.ID = pid;
      removed.push_back(std::move(p));
    }
    Logf("[SYNC] Device {}: {} person(s) removed from Cloud — enqueuing delete", device_id, removed.size());
    Enqueue(Action::kDelete, transaction_id, PersonAndDeviceIDs{std::nullopt, std::move(removed), {device_id}},
            /*tracked_removal=*/true);
  }
  // These are enqueued after all the deletes, so on each device's FIFO queue they run after that
  // device's deletes.
  for (const auto& device_id : configured) {
    auto it = lists.find(device_id);
    if (it == lists.end() || it->second.empty()) continue;
    UpdatePersonToDevices(transaction_id, PersonAndDeviceIDs{std::nullopt, it->second, {device_id}});
  }

  LogLine("[SYNC] People sync jobs enqueued successfully.");
  return {};
}

// Each call starts one more worker thread and returns success at once.
Result<void> PersonServiceImpl::StartPeriodicSyncLoop(std::stop_token ctx, Duration interval) {
  std::lock_guard lock(loops_mu_);
  loops_.emplace_back([this, ctx, interval](std::stop_token own) {
    // Ends with either the caller's context or this service.
    std::stop_source both;
    std::stop_callback a(ctx, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    std::stop_token stop = both.get_token();

    Logf("[SYNC-WORKER] Periodic people sync worker started (Interval: {})", FormatDuration(interval));
    // A stop during the first delay ends the worker without any sync.
    if (!SleepFor(stop, Timing().first_person_sync_delay)) return;
    std::string tx = PeriodicTransactionId();
    Logf("[SYNC-WORKER] Running initial background people sync (TX: {})", tx);
    // Sync errors are only logged, and the loop goes on.
    if (auto r = SyncAllPersonsFromCloud(stop, tx); !r) Logf("[SYNC-WORKER] Initial background sync error: {}", r.error());
    // The interval is counted from the end of the previous call, and that call only waits for
    // enqueuing, not device work.
    while (SleepFor(stop, interval)) {
      tx = PeriodicTransactionId();
      Logf("[SYNC-WORKER] Running periodic background people sync (TX: {})", tx);
      if (auto r = SyncAllPersonsFromCloud(stop, tx); !r)
        Logf("[SYNC-WORKER] Periodic background sync error: {}", r.error());
    }
    LogLine("[SYNC-WORKER] Periodic people sync worker stopped");
  });
  return {};
}

// The count adds the cancelled active tasks and the drained pending tasks over the chosen devices.
Result<int> PersonServiceImpl::StopSync(const std::string& transaction_id, const std::string& response_topic,
                                        const std::vector<std::string>& device_ids) {
  int count = 0;
  if (!device_ids.empty()) {
    for (const auto& id : device_ids) {
      // Blank IDs are skipped. A list of only blank IDs clears nothing, rather than clearing every
      // queue.
      if (id.empty()) continue;
      auto [cancelled, drained] = queue_->ClearDeviceQueue(id);
      count += cancelled + drained;
    }
  } else {
    auto [cancelled, drained] = queue_->ClearAllQueues();
    count = cancelled + drained;
  }
  Logf("[SYNC] StopSync completed. Stopped active and drained pending tasks: {} (TX: {}, Topic: {})", count,
       transaction_id, response_topic);
  // The reply is sent only with a topic and an adapter. Its outcome is ignored, and the count is
  // returned either way.
  if (!response_topic.empty() && responses_) {
    OrderedJson data = OrderedJson::object();
    data["clearedTasks"] = count;
    (void)responses_->PublishTransactionResponse(response_topic, transaction_id, true,
                                                 fmt::format("Sync stopped and {} task(s) cleared successfully", count),
                                                 data);
  }
  return count;
}

}  // namespace norvane
