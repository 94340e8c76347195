#pragma once
// Helpers shared by the terminal adapters and the services: base addresses and ports,
// reachability, the face image as Base64, the gateway's push address and the diagnostic
// report records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/net.h"
#include "core/records.h"
#include "core/time.h"

namespace norvane {

// Face image downloads: a slow or huge image must not hold a device task for long.
inline constexpr Duration kFaceImageTimeout = 20s;
inline constexpr size_t kFaceImageMaxBytes = 10 * 1024 * 1024;

// A positive port unchanged; otherwise by model: HONGTU 18082, UFACEX 8090, else 80.
int64_t ResolveDevicePort(std::string_view model, int64_t port);
// "https" only for exactly https (trimmed, any case); otherwise "http".
std::string ResolveDeviceProtocol(std::string_view protocol);
// Base address of a face-recognition server: scheme://host:port, or a full URL that already
// names its port unchanged; empty for an empty address.
std::string ResolveDeviceHostAddress(std::string_view protocol, std::string_view address, int64_t port,
                                     std::string_view model);
// CheckTCPReachability(address, ResolveDevicePort(model, port), timeouts).
Reachability CheckDeviceReachability(std::string_view address, int64_t port, std::string_view model,
                                     std::span<const Duration> timeouts = {});

// Base address of a terminal's requests (scheme://host:port, or a full URL as written
// without trailing '/'); empty when the device has no address. `default_port` is the
// protocol's own (ShenXing and MinMoe 80, UfaceX 8090).
std::string ResolveTerminalBaseAddress(const AccessControlDevice* device, int64_t default_port);
// The terminal health probe: "OFFLINE"/"empty ip address" without an address, else a TCP
// probe of IPAddress on Port when positive, else on the port written in the address, else
// on `default_port` (so the probe reaches the port the requests go to).
Reachability CheckTerminalHealth(const AccessControlDevice* device, int64_t default_port,
                                 std::span<const Duration> timeouts = {});
// The probe CheckTerminalHealth makes (an empty address when the device has none).
ProbeTarget TerminalProbeTarget(const AccessControlDevice* device, int64_t default_port);

// Fetches a face image (a full URL or a storage key) and returns it as standard Base64.
// Errors: "empty path provided", "failed to get bytes from URL: ...".
Result<std::string> ConvertImagePathToBase64(std::string_view path);
// The bytes behind a full URL, within kFaceImageTimeout and kFaceImageMaxBytes.
// Errors: "failed to fetch from URL: ...", "failed to fetch: status code %d".
Result<std::string> GetBytesFromURL(const std::string& url);

// The gateway's own event-push base: http://<config IP_ADDRESS or 127.0.0.1>:<API_SERVICE_PORT
// or 4444>, without trailing '/'. Adapters append their protocol's path.
std::string GatewayPushBaseAddress();

// A member of a JSON object as text, its key found as FindKey finds it: a string as it is,
// a number as written; empty for anything else or no member.
std::string JsonText(const Json& obj, std::string_view key);

struct APITestStep {
  std::string Step;
  std::string Status;  // "SUCCESS", "FAILED" or "WARNING"
  std::string Message;
  int64_t LatencyMs = 0;
  static auto JsonFields() {
    using T = APITestStep;
    return std::make_tuple(Key("step", &T::Step), Key("status", &T::Status), Key("message", &T::Message),
                           Key("latencyMs", &T::LatencyMs));
  }
};

struct APITestReport {
  std::string DeviceID;
  std::string Model;
  bool Success = false;
  std::vector<APITestStep> Steps;
  static auto JsonFields() {
    using T = APITestReport;
    return std::make_tuple(Key("deviceId", &T::DeviceID), Key("model", &T::Model), Key("success", &T::Success),
                           Key("steps", &T::Steps));
  }
};

}  // namespace norvane
