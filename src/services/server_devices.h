#pragma once
// What the server service and the diagnostics share: finding a server or device of the
// configuration by id, building a server's adapter from its record, and importing the
// devices a server reports into DEVICES.
//
// Import matching: each reported device is paired with at most one configured device of the
// same server, and each configured device with at most one reported device. Pairs are made
// by strength over all reported devices before any weaker key is tried: first the same
// channel number (above 0), then the same serial number, name, stream URL (non-empty). So a
// renamed camera still finds its channel, and two channels never fold into one entry. A
// paired entry is replaced in place (keeping its id, and its serial, address and port where
// the report has none); an unpaired report is appended with whatever id the server gave.

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "hardware/server/server_adapter.h"

namespace norvane {

// The first server / device with that id; null when there is none or the id is empty
// (a record without an id is never found by one).
const AccessControlServer* FindServer(const AppConfig& cfg, const std::string& id);
const AccessControlDevice* FindDevice(const AppConfig& cfg, const std::string& id);

// ResolveDeviceHostAddress of the record; user name `username`, else `apiToken`.
Result<std::unique_ptr<ServerAdapter>> BuildServerAdapter(const AccessControlServer& server);

struct ServerDeviceMerge {
  int replaced = 0;
  int appended = 0;
  // Appended entries the server gave no id ("name (channel N)"): nothing can address them
  // by id until a device list from the core gives them one.
  std::vector<std::string> without_id;
};

// The merge on a configuration in memory (no I/O).
ServerDeviceMerge MergeServerDevices(AppConfig& cfg, const std::string& server_id,
                                     const std::vector<AccessControlDevice>& reported);

// MergeServerDevices on the current config.json through UpdateAppConfig. Nothing is written
// when `devices` is empty.
Result<ServerDeviceMerge> mergeServerDevicesToConfig(const std::string& server_id,
                                                     const std::vector<AccessControlDevice>& devices);

}  // namespace norvane

namespace norvane {

// Points one server's event reports at the gateway (http://<IP_ADDRESS or 127.0.0.1>:
// <API_SERVICE_PORT>/third-party/megvii/b3r). raw: the server's answer. Warns when
// IP_ADDRESS is empty, since a server cannot deliver to its own loopback address.
RawOutcome RegisterServerCallback(const std::string& server_id);
// The same for a server record of `cfg` (no look-up by id).
RawOutcome RegisterServerCallback(const AppConfig& cfg, const AccessControlServer& server);

}  // namespace norvane
