// The gateway executable killed with SIGKILL at random moments of an event stream: every
// event it answered 200 reaches the broker after the next start. NORVANE_OUTBOX_KILLS sets
// the number of kills (5 here; bench/outbox_faults.py runs the long version).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "core/http_client.h"
#include "core/json.h"
#include "services/gateway_lifecycle.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::FreePort;

// Builds a fresh directory holding a copy of the gateway and a config.json that only the owner can
// read or write, and returns its path. Every run in the test starts from this same directory, so
// whatever a killed run left behind there is what the next run starts with. The test removes the
// directory at the end.
std::string CopyDir() {
  std::string parent = IsTemporaryBuildLocation(NORVANE_BUILD_DIR)
                           ? std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.cache/norvane-process-tests"
                           : std::string(NORVANE_BUILD_DIR) + "/process-tests";
  fs::create_directories(parent);
  std::string tmpl = parent + "/outbox-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  fs::copy_file(testing::BuiltProgram("norvane-gateway"), tmpl + "/norvane-gateway");
  std::ofstream(tmpl + "/config.json")
      << R"({"IP_ADDRESS":"127.0.0.1","GATEWAY_NAME":"Kill","GATEWAY_ID":"6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b",)"
         R"("TENANT_ID":"3c9e5a71-2b4d-4e8f-9a01-b2c3d4e5f607","DEVICES":[]})";
  fs::permissions(tmpl + "/config.json", fs::perms::owner_read | fs::perms::owner_write);
  return tmpl;
}

// The person id is "p-" followed by n. The subscriber turns it back into n by cutting the first
// two characters, so Body(17) carries "p-17" and is counted as 17.
std::string Body(int n) {
  return R"({"person_name":"Load Test","person_id":"p-)" + std::to_string(n) +
         R"(","pass_type":1,"timestamp":1718000000123,"device_name":"Door","device_ip":"10.0.0.5","photo":""})";
}

TEST(OutboxProcess, KillNineDuringAStreamLosesNoAnsweredEvent) {
  int kills = 5;
  // Only a positive number overrides the default of 5. An unset, zero, negative or non-numeric
  // value keeps 5.
  if (const char* k = std::getenv("NORVANE_OUTBOX_KILLS"); k && std::atoi(k) > 0) kills = std::atoi(k);
  testing::MosquittoBroker broker;
  testing::MqttPeerOptions sub_options;
  std::mutex mu;
  std::multiset<int> arrived;
  // Runs on the peer's thread, so arrivals go into the multiset under the mutex. A multiset keeps
  // each copy, which lets repeated deliveries be counted. Payloads that are not JSON are dropped.
  sub_options.on_message = [&](const testing::MqttPeerMessage& m) {
    auto j = ParseJson(m.payload);
    if (!j) return;
    std::string person = (*j)["data"]["personId"].get<std::string>();
    std::lock_guard lock(mu);
    arrived.insert(std::stoi(person.substr(2)));
  };
  sub_options.keep_messages = false;
  testing::MqttPeer sub(broker.port(), sub_options);
  sub.Subscribe("core/event/#");

  const std::string dir = CopyDir();
  const int port = FreePort();
  std::map<std::string, std::string> env = {
      {"API_SERVICE_PORT", std::to_string(port)}, {"MQTT_BROKER_ADDRESS", "127.0.0.1"},
      {"MQTT_BROKER_PORT", std::to_string(broker.port())}, {"MQTT_CLIENT_ID", "outbox-kill"},
      {"GATEWAY_COMMUNICATION_MODE", "MQTT"}, {"CORE_API_BASE_URL", "http://127.0.0.1:1"}};
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/third-party/megvii/shenxing/face-recognition/door-1";

  // Holds the numbers the gateway answered with 200. The counter is shared by all rounds and
  // senders, so no number is ever sent twice.
  std::set<int> answered;
  std::atomic<int> next{1};
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < kills; ++round) {
    ChildProcess gw({dir + "/norvane-gateway"}, env, dir);
    ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(20))) << gw.Stderr();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&] {
        // Each request has a 2 s time-out. A request cut off by the kill never yields a 200, so it
        // is not counted as answered.
        HttpClient http(Duration(2s));
        while (!stop) {
          int n = next++;
          auto r = http.Post(url, Body(n), {{"Content-Type", "application/json"}});
          if (r && r->status == 200) {
            std::lock_guard lock(mu);
            answered.insert(n);
          }
        }
      });
    // Kills after a random 50–600 ms of traffic, so the kill lands at different points of the
    // stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 600)(rng)));
    gw.Signal(SIGKILL);
    gw.Wait(std::chrono::seconds(5));
    // Senders are stopped only after the process is dead. Their posts in the meantime fail and are
    // not counted. Once they are joined, the answered set for this round is final.
    stop = true;
    for (auto& t : senders) t.join();
  }
  // The final run replays what the killed ones left.
  ChildProcess last({dir + "/norvane-gateway"}, env, dir);
  ASSERT_TRUE(testing::WaitForPort(port, std::chrono::seconds(20))) << last.Stderr();
  // Waits up to 60 s for every answered number to show up at least once at the broker.
  bool all = testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        for (int n : answered)
          if (!arrived.count(n)) return false;
        return true;
      },
      std::chrono::seconds(60));
  // A short pause so copies still on their way are included in the duplicate count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(mu);
  size_t missing = 0, duplicates = 0;
  // An answered event that never arrived counts as missing. An event that arrived c times adds c −
  // 1 extra copies, so 3 arrivals add 2. Only missing is asserted; extra copies are printed.
  for (int n : answered) {
    size_t c = arrived.count(n);
    if (c == 0) ++missing;
    if (c > 1) duplicates += c - 1;
  }
  std::cout << "[outbox kill -9] kills " << kills << ", answered 200: " << answered.size() << ", missing: " << missing
            << ", extra copies: " << duplicates << ", arrived unanswered: "
            << std::count_if(arrived.begin(), arrived.end(), [&](int n) { return !answered.count(n); }) << "\n";
  EXPECT_TRUE(all) << last.Stderr().substr(0, 4000);
  EXPECT_EQ(missing, 0u);
  EXPECT_GT(answered.size(), 0u);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace norvane
