/*
 * Builds an in-process harness around the person service: a temporary working directory holding a
 * saved gateway configuration, a device queue whose adapters are scripted in-memory terminals,
 * adapters that record publications instead of sending them, and a people source whose answer the
 * test sets. Every terminal writes each call into one shared TerminalLog and asks an optional fail
 * function, keyed by "device/call", whether to answer with an error, so tests can script faults
 * per device and operation. PersonWork wires these together and exposes them as public members.
 * Tests read the log and the recorded results, usually after WaitForResults, because queue work
 * runs on other threads.
 */
#pragma once
// In-process fixture for person work: a scripted terminal, a recording result publisher,
// a core whose register the test sets, and a gateway directory with config.json.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/integration_response_adapter.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/config_store.h"
#include "core/timing.h"
#include "services/device_queue_manager.h"
#include "services/person_service.h"
#include "support/null_adapters.h"
#include "support/test_support.h"

namespace norvane::testing {

// What every scripted terminal saw, by device id.
struct TerminalLog {
  // Guards both maps; ScriptedTerminal takes it directly when it changes enrolled.
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> calls;  // "login", "get:<id>", "create:<id>", ...
  // Person ids each device currently holds: create inserts, delete erases, and lookups fail for
  // ids not listed here. Tests may seed it before work starts.
  std::map<std::string, std::set<std::string>> enrolled;

  void Add(const std::string& device, std::string call) {
    std::lock_guard lock(mu);
    calls[device].push_back(std::move(call));
  }
  std::vector<std::string> Calls(const std::string& device) {
    std::lock_guard lock(mu);
    // Returns a copy taken under the lock; indexing with [] also creates an empty entry for a
    // device not seen before.
    return calls[device];
  }
  size_t Count(const std::string& device, const std::string& prefix) {
    std::lock_guard lock(mu);
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a prefix test, so "delete:" counts both "delete:p2" and
    // "delete:gone", and an empty prefix counts every call.
    for (auto& c : calls[device]) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

// A terminal in memory; `fail` may return an error text for a call ("update:p1") to script faults.
class ScriptedTerminal : public testing::NullDeviceAdapter {
 public:
  using FailFn = std::function<std::optional<std::string>(const std::string& call)>;
  ScriptedTerminal(std::string id, std::shared_ptr<TerminalLog> log, FailFn fail)
      : id_(std::move(id)), log_(std::move(log)), fail_(std::move(fail)) {}

  RawOutcome CreatePerson(const Person& p) override {
    // Every operation first logs itself and consults the fail function; a scripted error returns
    // before the enrolled set changes.
    if (auto e = Call("create:" + p.ID)) return RawFailure(Error(*e), "create-raw");
    std::lock_guard lock(log_->mu);
    log_->enrolled[id_].insert(p.ID);
    return RawSuccess("create-raw");
  }
  RawOutcome DeletePerson(const std::string& id) override {
    if (auto e = Call("delete:" + id)) return RawFailure(Error(*e), "delete-raw");
    std::lock_guard lock(log_->mu);
    log_->enrolled[id_].erase(id);
    return RawSuccess("delete-raw");
  }
  Outcome<std::optional<Person>> GetPersonByID(const std::string& id) override {
    if (auto e = Call("get:" + id)) return Outcome<std::optional<Person>>::Failure(Error(*e));
    std::lock_guard lock(log_->mu);
    // An id never created on this terminal answers "person not found"; the create/update test
    // shows the work then takes the create path.
    if (!log_->enrolled[id_].count(id)) return Outcome<std::optional<Person>>::Failure(Error("person not found"));
    Person p;
    p.ID = id;
    return Outcome<std::optional<Person>>::Success(p);
  }
  Result<std::string> Login() override {
    if (auto e = Call("login")) return Fail(*e);
    return std::string("session");
  }
  RawOutcome UpdatePerson(const Person& p) override {
    if (auto e = Call("update:" + p.ID)) return RawFailure(Error(*e), "update-raw");
    // Updates leave the enrolled set as it is.
    return RawSuccess("update-raw");
  }

 private:
  std::optional<std::string> Call(const std::string& call) {
    log_->Add(id_, call);
    // The log records the bare call while the fail function sees it prefixed with the device id,
    // e.g. "d1/update:p1"; with no fail function every call succeeds.
    return fail_ ? fail_(id_ + "/" + call) : std::nullopt;
  }
  std::string id_;
  std::shared_ptr<TerminalLog> log_;
  FailFn fail_;
};

// Records every publication of process results instead of sending it.
class RecordingResults : public IntegrationResponseAdapter {
 public:
  RecordingResults() : IntegrationResponseAdapter(nullptr) {}
  Result<void> PublishProcessResult(const std::string& tx, const std::optional<std::string>& session,
                                    const std::vector<ProcessResultItem>& results) override {
    // A slow core: each publication takes this long to be answered.
    if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The lock is taken only after the delay, so simultaneous publishers sleep side by side
    // instead of queuing behind each other.
    std::lock_guard lock(mu);
    publications.push_back({tx, session, results});
    return {};
  }
  struct Publication {
    std::string tx;
    std::optional<std::string> session;
    std::vector<ProcessResultItem> results;
  };
  std::vector<Publication> Snapshot() {
    std::lock_guard lock(mu);
    return publications;
  }
  std::vector<ProcessResultItem> All() {
    std::vector<ProcessResultItem> out;
    // Flattens publications in the order recorded, so index i is the i-th reported person across
    // all chunks.
    for (auto& p : Snapshot()) out.insert(out.end(), p.results.begin(), p.results.end());
    return out;
  }
  std::mutex mu;
  std::vector<Publication> publications;
  // Milliseconds each publication sleeps; atomic so a test can change it while queue threads
  // publish.
  std::atomic<int> delay_ms{0};
};

class RecordingResponses : public TransactionResponseAdapter {
 public:
  RecordingResponses() : TransactionResponseAdapter(nullptr) {}
  Result<void> PublishTransactionResponse(const std::string& topic, const std::string& tx, bool success,
                                          const std::string& message, const OrderedJson& data) override {
    std::lock_guard lock(mu);
    // The data is stored as dumped JSON text so tests can compare it as a string.
    sent.push_back({topic, tx, success, message, DumpJson(data)});
    return {};
  }
  struct Sent {
    std::string topic, tx;
    bool success;
    std::string message, data;
  };
  std::mutex mu;
  std::vector<Sent> sent;
};

// A core register set by the test.
class FixedPeople : public PersonAdapter {
 public:
  FixedPeople() : PersonAdapter("http://127.0.0.1:1", "key") {}
  Result<std::vector<Person>> FetchAllPeople(std::stop_token, const std::string&,
                                             const std::optional<GetPeopleQueryParams>& q) override {
    if (before_fetch) before_fetch(q);
    std::lock_guard lock(mu);
    // last_query is recorded even when error is set, and a set error takes precedence over people.
    last_query = q;
    if (error) return Fail(*error);
    return people;
  }
  std::mutex mu;
  std::vector<Person> people;
  std::optional<std::string> error;
  std::optional<GetPeopleQueryParams> last_query;
  // Runs first in every fetch, without the lock (a test may block here).
  std::function<void(const std::optional<GetPeopleQueryParams>&)> before_fetch;
};

// Defaults to status ACTIVE and no device access; FullName is derived from the id.
inline Person MakePerson(const std::string& id, std::vector<std::string> devices = {}, std::string status = "ACTIVE") {
  Person p;
  p.ID = id;
  p.FullName = "Person " + id;
  p.Status = std::move(status);
  p.AccessibleDeviceIDs = std::move(devices);
  return p;
}

inline std::vector<Person> MakePersons(size_t n, std::vector<std::string> devices = {}, const std::string& prefix = "p") {
  std::vector<Person> out;
  // Ids are prefix plus index, so MakePersons(3) gives p0, p1 and p2, all sharing the same device
  // list.
  for (size_t i = 0; i < n; ++i) out.push_back(MakePerson(prefix + std::to_string(i), devices));
  return out;
}

// A gateway directory with a paired configuration and the person service over scripted terminals.
class PersonWork {
 public:
  explicit PersonWork(std::vector<std::string> device_ids, ScriptedTerminal::FailFn fail = nullptr)
      : chdir_(dir_.path()), timing_(FastTimingNoPacing()) {
    AppConfig cfg;
    cfg.GatewayID = "9b0c1f2e-3d4a-4b5c-8d6e-7f8091a2b3c4";
    cfg.TenantID = "1f2e3d4c-5b6a-4798-8a9b-0c1d2e3f4a5b";
    for (auto& id : device_ids) {
      AccessControlDevice d;
      d.ID = id;
      d.Model = "SHENXING";
      d.IPAddress = "127.0.0.1";
      cfg.Devices.push_back(d);
    }
    (void)SaveAppConfig(cfg);
    DeviceQueueHooks hooks;
    // The queue asks for an adapter per device; each call builds a fresh ScriptedTerminal that
    // shares log and the fail function with all others.
    hooks.device_adapter = [this, fail](const AccessControlDevice& d) -> Result<std::unique_ptr<DeviceAdapter>> {
      return std::unique_ptr<DeviceAdapter>(std::make_unique<ScriptedTerminal>(d.ID, log, fail));
    };
    queue = std::make_shared<DeviceQueueManager>(hooks);
    PersonServiceHooks ph;
    ph.is_device_offline = [this](const std::string& id) {
      // offline_checks lets tests see how often the service asked; offline_devices is a plain set,
      // so tests fill it before starting work.
      offline_checks++;
      return offline_devices.count(id) > 0;
    };
    // Defaults to 2; PacingFollowsOnlineServers expects deletes to run without pacing delay at
    // that count.
    ph.count_online_servers = [this] { return online_servers.load(); };
    service = std::make_unique<PersonServiceImpl>(results, responses, people, queue, ph);
  }

  static TimingPolicy FastTimingNoPacing() {
    TimingPolicy t = FastTiming();
    // Only the pauses for zero and one online server are zeroed; with the default of two servers
    // the pacing test expects no pause anyway.
    t.pacing_no_server = Duration::zero();
    t.pacing_one_server = Duration::zero();
    return t;
  }

  // Waits until `n` results were published.
  bool WaitForResults(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    // Counts individual result items across all publications, not publications; returns false once
    // the timeout passes, 10 s by default.
    return WaitUntil([&] { return results->All().size() >= n; }, timeout);
  }

  TempDir dir_;
  ScopedChdir chdir_;
  // Installed for the fixture's lifetime; a test may stack another ScopedTiming on top of it.
  ScopedTiming timing_;
  std::shared_ptr<TerminalLog> log = std::make_shared<TerminalLog>();
  std::shared_ptr<RecordingResults> results = std::make_shared<RecordingResults>();
  std::shared_ptr<RecordingResponses> responses = std::make_shared<RecordingResponses>();
  std::shared_ptr<FixedPeople> people = std::make_shared<FixedPeople>();
  std::set<std::string> offline_devices;
  std::atomic<int> offline_checks{0};
  std::atomic<int> online_servers{2};
  // The queue goes first at destruction, so no task outlives the service it calls.
  std::unique_ptr<PersonServiceImpl> service;
  std::shared_ptr<DeviceQueueManager> queue;
};

}  // namespace norvane::testing
