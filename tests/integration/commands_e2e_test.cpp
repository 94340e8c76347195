// The gateway executable driven over MQTT by a plain client, as the core drives it: real
// mosquitto, the fake core and terminal and face-server simulators, all on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/config_store.h"
#include "core/json.h"
#include "core/records.h"
#include "core/text.h"
#include "devsim/b3r_sim.h"
#include "devsim/core_sim.h"
#include "devsim/shenxing_sim.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/numbered_person.h"
#include "support/test_support.h"

namespace norvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These are the fixed identifiers the gateway starts paired with. The gateway ID is also the first
// level of every command topic, as in kGateway + "/devices/status".
constexpr const char* kTenant = "3a4b5c6d-7e8f-4a0b-9c1d-2e3f4a5b6c7d";
constexpr const char* kGateway = "6f5e4d3c-2b1a-4098-8f7e-6d5c4b3a2910";

// A plain MQTT client: sees everything on the broker and publishes commands.
class CoreClient {
 public:
  // A broker message with a JSON view of its payload. It is built by copying MqttPeer::Message
  // into its base, so topic, payload and the arrival time at come along.
  struct Message : MqttPeer::Message {
    Json Body() const {
      auto j = ParseJson(payload);
      // A payload that does not parse yields a default-constructed Json instead of failing here.
      return j ? *j : Json();
    }
  };

  // The client ID carries a free port number, so clients made one after another do not clash.
  // Subscribing to "#" records every message on the broker, including the client's own published
  // commands, so Size() and every from index count those too.
  explicit CoreClient(int port) : peer_(port, "core-" + std::to_string(FreePort())) { peer_.Subscribe("#"); }

  void Publish(const std::string& topic, const std::string& payload) { peer_.Publish(topic, payload); }

  // The first message from `from` on that satisfies `match`.
  std::optional<Message> WaitFor(const std::function<bool(const Message&)>& match, std::chrono::milliseconds timeout,
                                 size_t from = 0) {
    std::optional<Message> found;
    // The predicate is run over the whole recorded list each time the peer checks it. The first
    // match at or after index from is copied out through found, which stays nullopt if the timeout
    // passes first.
    peer_.WaitUntil(
        [&](const std::vector<MqttPeer::Message>& all) {
          for (size_t i = from; i < all.size(); ++i)
            if (Message m{all[i]}; match(m)) {
              found = std::move(m);
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }
  std::optional<Message> WaitOnTopic(const std::string& topic, std::chrono::milliseconds timeout, size_t from = 0) {
    // The topic must match exactly; no MQTT wildcard is interpreted here.
    return WaitFor([&](const Message& m) { return m.topic == topic; }, timeout, from);
  }
  size_t Size() { return peer_.Count(); }
  std::vector<Message> Since(size_t from) {
    std::vector<Message> out;
    // Copies everything recorded from index from onward, wrapped so that Body() is available on
    // each.
    for (auto& m : peer_.Since(from)) out.push_back({std::move(m)});
    return out;
  }

 private:
  MqttPeer peer_;
};

// Builds a SHENXING terminal entry whose name equals its ID, pointing at the given simulator
// address with the admin login.
AccessControlDevice Terminal(const std::string& id, const std::string& address) {
  AccessControlDevice d;
  d.ID = id;
  d.Name = id;
  d.Model = "SHENXING";
  d.IPAddress = address;
  d.Username = "admin";
  d.Password = "admin";
  return d;
}

// Builds a B3R face-server entry addressed at the simulator's base address.
AccessControlServer FaceServer(const std::string& id, const devsim::B3RSim& sim) {
  AccessControlServer s;
  s.ID = id;
  s.Name = id;
  s.Model = "B3R";
  s.IPAddress = sim.BaseAddress();
  s.Username = "admin";
  s.Password = "admin";
  return s;
}

// The gateway executable in a fresh directory of its own (outside /tmp unless the build
// is there, where it keeps the working directory it is started in).
class GatewayProcess {
 public:
  GatewayProcess(const AppConfig& config, std::map<std::string, std::string> env) {
    // The program is copied into a new directory under the build tree's e2e-tests folder. It is
    // started with that directory as its working directory, next to a config.json written from
    // config.
    std::string parent = std::string(NORVANE_BUILD_DIR) + "/e2e-tests";
    fs::create_directories(parent);
    std::string tmpl = parent + "/gw-XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is passed through
    // data(). It returns null on failure.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::copy_file(BuiltProgram("norvane-gateway"), dir_ + "/norvane-gateway");
    std::ofstream(dir_ + "/config.json") << configstore::Serialize(config);
    // emplace never overwrites, so variables the caller set keep their values. Every other name in
    // this list is given the same marker string instead.
    for (const char* name : {"GATEWAY_COMMUNICATION_MODE", "MQTT_ENABLED", "MQTT_BROKER_ADDRESS", "MQTT_BROKER_PORT",
                             "MQTT_CLIENT_ID", "GATEWAY_ID", "GATEWAY_NAME", "TENANT_ID", "CORE_API_BASE_URL",
                             "DESTINATION_HOST_ADDRESS", "GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "SYNC_INTERVAL_MINUTES",
                             "NORVANE_TEST_TIME_SCALE", "CHECK_FACE_DEVICE_HOST_ADDRESS", "PROCESS_RESULT_CHUNK_SIZE",
                             "S3_BUCKET_NAME", "S3_ENDPOINT", "UPLOAD_STORAGE_DRIVER", "STORAGE_DRIVER"})
      env.emplace(name, "\x01unset");
    // Assigned with operator[], so this free port replaces any value the caller passed.
    env["API_SERVICE_PORT"] = std::to_string(FreePort());
    child_ = std::make_unique<ChildProcess>(std::vector<std::string>{dir_ + "/norvane-gateway"}, env, dir_);
  }
  // A still-running gateway gets SIGTERM and up to five seconds to stop. The child is released
  // before the directory is removed, and the error_code overload keeps a removal failure from
  // throwing out of the destructor.
  ~GatewayProcess() {
    if (child_->Running()) {
      child_->Signal(SIGTERM);
      child_->Wait(5s);
    }
    child_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ChildProcess& child() { return *child_; }
  std::string Stderr() const { return child_->Stderr(); }
  // Reads back the config.json the gateway may rewrite. An unreadable or unparsable file yields a
  // default AppConfig, so callers that poll simply keep waiting.
  AppConfig Config() const {
    std::ifstream in(dir_ + "/config.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto c = Unmarshal<AppConfig>(text);
    return c ? *c : AppConfig{};
  }
  size_t Count(const std::string& fragment) const {
    std::string err = Stderr();
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count: fragment "aa" in
    // "aaa" counts 2.
    for (size_t at = err.find(fragment); at != std::string::npos; at = err.find(fragment, at + 1)) ++n;
    return n;
  }

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> child_;
};

// Returns the default config with this file's tenant and gateway IDs filled in, so the gateway
// starts paired, plus the given devices and servers.
AppConfig PairedConfig(std::vector<AccessControlDevice> devices, std::vector<AccessControlServer> servers = {}) {
  AppConfig c = configstore::DefaultAppConfig();
  c.GatewayID = kGateway;
  c.TenantID = kTenant;
  c.GatewayName = "E2E Gateway";
  c.Devices = std::move(devices);
  c.Servers = std::move(servers);
  return c;
}

// Builds the environment for MQTT mode against the local broker and fake core. The client ID is
// made unique with a free port number, and the keep-alive interval is an hour, far longer than any
// of these tests runs.
std::map<std::string, std::string> MqttEnv(const MosquittoBroker& broker, const devsim::CoreSim& core) {
  return {{"GATEWAY_COMMUNICATION_MODE", "MQTT"},
          {"MQTT_BROKER_ADDRESS", "127.0.0.1"},
          {"MQTT_BROKER_PORT", std::to_string(broker.port())},
          {"MQTT_CLIENT_ID", "gw-e2e-" + std::to_string(FreePort())},
          {"CORE_API_BASE_URL", core.BaseUrl()},
          {"CORE_API_SECRET_KEY", core.secret_key()},
          {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "3600"}};
}

// Waits until the gateway announced itself ONLINE (its subscriptions are made before that).
bool WaitOnline(CoreClient& core_client, size_t from = 0, std::chrono::milliseconds timeout = 20s) {
  // Matches any status message whose payload contains ONLINE. from lets a caller ignore
  // announcements made before a given point.
  return core_client
      .WaitFor([](const CoreClient::Message& m) { return m.topic == "core/gateway/status" && Contains(m.payload, "ONLINE"); },
               timeout, from)
      .has_value();
}

std::string Command(const std::string& tx, const std::string& response_topic, const std::string& data = "") {
  // The envelope is built by concatenation without escaping, so tx and response_topic must not
  // contain quotes and data must already be JSON text. Command("t", "r", "{}") gives
  // {"transactionId":"t","responseTopic":"r","data":{}}, and an empty data leaves the key out.
  std::string s = R"({"transactionId":")" + tx + R"(","responseTopic":")" + response_topic + "\"";
  if (!data.empty()) s += R"(,"data":)" + data;
  return s + "}";
}

// Produces a UUID-shaped ID with i zero-padded into the last group of 12 digits: TxFor(7) ends in
// -000000000007.
std::string TxFor(int i) { return fmt::format("00000000-0000-4000-8000-{:012}", i); }

// Every command of the table, by every spelling, sent as the core sends it.
TEST(CommandsEndToEnd, EveryCommandIsAnsweredOrTakesEffect) {
  MosquittoBroker broker;
  devsim::CoreSim core("e2e-key");
  devsim::ShenXingSim t1, t2;
  devsim::B3RSim b3r;
  CoreClient client(broker.port());
  auto devices = std::vector{Terminal("t1", t1.Address()), Terminal("t2", t2.Address())};
  auto servers = std::vector{FaceServer("srv-1", b3r)};
  auto env = MqttEnv(broker, core);
  // The face and quality image checks are directed at terminal t1 with the admin login.
  env["CHECK_FACE_DEVICE_HOST_ADDRESS"] = t1.Address();
  env["CHECK_FACE_DEVICE_USERNAME"] = "admin";
  env["CHECK_FACE_DEVICE_PASSWORD"] = "admin";
  GatewayProcess gw(PairedConfig(devices, servers), env);
  ASSERT_TRUE(WaitOnline(client)) << gw.Stderr();

  // A JSON array of both terminal records, in the form the device sync and set-callback commands
  // carry them.
  const std::string devices_json = "[" + Marshal(devices[0]) + "," + Marshal(devices[1]) + "]";
  const std::string person =
      R"({"personDataList":[{"id":"p-1","fullName":"Ann Lee","firstName":"Ann","lastName":"Lee","personCode":"E1",)"
      R"("status":"ACTIVE"}],"deviceIds":["t1"]})";
  struct Case {
    std::string suffix, data;
    // kAnswer expects a reply on the command's response topic and kResults a message on
    // core/process/result. kNothing expects no reply at all, which is checked after the loop.
    enum { kAnswer, kResults, kNothing } expect;
  };
  const std::vector<Case> cases = {
      {"devices/status", "", Case::kAnswer},
      {"devices/info/t1", "", Case::kAnswer},
      {"devices/get-info", R"({"deviceId":"t2"})", Case::kAnswer},
      {"devices/device-info/t1", "", Case::kAnswer},
      {"devices/sync", R"({"deviceDataList":)" + devices_json + "}", Case::kAnswer},
      {"devices/set-callback", R"({"deviceDataList":)" + devices_json + "}", Case::kAnswer},
      {"server/status", "", Case::kAnswer},
      {"servers/status", "", Case::kAnswer},
      {"server/info/srv-1", "", Case::kAnswer},
      {"servers/get-info", R"({"serverId":"srv-1"})", Case::kAnswer},
      {"servers/server-info/srv-1", "", Case::kAnswer},
      {"servers/sync", R"({"serverDataList":[)" + Marshal(servers[0]) + "]}", Case::kAnswer},
      {"server/sync-device/srv-1", "", Case::kAnswer},
      {"servers/sync-devices", R"("srv-1")", Case::kAnswer},
      {"server/scan-devices", R"({"id":"srv-1"})", Case::kAnswer},
      {"servers/set-callback/srv-1", "", Case::kNothing},
      {"system/sync", "{}", Case::kAnswer},
      {"gateway/update", R"({"name":"E2E Renamed"})", Case::kAnswer},
      {"people/update", person, Case::kResults},
      {"people/remove", person, Case::kResults},
      {"people/stop-sync/t2", "", Case::kAnswer},
      {"image/check-face", R"({"imageBase64":"/9j/4AAQSkZJRgABAQAAAQABAAD"})", Case::kAnswer},
      {"image/check-quality", R"({"imageBase64":"/9j/4AAQSkZJRgABAQAAAQABAAD"})", Case::kAnswer},
      // Domain and action are exact: these are not commands.
      {"Devices/status", "", Case::kNothing},
      {"device/status", "", Case::kNothing},
      {"devices/STATUS", "", Case::kNothing},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    // Case n (counting from 1) uses transaction TxFor(n) and response topic e2e/resp/n. The checks
    // after the loop rely on this: case 16 is the server callback, and cases 24 to 26 are the
    // misspelt topics.
    const std::string tx = TxFor(++n), resp = "e2e/resp/" + std::to_string(n);
    // Taken before publishing so that only messages from this case onward are searched. This
    // matters for kResults, whose topic is shared by both people cases.
    size_t from = client.Size();
    client.Publish(std::string(kGateway) + "/" + c.suffix, Command(tx, resp, c.data));
    if (c.expect == Case::kAnswer) {
      auto answer = client.WaitOnTopic(resp, 15s, from);
      ASSERT_TRUE(answer) << gw.Stderr();
      // Pairing and identity updates are answered without the transaction identifier.
      const bool identity_change = c.suffix.starts_with("gateway/update");
      EXPECT_EQ(answer->Body().value("transactionId", ""), identity_change ? "" : tx);
      EXPECT_EQ(answer->Body().value("gatewayId", ""), kGateway);
      EXPECT_TRUE(answer->Body().contains("success"));
    } else if (c.expect == Case::kResults) {
      auto results = client.WaitOnTopic("core/process/result", 15s, from);
      ASSERT_TRUE(results) << gw.Stderr();
      EXPECT_EQ(results->Body().value("transactionId", ""), tx) << results->payload;
    }
  }
  // Nothing ever answered the non-commands or the server callback; the router named them.
  std::this_thread::sleep_for(500ms);
  // Scans every recorded message from the start, because a late answer could land after the loop
  // has moved on.
  for (const auto& m : client.Since(0)) EXPECT_FALSE(Contains(m.topic, "e2e/resp/16")) << m.topic;
  // Covers cases 24, 25 and 26, the three misspelt topics, up to the last case n.
  for (int i = 24; i <= n; ++i)
    for (const auto& m : client.Since(0)) EXPECT_NE(m.topic, "e2e/resp/" + std::to_string(i));
  // Only two of the three misspellings are checked for the router's warning text.
  EXPECT_TRUE(Contains(gw.Stderr(), "Warning: Unknown MQTT action: domain='Devices', action='status'"));
  EXPECT_TRUE(Contains(gw.Stderr(), "Warning: Unknown MQTT action: domain='device', action='status'"));
  // gateway/update must have rewritten the gateway name in config.json.
  EXPECT_EQ(gw.Config().GatewayName, "E2E Renamed");
  EXPECT_EQ(t1.PersonCount(), 0u);  // enrolled, then removed again
  // Passes if either of the simulator's report records is non-null.
  EXPECT_FALSE(b3r.HttpReports().is_null() && b3r.Reports().is_null());  // callback registered

  // Envelope keys in any letter case.
  {
    size_t from = client.Size();
    // The envelope keys are written in altered letter case. The answer must still echo the
    // transaction ID under the normal spelling.
    client.Publish(std::string(kGateway) + "/devices/status",
                   R"({"TransactionID":")" + TxFor(90) + R"(","RESPONSETOPIC":"e2e/resp/case"})");
    auto answer = client.WaitOnTopic("e2e/resp/case", 10s, from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Body().value("transactionId", ""), TxFor(90));
  }

  // Paired: discovery is silent. Unpaired: answered on core/gateway/visible. Paired again: silent.
  const std::string discover = std::string("integration-gateway/discover/") + kTenant;
  // Returns true if a visibility message arrives after index from within wait. A false result only
  // shows silence over that window.
  auto visible_after = [&](size_t from, std::chrono::milliseconds wait) {
    return client.WaitOnTopic("core/gateway/visible", wait, from).has_value();
  };
  size_t from = client.Size();
  client.Publish(discover, "");
  // The gateway is still paired, so the 1.5 s window must pass without a visibility message.
  EXPECT_FALSE(visible_after(from, 1500ms));

  from = client.Size();
  client.Publish(std::string(kGateway) + "/system/unpair", Command(TxFor(91), "e2e/resp/unpair"));
  ASSERT_TRUE(client.WaitOnTopic("e2e/resp/unpair", 15s, from)) << gw.Stderr();
  // The config file is polled rather than read once, since the answer alone does not show that the
  // file has been rewritten.
  ASSERT_TRUE(WaitUntil([&] { return gw.Config().TenantID.empty(); }, 5s));
  from = client.Size();
  client.Publish(discover, "");
  EXPECT_TRUE(visible_after(from, 10s)) << gw.Stderr();

  from = client.Size();
  // The pairing envelope carries tenantId at the top level and no transactionId, with the new name
  // inside data.
  client.Publish(std::string(kGateway) + "/gateway/pairing",
                 R"({"tenantId":")" + std::string(kTenant) + R"(","responseTopic":"e2e/resp/pair","data":{"name":"Back"}})");
  ASSERT_TRUE(client.WaitOnTopic("e2e/resp/pair", 15s, from)) << gw.Stderr();
  ASSERT_TRUE(WaitUntil([&] { return gw.Config().TenantID == kTenant; }, 5s));
  from = client.Size();
  client.Publish(discover, "");
  EXPECT_FALSE(visible_after(from, 1500ms));

  // Restart: answered, then the process ends in order.
  from = client.Size();
  // The restart must be answered first. Then the process must exit by itself with code 0 within 15
  // s, and the destructor finds it stopped and sends no SIGTERM.
  client.Publish(std::string(kGateway) + "/gateway/reboot", Command(TxFor(92), "e2e/resp/restart"));
  ASSERT_TRUE(client.WaitOnTopic("e2e/resp/restart", 15s, from)) << gw.Stderr();
  EXPECT_EQ(gw.child().Wait(15s), 0) << gw.Stderr();
}

TEST(CommandsEndToEnd, PersonSyncCommandEnrolsOnTerminalsAndFaceServer) {
  MosquittoBroker broker;
  devsim::CoreSim core("e2e-key");
  devsim::ShenXingSim t1, t2;
  devsim::B3RSim b3r;
  // An image is stored in the face-server simulator under face.jpg. Its URL becomes the face of
  // every camera person.
  b3r.SetImage("face.jpg", std::string("\xFF\xD8\xFF\xE0 face", 9));
  CoreClient client(broker.port());

  // A B3R camera tied to srv-1 through AccessControlServerID. Persons on it are counted as faces
  // on the face-server simulator.
  AccessControlDevice camera;
  camera.ID = "cam-1";
  camera.Model = "B3R";
  camera.IPAddress = "127.0.0.1";
  camera.AccessControlServerID = "srv-1";
  std::vector<Person> people;
  // Sets up 25 persons, all on t1. The even ones (0, 2, ..., 24, which is 13 persons) are also on
  // t2, and the first five are also on cam-1 with a face image.
  for (int i = 0; i < 25; ++i) {
    Person p = testing::NumberedPerson(i, {"t1"});
    if (i % 2 == 0) p.AccessibleDeviceIDs.push_back("t2");
    if (i < 5) {
      p.AccessibleDeviceIDs.push_back("cam-1");
      p.FaceImagePath = b3r.ImageURL("face.jpg");
    }
    people.push_back(p);
  }
  core.SetPeople(people);
  auto env = MqttEnv(broker, core);
  // Results must come in chunks of at most 10 per message, which the lambda below checks.
  env["PROCESS_RESULT_CHUNK_SIZE"] = "10";
  GatewayProcess gw(
      PairedConfig({Terminal("t1", t1.Address()), Terminal("t2", t2.Address()), camera}, {FaceServer("srv-1", b3r)}),
      env);
  ASSERT_TRUE(WaitOnline(client)) << gw.Stderr();

  size_t from = client.Size();
  client.Publish(std::string(kGateway) + "/people/sync", Command(TxFor(1), "e2e/resp/sync"));
  // One result per person per device: 25 on t1, 13 on t2 and 5 on cam-1, 43 in all.
  const size_t expected = 25 + 13 + 5;
  // Re-sums every core/process/result message since the command. Each message must carry the
  // command's transaction ID and hold no more than 10 results.
  auto results = [&] {
    size_t total = 0;
    for (const auto& m : client.Since(from))
      if (m.topic == "core/process/result") {
        auto body = m.Body();
        EXPECT_EQ(body.value("transactionId", ""), TxFor(1));
        EXPECT_LE(body["data"]["results"].size(), 10u);
        total += body["data"]["results"].size();
      }
    return total;
  };
  ASSERT_TRUE(WaitUntil([&] { return results() >= expected; }, 60s)) << results() << "\n" << gw.Stderr();
  // Checking equality after the wait rules out extra results beyond the 43 expected.
  EXPECT_EQ(results(), expected);
  EXPECT_EQ(t1.PersonCount(), 25u);
  EXPECT_EQ(t2.PersonCount(), 13u);
  EXPECT_EQ(b3r.Faces().size(), 5u);
}

// Device-info reads that hang on silent devices occupy their own command tasks; a status
// check of the reachable ones is still answered at once.
TEST(CommandsEndToEnd, HungDeviceInfoReadsDoNotDelayStatus) {
  MosquittoBroker broker;
  devsim::CoreSim core("e2e-key");
  devsim::ShenXingSim t1, t2;
  std::vector<std::unique_ptr<SilentListener>> silent;
  std::vector<AccessControlDevice> devices{Terminal("t1", t1.Address()), Terminal("t2", t2.Address())};
  // Terminals h1 to h5 point at the silent listeners' loopback ports.
  for (int i = 1; i <= 5; ++i) {
    silent.push_back(std::make_unique<SilentListener>());
    devices.push_back(Terminal("h" + std::to_string(i), "127.0.0.1:" + std::to_string(silent.back()->port())));
  }
  CoreClient client(broker.port());
  GatewayProcess gw(PairedConfig(devices), MqttEnv(broker, core));
  ASSERT_TRUE(WaitOnline(client)) << gw.Stderr();

  for (int i = 1; i <= 5; ++i)
    client.Publish(std::string(kGateway) + "/devices/info/h" + std::to_string(i),
                   Command(TxFor(i), "e2e/resp/info" + std::to_string(i)));
  // The test first waits until the log mentions /devices/info/h five times. It then waits until
  // each listener has had a connection, so all five reads are under way before the status command
  // goes out.
  ASSERT_TRUE(WaitUntil([&] { return gw.Count("/devices/info/h") >= 5; }, 10s));
  for (auto& s : silent) ASSERT_TRUE(WaitUntil([&] { return s->connections() > 0; }, 10s));

  size_t from = client.Size();
  auto sent = Clock::now();
  client.Publish(std::string(kGateway) + "/devices/status", Command(TxFor(9), "e2e/resp/status"));
  auto answer = client.WaitOnTopic("e2e/resp/status", 10s, from);
  ASSERT_TRUE(answer) << gw.Stderr();
  // at is the arrival time recorded by the client, so this bounds the time from publish to answer
  // at 2 s.
  EXPECT_LT(answer->at - sent, 2s);
  // No info answer may have arrived by the end of the test.
  for (const auto& m : client.Since(0)) EXPECT_FALSE(m.topic.starts_with("e2e/resp/info")) << "hung read answered";
}

TEST(CommandsEndToEnd, BrokerRestartResubscribesAnnouncesAndAnswers) {
  MosquittoBroker broker;
  devsim::CoreSim core("e2e-key");
  devsim::ShenXingSim t1;
  // Held through a unique_ptr so it can be destroyed before the broker stops and rebuilt after it
  // starts.
  auto client = std::make_unique<CoreClient>(broker.port());
  GatewayProcess gw(PairedConfig({Terminal("t1", t1.Address())}), MqttEnv(broker, core));
  ASSERT_TRUE(WaitOnline(*client)) << gw.Stderr();
  // The first connection's keep-alive is through, so none is left queued for the next one.
  ASSERT_TRUE(client->WaitOnTopic("core/gateway/keep-alive", 10s)) << gw.Stderr();
  // Requires the keep-alive publish log fragment to appear at least twice.
  ASSERT_TRUE(WaitUntil([&] { return gw.Count("keep-alive, QoS: 1") >= 2; }, 10s)) << gw.Stderr();

  client.reset();
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  client = std::make_unique<CoreClient>(broker.port());
  // Allows up to 30 s for the gateway to reconnect and announce ONLINE on the new client.
  auto online = client->WaitFor(
      [](const CoreClient::Message& m) { return m.topic == "core/gateway/status" && Contains(m.payload, "ONLINE"); },
      30s);
  ASSERT_TRUE(online) << gw.Stderr();
  // The connection's own keep-alive follows ONLINE after half a second.
  auto keep_alive = client->WaitFor(
      [&](const CoreClient::Message& m) { return m.topic == "core/gateway/keep-alive" && m.at - online->at >= 400ms; },
      10s);
  ASSERT_TRUE(keep_alive) << gw.Stderr();
  EXPECT_LT(keep_alive->at - online->at, 3s);
  // Exactly two subscription log lines are expected: one for the first connection and one after
  // the restart.
  EXPECT_EQ(gw.Count("[INFO] MQTT Subscriptions are active."), 2u);

  size_t from = client->Size();
  client->Publish(std::string(kGateway) + "/devices/status", Command(TxFor(1), "e2e/resp/after-restart"));
  EXPECT_TRUE(client->WaitOnTopic("e2e/resp/after-restart", 10s, from)) << gw.Stderr();
}

// HTTP mode runs by itself: heartbeat at once, person and device sync at their offsets and
// then at the interval, person syncs one after another. Times are divided by 100.
TEST(CommandsEndToEnd, HttpModeRunsThePeriodicJobs) {
  devsim::CoreSim core("e2e-key");
  devsim::ShenXingSim t1;
  auto terminal = Terminal("t1", t1.Address());
  core.SetDevices({terminal});
  std::vector<Person> people;
  for (int i = 0; i < 3; ++i) {
    Person p;
    p.ID = fmt::format("00000000-0000-4000-8000-{:012}", i);
    p.FullName = p.FirstName = "P" + std::to_string(i);
    p.Status = "ACTIVE";
    p.AccessibleDeviceIDs = {"t1"};
    people.push_back(p);
  }
  core.SetPeople(people);

  const std::string heartbeat = "/api/public/integration-gateways/keep-alive";
  const std::string persons = "/api/public/people";
  const std::string device_list = "/api/public/access-control-devices";
  // Holds arrival times per core path. This test stamps them when poll first sees the core's
  // request count rise, so each stamp lags the real request by up to one polling step.
  std::map<std::string, std::vector<Clock::time_point>> seen;
  auto poll = [&] {
    for (const auto& path : {heartbeat, persons, device_list})
      while (seen[path].size() < core.Count(path)) seen[path].push_back(Clock::now());
  };

  const auto start = Clock::now();
  // A time scale of 100 turns the one-minute sync interval into 600 ms and the 30 s keep-alive
  // into 300 ms. No broker is started for HTTP mode.
  GatewayProcess gw(PairedConfig({terminal}), {{"GATEWAY_COMMUNICATION_MODE", "HTTP"},
                                               {"CORE_API_BASE_URL", core.BaseUrl()},
                                               {"CORE_API_SECRET_KEY", core.secret_key()},
                                               {"NORVANE_TEST_TIME_SCALE", "100"},
                                               {"SYNC_INTERVAL_MINUTES", "1"},             // 600 ms
                                               {"GATEWAY_KEEPALIVE_INTERVAL_SECONDS", "30"}});  // 300 ms
  // Polls every 2 ms for 4 s, long enough for about 13 heartbeats and about 6 sync intervals.
  while (Clock::now() - start < 4s) {
    poll();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(seen[heartbeat].empty()) << gw.Stderr();
  ASSERT_GE(seen[persons].size(), 3u) << gw.Stderr();
  ASSERT_GE(seen[device_list].size(), 3u) << gw.Stderr();
  // Requires at least 6 heartbeats, well under the roughly 13 the 300 ms interval allows in 4 s.
  EXPECT_GE(seen[heartbeat].size(), 6u);
  // The jobs start 100 ms and 150 ms after the heartbeat's. Arrival times at the core carry
  // each request's own delay (the first one also loads libcurl), so the bounds are taken from
  // before the gateway started, which no job can precede.
  EXPECT_GE(seen[persons][0] - start, 100ms);
  EXPECT_GE(seen[device_list][0] - start, 150ms);
  // Consecutive runs must be at least 500 ms apart. That is 100 ms below the 600 ms interval, to
  // absorb the stamping delay.
  for (size_t i = 1; i < seen[persons].size(); ++i) EXPECT_GE(seen[persons][i] - seen[persons][i - 1], 500ms);
  for (size_t i = 1; i < seen[device_list].size(); ++i)
    EXPECT_GE(seen[device_list][i] - seen[device_list][i - 1], 500ms);

  // Person syncs never overlap: each one is finished before the next one starts.
  std::string err = gw.Stderr();
  EXPECT_FALSE(Contains(err, "A full sync is already running"));
  size_t at = 0;
  int runs = 0;
  // For each start line, the next completion line after it must come before the next start. A run
  // with no completion line before a later start fails, since npos is larger than any position.
  while ((at = err.find("[SYNC] Starting full people sync", at)) != std::string::npos) {
    size_t next = err.find("[SYNC] Starting full people sync", at + 1);
    size_t done = err.find("[SYNC] People sync jobs enqueued successfully.", at);
    if (next != std::string::npos) EXPECT_LT(done, next) << "overlapping person syncs";
    // Steps past the current match so the next find reaches the following start line.
    at += 1;
    ++runs;
  }
  EXPECT_GE(runs, 3);
  EXPECT_TRUE(Contains(err, "[CRON-PEOPLE] Running periodic background people sync (TX: cron-people-"));
  // All three persons must have ended up on t1.
  EXPECT_EQ(t1.PersonCount(), 3u);
}

}  // namespace
}  // namespace norvane::testing
