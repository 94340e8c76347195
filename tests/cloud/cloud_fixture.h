#pragma once
// Shared pieces of the cloud tests: a working directory with config.json, and a plain
// subscriber that collects what reaches the broker.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config_store.h"
#include "core/json.h"
#include "support/mqtt_peer.h"
#include "support/test_support.h"

namespace norvane::testing {

inline constexpr const char* kTenant = "0b7e1a52-8f43-4c57-9d0e-3c1f6a2b9e10";
inline constexpr const char* kGateway = "5d2c9f7e-1a3b-4c8d-9e0f-a1b2c3d4e5f6";

// A temporary working directory holding config.json.
class ConfigDir {
 public:
  ConfigDir(const std::string& tenant = kTenant, const std::string& gateway = kGateway) : cd_(dir_.path()) {
    Write(tenant, gateway);
  }
  void Write(const std::string& tenant, const std::string& gateway) {
    AppConfig c = configstore::DefaultAppConfig();
    c.TenantID = tenant;
    c.GatewayID = gateway;
    EXPECT_TRUE(SaveAppConfig(c).has_value());
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedChdir cd_;
};

// Subscribes with its own plain client and keeps every message.
class TestSubscriber : public MqttPeer {
 public:
  TestSubscriber(int port, const std::string& filter) : MqttPeer(port) { Subscribe(filter); }
};

}  // namespace norvane::testing
