/*
 * Looks up servers and devices in the app config by ID, builds server adapters, merges device
 * lists reported by a server into the stored config, and registers the gateway's push address as a
 * server's callback. MergeServerDevices pairs each reported device with a stored device of the
 * same server through four keys, strongest first, replaces the paired ones in place and appends
 * the rest. mergeServerDevicesToConfig runs it inside UpdateAppConfig and logs devices that
 * arrived without an ID.
 */
#include "services/server_devices.h"

#include <array>
#include <functional>

#include "core/config_store.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/device_helpers.h"
#include "hardware/push_paths.h"

namespace norvane {

// An empty ID never matches, not even a server stored with an empty ID; with duplicate IDs the
// first wins. The pointer stays valid only while cfg is unchanged.
const AccessControlServer* FindServer(const AppConfig& cfg, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& s : cfg.Servers)
    if (s.ID == id) return &s;
  return nullptr;
}

const AccessControlDevice* FindDevice(const AppConfig& cfg, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& d : cfg.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

Result<std::unique_ptr<ServerAdapter>> BuildServerAdapter(const AccessControlServer& server) {
  std::string host = ResolveDeviceHostAddress(server.Protocol, server.IPAddress, server.Port, server.Model);
  // With no Username, the APIToken is passed as the user name.
  const std::string& user = server.Username.empty() ? server.APIToken : server.Username;
  return NewServerAdapter(server.Model, host, user, server.Password, server.ID);
}

namespace {

bool BelongsTo(const AccessControlDevice& d, const std::string& server_id) {
  return d.AccessControlServerID && *d.AccessControlServerID == server_id;
}

using KeyMatch = std::function<bool(const AccessControlDevice& reported, const AccessControlDevice& stored)>;

// Strongest first.
const std::array<KeyMatch, 4>& MatchKeys() {
  // Order: channel number, serial number, name, RTSP URL. Each key needs the reported value to be
  // set (channel above 0, strings non-empty), so two empty names never pair.
  static const std::array<KeyMatch, 4> keys{
      [](const AccessControlDevice& n, const AccessControlDevice& c) {
        return n.ChannelNo > 0 && n.ChannelNo == c.ChannelNo;
      },
      [](const AccessControlDevice& n, const AccessControlDevice& c) {
        return !n.SerialNumber.empty() && n.SerialNumber == c.SerialNumber;
      },
      [](const AccessControlDevice& n, const AccessControlDevice& c) { return !n.Name.empty() && n.Name == c.Name; },
      [](const AccessControlDevice& n, const AccessControlDevice& c) {
        return !n.RTSPURL.empty() && n.RTSPURL == c.RTSPURL;
      },
  };
  return keys;
}

}  // namespace

ServerDeviceMerge MergeServerDevices(AppConfig& cfg, const std::string& server_id,
                                     const std::vector<AccessControlDevice>& reported) {
  std::vector<AccessControlDevice> prepared;
  prepared.reserve(reported.size());
  for (const auto& d : reported) {
    AccessControlDevice n = d;
    // The reported server ID is overwritten, and Status and Type get defaults only when empty.
    n.AccessControlServerID = server_id;
    if (n.Status.empty()) n.Status = "ONLINE";
    if (n.Type.empty()) n.Type = "FACE_RECOGNITION";
    prepared.push_back(std::move(n));
  }

  // Only devices already tied to this server can be matched, so stand-alone devices and other
  // servers' devices are never overwritten.
  std::vector<size_t> candidates;
  for (size_t j = 0; j < cfg.Devices.size(); ++j)
    if (BelongsTo(cfg.Devices[j], server_id)) candidates.push_back(j);

  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> match(prepared.size(), kNone);
  // claimed lets each stored device pair with at most one reported device; a second reported
  // device with the same channel stays unmatched and is appended.
  std::vector<bool> claimed(cfg.Devices.size(), false);
  // Each key is tried for every reported device before the next, weaker key. Stored X (channel 3,
  // "Gate") and Y (channel 5); reported A (channel 5, "Gate") and B (channel 0, "Gate"): the
  // channel pass pairs A with Y, the name pass pairs B with X.
  for (const auto& key : MatchKeys()) {
    for (size_t i = 0; i < prepared.size(); ++i) {
      if (match[i] != kNone) continue;
      for (size_t j : candidates) {
        if (claimed[j] || !key(prepared[i], cfg.Devices[j])) continue;
        match[i] = j;
        claimed[j] = true;
        break;
      }
    }
  }

  ServerDeviceMerge out;
  std::vector<AccessControlDevice> appended;
  for (size_t i = 0; i < prepared.size(); ++i) {
    AccessControlDevice& n = prepared[i];
    // Appends wait until all replacements are done, so the reference taken into cfg.Devices below
    // is never invalidated by a push_back.
    if (match[i] == kNone) {
      ++out.appended;
      if (n.ID.empty()) out.without_id.push_back(fmt::format("{} (channel {})", Quote(n.Name), n.ChannelNo));
      appended.push_back(std::move(n));
      continue;
    }
    const AccessControlDevice& c = cfg.Devices[match[i]];
    // The stored ID is kept when set; serial, IP and port come from the stored device only when
    // the reported one lacks them, and every other field takes the reported value. Stored devices
    // not reported stay as they are.
    if (!c.ID.empty()) n.ID = c.ID;
    if (n.SerialNumber.empty()) n.SerialNumber = c.SerialNumber;
    if (n.IPAddress.empty()) n.IPAddress = c.IPAddress;
    if (n.Port == 0) n.Port = c.Port;
    cfg.Devices[match[i]] = std::move(n);
    ++out.replaced;
  }
  for (auto& n : appended) cfg.Devices.push_back(std::move(n));
  return out;
}

Result<ServerDeviceMerge> mergeServerDevicesToConfig(const std::string& server_id,
                                                     const std::vector<AccessControlDevice>& devices) {
  // An empty list returns zero counts without touching the config.
  if (devices.empty()) return ServerDeviceMerge{};
  ServerDeviceMerge merged;
  auto saved = UpdateAppConfig([&](AppConfig& cfg) -> Result<void> {
    merged = MergeServerDevices(cfg, server_id, devices);
    return {};
  });
  // If saving fails the error is returned and no warnings are logged.
  if (!saved) return Fail(saved.error());
  for (const auto& d : merged.without_id)
    Logf("[ServerService] Warning: device {} of server {} was imported without an id; id-based work skips it",
         d, server_id);
  return merged;
}

}  // namespace norvane

namespace norvane {

RawOutcome RegisterServerCallback(const std::string& server_id) {
  auto cfg = GetAppConfig();
  if (!cfg) return RawFailure(Wrap("failed to get app config", cfg.error()));
  const AccessControlServer* server = FindServer(*cfg, server_id);
  // An unknown ID fails before any adapter is built.
  if (!server) return RawFailure(Errorf("server ID {} not found in gateway config", server_id));
  return RegisterServerCallback(*cfg, *server);
}

RawOutcome RegisterServerCallback(const AppConfig& cfg, const AccessControlServer& server) {
  auto adapter = BuildServerAdapter(server);
  if (!adapter) return RawFailure(Wrap("failed to create server adapter", adapter.error()));

  std::string host = Trim(cfg.IPAddress);
  // An empty or blank IP_ADDRESS falls back to loopback with a warning.
  if (host.empty()) {
    Logf("[SERVER-CALLBACK] Warning: IP_ADDRESS is empty in config.json; server {} is told to push to 127.0.0.1, "
         "which it cannot reach. Set IP_ADDRESS to the gateway's LAN address",
         server.ID);
    host = "127.0.0.1";
  }
  std::string port = settings::ApiServicePort();
  if (port.empty()) port = settings::kDefaultApiServicePort;

  SetCallbackData data;
  AccessControlDevice target;
  target.ID = fmt::format("http://{}:{}{}", host, port, PushPathFor(PushFamily::kB3R));
  data.DeviceDataList.push_back(std::move(target));
  RawOutcome sent = (*adapter)->SetCallback(data);
  if (!sent.ok())
    return RawFailure(Wrap(fmt::format("failed to set callback for server {}", server.ID), *sent.error), sent.raw);
  Logf("[SERVER-CALLBACK] Successfully set callback for server {} ({}, {})", server.ID, server.Name, server.Model);
  return sent;
}

}  // namespace norvane
