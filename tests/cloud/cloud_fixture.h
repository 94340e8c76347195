#pragma once
// Shared pieces of the cloud tests: a working directory with config.json, and a plain
// Paho subscriber that collects what reaches the broker.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include "core/config_store.h"
#include "core/json.h"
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

// Subscribes with its own plain Paho client and keeps every message.
class TestSubscriber {
 public:
  TestSubscriber(int port, const std::string& filter)
      : client_("tcp://127.0.0.1:" + std::to_string(port), "test-sub-" + std::to_string(FreePort())) {
    client_.set_message_callback([this](::mqtt::const_message_ptr m) {
      std::lock_guard lock(mu_);
      messages_.push_back({m->get_topic(), m->to_string()});
      cv_.notify_all();
    });
    ::mqtt::connect_options opts;
    opts.set_clean_session(true);
    client_.connect(opts)->wait();
    client_.subscribe(filter, 1)->wait();
  }
  // Paho's thread calls back into this object: stop it before anything goes away. The
  // Paho client is the last member, so it is destroyed first.
  ~TestSubscriber() {
    try {
      client_.disable_callbacks();
      client_.disconnect()->wait();
    } catch (...) {
    }
  }
  struct Message {
    std::string topic, payload;
  };
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  ::mqtt::async_client client_;
};

}  // namespace norvane::testing
