/*
 * ServerAt and DeviceOf build server and device records with fixed admin credentials. GatewayDir
 * owns a temporary directory that it makes current, with fast timing applied, for its whole
 * lifetime. Save writes a default config holding the given servers, devices and gateway address
 * through the config store. Load reads it back, and ConfigText returns config.json as raw text.
 */
#pragma once
// A gateway directory whose config.json holds face servers and devices, with the answers
// to the core recorded instead of published.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config_store.h"
#include "core/timing.h"
#include "services/person_fixture.h"
#include "support/test_support.h"

namespace norvane::testing {

inline AccessControlServer ServerAt(const std::string& id, const std::string& model, const std::string& address) {
  AccessControlServer s;
  s.ID = id;
  s.Name = id + "-name";
  s.Model = model;
  s.IPAddress = address;
  s.Username = "admin";
  s.Password = "admin";
  return s;
}

inline AccessControlDevice DeviceOf(const std::string& server_id, const std::string& id, int64_t channel,
                                    const std::string& name) {
  AccessControlDevice d;
  d.ID = id;
  d.Name = name;
  d.ChannelNo = channel;
  // An empty server_id leaves AccessControlServerID unset, which the import tests treat as a
  // stand-alone device.
  if (!server_id.empty()) d.AccessControlServerID = server_id;
  return d;
}

class GatewayDir {
 public:
  GatewayDir() : chdir_(dir_.path()), timing_(FastTiming()) {}

  void Save(const std::vector<AccessControlServer>& servers, const std::vector<AccessControlDevice>& devices,
            const std::string& ip = "192.0.2.10") {
    AppConfig c = configstore::DefaultAppConfig();
    c.IPAddress = ip;
    c.Servers = servers;
    c.Devices = devices;
    ASSERT_TRUE(SaveAppConfig(c).has_value());
  }
  AppConfig Load() const {
    auto c = GetAppConfig();
    EXPECT_TRUE(c.has_value());
    return c ? *c : AppConfig{};
  }
  std::string ConfigText() const { return dir_.Read("config.json"); }

 private:
  // Members are built in declaration order and destroyed in reverse. So the directory exists
  // before chdir_ enters it, and chdir_ is destroyed before the directory is.
  TempDir dir_;
  ScopedChdir chdir_;
  ScopedTiming timing_;
};

}  // namespace norvane::testing
