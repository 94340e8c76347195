#pragma once
// A gateway directory with config.json, a real mosquitto with the gateway's client
// connected, and a plain subscriber that keeps everything published.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud/mqtt_client.h"
#include "core/config_store.h"
#include "core/json.h"
#include "core/timing.h"
#include "support/mosquitto.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

namespace norvane::testing {

inline constexpr const char* kTenantA = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
inline constexpr const char* kGatewayA = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";

// Keeps everything published, with payloads read as JSON (text that is not JSON stays a string).
class BrokerSubscriber {
 public:
  struct Message {
    std::string topic;
    Json payload;
  };
  BrokerSubscriber(int port, const std::string& filter) : peer_(port) { peer_.Subscribe(filter); }
  void Publish(const std::string& topic, const std::string& payload) { peer_.Publish(topic, payload); }
  std::vector<Message> On(const std::string& topic) {
    std::vector<Message> out;
    for (const auto& m : peer_.Messages())
      if (m.topic == topic) {
        auto parsed = ParseJson(m.payload);
        out.push_back({m.topic, parsed ? *parsed : Json(m.payload)});
      }
    return out;
  }
  // Waits until `topic` has at least n messages.
  bool WaitFor(const std::string& topic, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return peer_.WaitUntil(
        [&](const std::vector<MqttPeer::Message>& all) {
          size_t k = 0;
          for (const auto& m : all) k += m.topic == topic;
          return k >= n;
        },
        timeout);
  }

 private:
  MqttPeer peer_;
};

// config.json in a fresh working directory, a broker, the gateway's client and a subscriber.
class GatewayWorld {
 public:
  GatewayWorld() : cd_(dir_.path()), timing_(Fast()) {
    AppConfig c = configstore::DefaultAppConfig();
    c.TenantID = kTenantA;
    c.GatewayID = kGatewayA;
    c.GatewayName = "Site gateway";
    EXPECT_TRUE(SaveAppConfig(c).has_value());
    client_ = ConnectBroker("127.0.0.1", broker_.port(), "gw-test-" + std::to_string(FreePort()), nullptr, "", "");
    EXPECT_NE(client_, nullptr);
    link_ = LinkTo(client_);
    subscriber_ = std::make_unique<BrokerSubscriber>(broker_.port(), "#");
  }
  ~GatewayWorld() {
    if (client_) client_->Disconnect(std::chrono::milliseconds(50));
  }

  AppConfig Config() const {
    auto c = GetAppConfig();
    EXPECT_TRUE(c.has_value());
    return c ? *c : AppConfig{};
  }
  void Edit(const std::function<void(AppConfig&)>& f) const {
    AppConfig c = Config();
    f(c);
    EXPECT_TRUE(SaveAppConfig(c).has_value());
  }
  const MqttLinkPtr& link() const { return link_; }
  const MqttClientPtr& client() const { return client_; }
  BrokerSubscriber& sub() { return *subscriber_; }
  int broker_port() const { return broker_.port(); }

 private:
  static TimingPolicy Fast() {
    TimingPolicy t = FastTiming();
    t.device_probe_timeout = std::chrono::milliseconds(300);
    return t;
  }
  TempDir dir_;
  ScopedChdir cd_;
  ScopedTiming timing_;
  MosquittoBroker broker_;
  MqttClientPtr client_;
  MqttLinkPtr link_;
  std::unique_ptr<BrokerSubscriber> subscriber_;
};

// A TCP port on loopback where nothing listens.
inline int ClosedPort() { return FreePort(); }

}  // namespace norvane::testing
