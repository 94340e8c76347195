// Person sync end to end: the fake core's register, real terminal and face-server
// simulators, the real queue and adapters, results posted back to the core (HTTP) or
// published on the broker (MQTT).

#include <gtest/gtest.h>


#include <atomic>
#include <set>

#include "cloud/integration_response_adapter.h"
#include "cloud/mqtt_client.h"
#include "cloud/person_adapter.h"
#include "cloud/transaction_response_adapter.h"
#include "core/config_store.h"
#include "core/timing.h"
#include "devsim/b3r_sim.h"
#include "devsim/core_sim.h"
#include "devsim/shenxing_sim.h"
#include "services/device_queue_manager.h"
#include "services/online_servers.h"
#include "services/person_service.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/numbered_person.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

// The tenant and gateway IDs written into every config this file saves.
constexpr const char* kTenant = "1f2e3d4c-5b6a-4798-8a9b-0c1d2e3f4a5b";
constexpr const char* kGateway = "9b0c1f2e-3d4a-4b5c-8d6e-7f8091a2b3c4";

// FastTiming with both pacing delays set to zero, so pacing adds no time to these large batches.
TimingPolicy NoPacing() {
  TimingPolicy t = FastTiming();
  t.pacing_no_server = Duration::zero();
  t.pacing_one_server = Duration::zero();
  return t;
}

AccessControlDevice Terminal(const std::string& id, const devsim::ShenXingSim& sim) {
  AccessControlDevice d;
  d.ID = id;
  d.Model = "SHENXING";
  d.IPAddress = sim.Address();
  d.Username = "admin";
  d.Password = "admin";
  return d;
}

// Parses without exceptions. A body that is not JSON or has no data key counts as zero results.
size_t ResultCount(const devsim::CoreRequest& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.contains("data")) return 0;
  return j["data"]["results"].size();
}

// Returns the result count of every POST to the person-sync result endpoint, in the order the core
// recorded them.
std::vector<size_t> PostedChunks(const devsim::CoreSim& core) {
  std::vector<size_t> out;
  for (auto& r : core.Requests("/api/public/process-person-sync-result")) out.push_back(ResultCount(r));
  return out;
}

size_t PostedResults(const devsim::CoreSim& core) {
  size_t n = 0;
  for (auto c : PostedChunks(core)) n += c;
  return n;
}

// A gateway directory, the fake core and the person service wired as in production,
// with no MQTT client unless one is given.
struct Gateway {
  explicit Gateway(MqttClientPtr mqtt = nullptr)
      : chdir(dir.path()), timing(NoPacing()), base_env("CORE_API_BASE_URL", core.BaseUrl().c_str()) {
    ResetOnlineServerCount();
    queue = std::make_shared<DeviceQueueManager>();
    service = std::make_unique<PersonServiceImpl>(std::make_shared<IntegrationResponseAdapter>(LinkTo(mqtt)),
                                                  std::make_shared<TransactionResponseAdapter>(LinkTo(mqtt)),
                                                  NewPersonAdapter(), queue);
  }

  void Configure(std::vector<AccessControlDevice> devices, std::vector<AccessControlServer> servers = {}) {
    AppConfig cfg;
    cfg.GatewayID = kGateway;
    cfg.TenantID = kTenant;
    cfg.Devices = std::move(devices);
    cfg.Servers = std::move(servers);
    // ASSERT_TRUE inside this void helper returns only from Configure, not from the calling test.
    ASSERT_TRUE(SaveAppConfig(cfg));
  }

  TempDir dir;
  ScopedChdir chdir;
  ScopedTiming timing;
  devsim::CoreSim core;
  ScopedEnv base_env;
  std::unique_ptr<PersonServiceImpl> service;
  std::shared_ptr<DeviceQueueManager> queue;
};

TEST(PersonSyncIntegration, FullSyncThenDeletesExactlyWhatTheCoreDropped) {
  devsim::ShenXingSim t1, t2;
  devsim::B3RSim b3r;
  b3r.SetImage("face.jpg", std::string("\xFF\xD8\xFF\xE0 face", 9));
  Gateway gw;

  AccessControlServer server;
  server.ID = "srv-1";
  server.Name = "b3r";
  server.Model = "B3R";
  server.IPAddress = b3r.BaseAddress();
  server.Username = "admin";
  server.Password = "admin";
  AccessControlDevice camera;
  camera.ID = "cam-1";
  camera.Model = "B3R";
  camera.IPAddress = "127.0.0.1";
  camera.AccessControlServerID = "srv-1";
  gw.Configure({Terminal("t1", t1), Terminal("t2", t2), camera}, {server});

  // 230 persons: all on t1, every second one on t2, the first ten on the server's camera.
  std::vector<Person> people;
  for (int i = 0; i < 230; ++i) {
    Person p = testing::NumberedPerson(i, {"t1"});
    if (i % 2 == 0) p.AccessibleDeviceIDs.push_back("t2");
    if (i < 10) {
      p.AccessibleDeviceIDs.push_back("cam-1");
      p.FaceImagePath = b3r.ImageURL("face.jpg");
    }
    people.push_back(p);
  }
  gw.core.SetPeople(people);

  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx-full"));
  EXPECT_EQ(gw.core.Count("/api/public/people"), 3u);  // pages of 100, 100, 30
  // One result per person and device: 230 on t1, 115 on t2 (the even indices from 0 to 229) and 10
  // on the camera, 355 in all.
  const size_t expected = 230 + 115 + 10;
  ASSERT_TRUE(WaitUntil([&] { return PostedResults(gw.core) >= expected; }, std::chrono::seconds(60)));
  EXPECT_EQ(t1.PersonCount(), 230u);
  EXPECT_EQ(t2.PersonCount(), 115u);
  EXPECT_EQ(b3r.Faces().size(), 10u);
  for (auto& r : gw.core.Requests("/api/public/process-person-sync-result")) {
    // Every result post must carry a valid signature and no FAILED status. The body is cut to 400
    // characters in the failure message.
    EXPECT_TRUE(r.signature_valid);
    EXPECT_EQ(r.body.find("\"FAILED\""), std::string::npos) << r.body.substr(0, 400);
  }

  // The core drops five persons from t1.
  std::set<std::string> dropped;
  for (int i = 0; i < 5; ++i) {
    // Removes each person's first device entry, which is t1, as given to NumberedPerson(i,
    // {"t1"}).
    people[i].AccessibleDeviceIDs.erase(people[i].AccessibleDeviceIDs.begin());
    dropped.insert(people[i].ID);
  }
  gw.core.SetPeople(people);
  // The request logs are cleared so the counts and the order check below cover only the second
  // run.
  gw.core.ClearRequests();
  t1.ClearRequests();
  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx-next"));
  // 5 deletion results, plus 225 on t1, 115 on t2 and 10 on the camera.
  const size_t second = 5 + 225 + 115 + 10;
  ASSERT_TRUE(WaitUntil([&] { return PostedResults(gw.core) >= second; }, std::chrono::seconds(60)));
  EXPECT_EQ(t1.PersonCount(), 225u);
  for (auto& id : dropped) EXPECT_EQ(t1.Persons().count(id), 0u) << id;

  // On t1 the five deletions come before any look-up, creation or update of this run.
  std::set<std::string> deleted;
  bool person_work_seen = false;
  for (auto& r : t1.Requests()) {
    // rfind(prefix, 0) == 0 is a prefix test. A DELETE on an item path counts as a deletion, and
    // any other request under /api/persons/item counts as person work.
    bool is_delete = r.method == "DELETE" && r.target.rfind("/api/persons/item/", 0) == 0;
    if (is_delete) {
      EXPECT_FALSE(person_work_seen) << "delete after person work: " << r.target;
      deleted.insert(r.target.substr(std::string("/api/persons/item/").size()));
    } else if (r.target.rfind("/api/persons/item", 0) == 0) {
      person_work_seen = true;
    }
  }
  // Exactly the five dropped IDs were deleted, and no others.
  EXPECT_EQ(deleted, dropped);
  EXPECT_EQ(t2.PersonCount(), 115u);
}

// A person revoked while the terminal is offline stays tracked and is deleted once the
// terminal is back, without the core sending anything again.
TEST(PersonSyncIntegration, RevokedPersonIsDeletedWhenTheTerminalIsBack) {
  devsim::ShenXingSim t1;
  Gateway gw;
  gw.Configure({Terminal("t1", t1)});
  // Builds the same person for a given index every time, so IDs match across runs.
  auto person = [](int i, const char* status) {
    Person p;
    p.ID = fmt::format("00000000-0000-4000-8000-{:012}", i);
    p.FirstName = "First" + std::to_string(i);
    p.LastName = "Last";
    p.FullName = p.FirstName + " Last";
    p.Status = status;
    p.AccessibleDeviceIDs = {"t1"};
    return p;
  };
  const std::string kept = person(0, "ACTIVE").ID, revoked = person(1, "ACTIVE").ID;
  auto results_in = [&](size_t n) {
    return WaitUntil([&] { return PostedResults(gw.core) >= n; }, std::chrono::seconds(30));
  };
  // Reads the person IDs the gateway tracks for t1 from sync_state.json.
  auto state = [&] {
    auto s = nlohmann::json::parse(gw.dir.Read("sync_state.json"));
    std::set<std::string> ids;
    for (auto& id : s["t1"]) ids.insert(id.get<std::string>());
    return ids;
  };

  gw.core.SetPeople({person(0, "ACTIVE"), person(1, "ACTIVE")});
  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx-1"));
  ASSERT_TRUE(results_in(2));
  ASSERT_EQ(t1.PersonCount(), 2u);

  // The core revokes one person while the terminal is unreachable.
  gw.core.SetPeople({person(0, "ACTIVE"), person(1, "INACTIVE")});
  AccessControlDevice offline = Terminal("t1", t1);
  // A free port with no listener, so t1 cannot be reached on this run.
  offline.IPAddress = "127.0.0.1:" + std::to_string(FreePort());
  gw.Configure({offline});
  gw.core.ClearRequests();
  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx-2"));
  // Both persons still get a result, and each carries the failure text.
  ASSERT_TRUE(results_in(2));
  for (auto& r : gw.core.Requests("/api/public/process-person-sync-result"))
    EXPECT_NE(r.body.find("setup person to devices failed"), std::string::npos) << r.body;
  EXPECT_EQ(t1.Persons().count(revoked), 1u);
  EXPECT_EQ(state(), (std::set<std::string>{kept, revoked})) << "the unconfirmed removal stays tracked";

  // Back online: the next run deletes the revoked person and stops tracking it.
  gw.Configure({Terminal("t1", t1)});
  gw.core.ClearRequests();
  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx-3"));
  ASSERT_TRUE(results_in(2));
  EXPECT_EQ(t1.Persons().count(revoked), 0u);
  EXPECT_EQ(t1.Persons().count(kept), 1u);
  EXPECT_EQ(state(), (std::set<std::string>{kept}));

  // Nothing is left to delete afterwards.
  gw.core.ClearRequests();
  t1.ClearRequests();
  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx-4"));
  // Waits for any result of this run before checking that t1 received no DELETE.
  ASSERT_TRUE(results_in(1));
  for (auto& r : t1.Requests()) EXPECT_NE(r.method, "DELETE") << r.target;
}

TEST(PersonSyncIntegration, ResultsPostedInChunksWithoutMqtt) {
  devsim::ShenXingSim t1;
  Gateway gw;
  gw.Configure({Terminal("t1", t1)});
  std::vector<Person> people;
  for (int i = 0; i < 250; ++i) {
    Person p;
    p.ID = "p" + std::to_string(i);
    p.FullName = "P " + std::to_string(i);
    p.Status = "ACTIVE";
    p.AccessibleDeviceIDs = {"t1"};
    people.push_back(p);
  }
  gw.core.SetPeople(people);
  ASSERT_TRUE(gw.service->SyncAllPersonsFromCloud({}, "tx"));
  ASSERT_TRUE(WaitUntil([&] { return PostedResults(gw.core) >= 250; }, std::chrono::seconds(60)));
  // With no MQTT client, 250 results are posted over HTTP in chunks of 100, 100 and 50.
  EXPECT_EQ(PostedChunks(gw.core), (std::vector<size_t>{100, 100, 50}));
}

TEST(PersonSyncIntegration, ResultsPublishedInChunksOverMqtt) {
  MosquittoBroker broker({"max_queued_messages 0"});
  // This client is handed to the gateway, which publishes results through it.
  auto client = ConnectBroker("127.0.0.1", broker.port(), "person-sync-test", nullptr, "", "");
  ASSERT_TRUE(client);

  // A plain subscriber counting results per publication; declared after what its callback
  // uses, so it goes first.
  std::mutex mu;
  std::vector<size_t> chunks;
  MqttPeerOptions counter;
  counter.client_id = "result-counter";
  counter.on_message = [&](const MqttPeer::Message& m) {
    auto j = nlohmann::json::parse(m.payload, nullptr, false);
    std::lock_guard lock(mu);
    // A payload that is not JSON is recorded as a chunk of 0.
    chunks.push_back(j.is_discarded() ? 0 : j["data"]["results"].size());
  };
  MqttPeer sub(broker.port(), counter);
  sub.Subscribe("core/process/result");

  devsim::ShenXingSim t1;
  Gateway gw(client);
  gw.Configure({Terminal("t1", t1)});
  PersonAndDeviceIDs batch;
  for (int i = 0; i < 250; ++i) {
    Person p;
    p.ID = "p" + std::to_string(i);
    p.FullName = "P";
    batch.PersonDataList.push_back(p);
  }
  batch.DeviceIDs = {"t1"};
  // One update of 250 persons onto t1 under a fixed transaction ID.
  gw.service->UpdatePersonToDevices("3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a", batch);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return chunks.size() >= 3;
      },
      std::chrono::seconds(60)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(chunks, (std::vector<size_t>{100, 100, 50}));
  }
  // With MQTT present, nothing is posted to the core's result endpoint.
  EXPECT_EQ(gw.core.Count("/api/public/process-person-sync-result"), 0u);
  client->Disconnect(std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace norvane::testing
