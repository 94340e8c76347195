// The durable event outbox: the file (group commits, reopen, bounds, damage), and delivery
// until acknowledged against real peers (mosquitto, the fake core and its upload API).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "cloud/cloud_fixture.h"
#include "core/json.h"
#include "core/timing.h"
#include "devsim/core_sim.h"
#include "services/event_outbox.h"
#include "services/outbox_store.h"
#include "support/mosquitto.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::ConfigDir;
using testing::ScopedEnv;
using testing::WaitUntil;

// bytes is what the entry is charged against the store's byte bound; each call gets a fresh uid.
OutboxEntry Entry(const std::string& lane, int64_t bytes = 10) {
  OutboxEntry e;
  e.lane = lane;
  e.kind = 1;
  e.uid = NewUuidString();
  e.tenant = testing::kTenant;
  e.record = R"({"personId":"x"})";
  e.bytes = bytes;
  return e;
}

// Append reports through a callback; the promise turns that into a blocking call and stays alive
// on this frame until get returns.
Result<OutboxEntry> AppendSync(OutboxStore& store, OutboxEntry e) {
  std::promise<Result<OutboxEntry>> p;
  store.Append(std::move(e), [&](Result<OutboxEntry> r) { p.set_value(std::move(r)); });
  return p.get_future().get();
}

// Eight threads append twenty 10-byte entries each: 160 distinct ids and 1600 of the 2000 bytes.
TEST(OutboxStore, ConcurrentAppendsCommitReopenAndRespectTheByteBound) {
  testing::TempDir dir;
  const std::string path = dir.File("outbox.db");
  std::vector<int64_t> ids;
  {
    auto store = OutboxStore::Open(path, 2000);
    ASSERT_TRUE(store) << store.error().message();
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto r = AppendSync(**store, Entry("dev-" + std::to_string(t)));
          ASSERT_TRUE(r) << r.error().message();
          std::lock_guard lock(mu);
          ids.push_back(r->id);
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), 160u);
    EXPECT_EQ((*store)->Bytes(), 1600);
    // Past the bound: refused, and nothing accepted is touched.
    auto full = AppendSync(**store, Entry("dev-x", 401));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), kOutboxFull);
    std::sort(ids.begin(), ids.end());
    // Removes every other id in sorted order, 80 entries of 10 bytes, leaving 800; Flush runs
    // before the store goes out of scope.
    for (size_t i = 0; i < ids.size(); i += 2) (*store)->Remove(ids[i], 10);
    (*store)->Flush();
    EXPECT_EQ((*store)->Bytes(), 800);
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto store = OutboxStore::Open(path, 2000);
  ASSERT_TRUE(store);
  // The byte count is rebuilt on reopen, not reset.
  EXPECT_EQ((*store)->Bytes(), 800);
  auto left = (*store)->LoadAll();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 80u);
  // LoadAll comes back in id order, so survivor i is sorted id 2i+1: ids[1], ids[3] and so on.
  for (size_t i = 0; i < left->size(); ++i) EXPECT_EQ((*left)[i].id, ids[2 * i + 1]);
}

TEST(OutboxStore, PicturesStayOnDiskUntilStoredAndADamagedFileIsMovedAside) {
  testing::TempDir dir;
  const std::string path = dir.File("outbox.db");
  {
    auto store = OutboxStore::Open(path, 1 << 20);
    ASSERT_TRUE(store);
    auto e = Entry("dev");
    // A 5002-byte picture: two leading bytes then 5000 filler characters.
    e.image1 = std::string("\xFF\xD8", 2) + std::string(5000, 'p');
    e.has_image1 = true;
    auto r = AppendSync(**store, e);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->image1.empty());  // not kept in memory
    auto images = (*store)->Images(r->id);
    ASSERT_TRUE(images);
    EXPECT_EQ(images->first, e.image1);
    (*store)->UpdateRecord(r->id, R"({"captureImagePath":"a/b.jpg"})", true, false);
    (*store)->Flush();
    // After the update with its first flag set, the reloaded entry has lost image1 and holds the
    // new record.
    auto all = (*store)->LoadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_FALSE((*all)[0].has_image1);
    EXPECT_EQ((*all)[0].record, R"({"captureImagePath":"a/b.jpg"})");
  }
  // Not a database at all.
  dir.Write("outbox.db", std::string(8192, 'x'));
  // Open succeeds on the garbage file: it is renamed with a damaged- suffix and a new empty store
  // takes its place.
  auto store = OutboxStore::Open(path, 1 << 20);
  ASSERT_TRUE(store) << store.error().message();
  bool aside = false;
  for (const auto& f : fs::directory_iterator(dir.path()))
    if (f.path().filename().string().starts_with("outbox.db.damaged-")) aside = true;
  EXPECT_TRUE(aside);
  EXPECT_TRUE(AppendSync(**store, Entry("dev")));
  auto all = (*store)->LoadAll();
  ASSERT_TRUE(all);
  // Only the entry appended after reopening is there; nothing comes from the damaged file.
  EXPECT_EQ(all->size(), 1u);
}

// n orders events: it becomes the person ID p-n and a record time n seconds after a fixed base.
AccessEventSchema Event(const std::string& device, int n, std::string photo = {}) {
  AccessEventSchema e;
  e.DeviceInformation.ID = device;
  e.PersonInformation.ID = "p-" + std::to_string(n);
  e.PersonInformation.FirstName = "Person";
  e.AccessMethod = "face";
  e.Result = "success";
  e.RecordTime = Time::FromUnix(1700000000 + n);
  e.CaptureImageBytes.data = std::move(photo);
  return e;
}

// Same blocking pattern as AppendSync; the result is whether the outbox took the event.
bool AcceptSync(EventOutbox& outbox, const AccessEventSchema& e) {
  std::promise<bool> p;
  outbox.Accept(e, [&](bool ok) { p.set_value(ok); });
  return p.get_future().get();
}

// person id -> how often it reached the core; device order checked on the way.
std::map<std::string, int> Arrivals(const std::vector<std::string>& bodies, bool envelope) {
  std::map<std::string, int> seen;
  std::map<std::string, int> last_per_device;
  // Order is checked on first arrival only: on one device, p-3 then p-1 fails because 1 is not
  // above 3; repeats just raise the count.
  for (const auto& body : bodies) {
    auto j = ParseJson(body);
    EXPECT_TRUE(j) << body;
    if (!j) continue;
    // MQTT payloads wrap the record under data; HTTP bodies are the record itself.
    const Json& rec = envelope ? (*j)["data"] : *j;
    std::string person = rec["personId"].get<std::string>();
    std::string device = rec["accessControlDeviceId"].get<std::string>();
    int n = std::stoi(person.substr(2));
    if (seen[person]++ == 0) {
      EXPECT_GT(n, last_per_device[device]) << "out of order on " << device;
      last_per_device[device] = n;
    }
  }
  return seen;
}

class EventOutboxTest : public ::testing::Test {
 protected:
  // Retries wait between 20ms and 100ms; the 60s HTTP fallback keeps MQTT tests on the broker
  // unless a test lowers it.
  OutboxOptions Options(bool mqtt) {
    OutboxOptions o;
    o.path = cfg_.dir().File("outbox.db");
    o.mqtt_mode = mqtt;
    o.retry_first = 20ms;
    o.retry_max = 100ms;
    o.http_fallback_after = 60s;
    return o;
  }
  // Keeps only bodies the core answered with 200, so refused attempts during an outage are not
  // arrivals.
  std::vector<std::string> Delivered(const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& r : core_.Requests(path))
      if (r.status == 200) bodies.push_back(r.body);
    return bodies;
  }

  ConfigDir cfg_;
  devsim::CoreSim core_;
  ScopedEnv base_{"CORE_API_BASE_URL", core_.BaseUrl().c_str()};
  // The upload driver is set to the core, and UPLOAD_CAPTURE_IMAGE is cleared for every test.
  ScopedEnv driver_{"UPLOAD_STORAGE_DRIVER", "core"}, upload_{"UPLOAD_CAPTURE_IMAGE", nullptr};
};

TEST_F(EventOutboxTest, HttpModeRetriesARefusingCoreAndDeliversEachEventOnceInDeviceOrder) {
  core_.SetResponse("POST", "/api/public/access-scan", 500, "{}");
  auto outbox = EventOutbox::Open(Options(false), nullptr);
  ASSERT_TRUE(outbox) << outbox.error().message();
  // Odd n goes to dev-a, even n to dev-b, so each device has ten events to keep in order.
  for (int i = 1; i <= 20; ++i) ASSERT_TRUE(AcceptSync(**outbox, Event(i % 2 ? "dev-a" : "dev-b", i)));
  // At least four failed attempts prove retries happen while all 20 stay queued.
  ASSERT_TRUE(WaitUntil([&] { return (*outbox)->Status().failed >= 4; }, 10s));
  auto during = (*outbox)->Status();
  EXPECT_EQ(during.depth, 20u);
  EXPECT_FALSE(during.last_delivery);
  EXPECT_GT(during.bytes, 0);

  core_.ClearResponses();
  ASSERT_TRUE((*outbox)->WaitEmpty(10s));
  // Every person arrives exactly once, in increasing order per device.
  auto seen = Arrivals(Delivered("/api/public/access-scan"), false);
  EXPECT_EQ(seen.size(), 20u);
  for (auto& [person, n] : seen) EXPECT_EQ(n, 1) << person;
  auto after = (*outbox)->Status();
  EXPECT_EQ(after.delivered, 20u);
  EXPECT_TRUE(after.last_delivery);
  EXPECT_EQ(after.depth, 0u);
}

TEST_F(EventOutboxTest, WhatIsLeftOnDiskIsReplayedAfterAStart) {
  core_.SetResponse("POST", "/api/public/access-scan", 503, "{}");
  {
    auto outbox = EventOutbox::Open(Options(false), nullptr);
    ASSERT_TRUE(outbox);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(AcceptSync(**outbox, Event("dev-a", i)));
    (*outbox)->Drain(50ms);
  }
  // Until here the core refused, so the five were still on disk when the first outbox closed; the
  // second Open delivers them.
  core_.ClearResponses();
  auto outbox = EventOutbox::Open(Options(false), nullptr);
  ASSERT_TRUE(outbox);
  ASSERT_TRUE((*outbox)->WaitEmpty(10s));
  auto seen = Arrivals(Delivered("/api/public/access-scan"), false);
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(EventOutboxTest, APictureStoreThatFailsIsRetriedAndTheEventKeepsItsPicture) {
  core_.SetResponse("POST", "/api/system/public/files/upload", 503, "{}");
  auto outbox = EventOutbox::Open(Options(false), nullptr);
  ASSERT_TRUE(outbox);
  const std::string photo = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(4000, 'p');
  ASSERT_TRUE(AcceptSync(**outbox, Event("dev-a", 1, photo)));
  ASSERT_TRUE(AcceptSync(**outbox, Event("dev-a", 2)));
  ASSERT_TRUE(WaitUntil([&] { return (*outbox)->Status().pictures_failing; }, 10s));
  // The device's later event waits behind the one with the picture.
  EXPECT_EQ(core_.Count("/api/public/access-scan"), 0u);
  EXPECT_EQ((*outbox)->Status().depth, 2u);

  core_.ClearResponses();
  ASSERT_TRUE((*outbox)->WaitEmpty(10s));
  EXPECT_FALSE((*outbox)->Status().pictures_failing);
  auto uploads = core_.Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The upload holds the exact picture bytes, and the first delivered event points at the path the
  // upload returned.
  EXPECT_EQ(uploads[0].content, photo);
  auto bodies = Delivered("/api/public/access-scan");
  ASSERT_EQ(bodies.size(), 2u);
  auto first = ParseJson(bodies[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["personId"], "p-1");
  EXPECT_EQ((*first)["captureImagePath"], uploads[0].file_path);
}

TEST_F(EventOutboxTest, EntriesPastTheAgeBoundAreDroppedAndCounted) {
  core_.SetResponse("POST", "/api/public/access-scan", 500, "{}");
  auto o = Options(false);
  // With the core refusing, nothing can be delivered, so after 200ms every entry ages out and
  // counts as expired.
  o.max_age = 200ms;
  auto outbox = EventOutbox::Open(o, nullptr);
  ASSERT_TRUE(outbox);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(AcceptSync(**outbox, Event("dev-a", i)));
  ASSERT_TRUE(WaitUntil([&] { return (*outbox)->Status().expired == 3; }, 10s));
  EXPECT_EQ((*outbox)->Status().depth, 0u);
}

TEST_F(EventOutboxTest, AFullOutboxRefusesNewEventsAndKeepsTheAcceptedOnes) {
  core_.SetResponse("POST", "/api/public/access-scan", 500, "{}");
  auto o = Options(false);
  o.max_bytes = 2000;
  auto outbox = EventOutbox::Open(o, nullptr);
  ASSERT_TRUE(outbox);
  // Accepts until the first refusal; exactly one refusal is then counted, and every accepted event
  // still arrives once the core answers.
  int accepted = 0;
  while (AcceptSync(**outbox, Event("dev-a", accepted + 1))) ++accepted;
  EXPECT_GT(accepted, 0);
  EXPECT_EQ((*outbox)->Status().refused, 1u);
  core_.ClearResponses();
  ASSERT_TRUE((*outbox)->WaitEmpty(10s));
  EXPECT_EQ(Arrivals(Delivered("/api/public/access-scan"), false).size(), static_cast<size_t>(accepted));
}

class EventOutboxMqttTest : public EventOutboxTest {
 protected:
  void SetUp() override {
    client_ = ConnectBroker("127.0.0.1", broker_.port(), "outbox-test", nullptr, "", "");
    ASSERT_TRUE(client_);
  }
  // A reconnect ceiling of 1s lets the client return soon after the broker restarts.
  TimingPolicy fast_ = [] {
    TimingPolicy t;
    t.mqtt_reconnect_max = 1s;
    return t;
  }();
  // Declared before broker and client, so the timing applies when SetUp connects.
  ScopedTiming timing_{fast_};
  testing::MosquittoBroker broker_;
  MqttClientPtr client_;
};

TEST_F(EventOutboxMqttTest, EventsAcceptedWhileTheBrokerIsDownArriveOnceAfterItReturns) {
  auto outbox = EventOutbox::Open(Options(true), LinkTo(client_));
  ASSERT_TRUE(outbox);
  std::vector<std::string> bodies;
  {
    testing::TestSubscriber sub(broker_.port(), "core/event/#");
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(AcceptSync(**outbox, Event("dev-a", i)));
    // The first ten go out while the broker runs; this subscriber closes at the end of the block.
    ASSERT_TRUE(WaitUntil([&] { return sub.Count() == 10; }, 10s));
    for (auto& m : sub.Messages()) bodies.push_back(m.payload);
  }
  broker_.Stop();
  for (int i = 11; i <= 30; ++i) ASSERT_TRUE(AcceptSync(**outbox, Event(i % 2 ? "dev-a" : "dev-b", i)));
  // With the broker down all 20 stay queued.
  EXPECT_EQ((*outbox)->Status().depth, 20u);
  ASSERT_TRUE(broker_.Start());
  testing::TestSubscriber sub(broker_.port(), "core/event/#");
  ASSERT_TRUE((*outbox)->WaitEmpty(20s));
  ASSERT_TRUE(WaitUntil([&] { return sub.Count() >= 20; }, 10s));
  std::this_thread::sleep_for(300ms);  // time for a stray second copy to show
  for (auto& m : sub.Messages()) bodies.push_back(m.payload);
  auto seen = Arrivals(bodies, true);
  // 30 people, each seen once, across both broker lifetimes.
  EXPECT_EQ(seen.size(), 30u);
  for (auto& [person, n] : seen) EXPECT_EQ(n, 1) << person;
  auto env = ParseJson(bodies[0]);
  ASSERT_TRUE(env);
  // Envelopes name the fixture's tenant and gateway.
  EXPECT_EQ((*env)["tenantId"], testing::kTenant);
  EXPECT_EQ((*env)["gatewayId"], testing::kGateway);
}

TEST_F(EventOutboxMqttTest, WhileTheBrokerStaysAwayOldEntriesGoToTheCoreOverHttp) {
  auto o = Options(true);
  // At 300ms instead of 60s, entries waiting on a lost broker go to the core over HTTP.
  o.http_fallback_after = 300ms;
  auto outbox = EventOutbox::Open(o, LinkTo(client_));
  ASSERT_TRUE(outbox);
  broker_.Stop();
  // Waits until the client sees the broker gone, so the events are accepted while disconnected.
  ASSERT_TRUE(WaitUntil([&] { return !client_->IsConnected(); }, 10s));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(AcceptSync(**outbox, Event("dev-a", i)));
  ASSERT_TRUE((*outbox)->WaitEmpty(10s));
  auto seen = Arrivals(Delivered("/api/public/access-scan"), false);
  EXPECT_EQ(seen.size(), 5u);
}

}  // namespace
}  // namespace norvane
