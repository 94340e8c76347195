/*
 * Turns device records into base addresses and probe targets, fetches face images under source,
 * time and size limits, and builds the gateway's push address. For a plain host address the port
 * comes from a positive record port, else from a port written after the host, else from a default
 * by model or protocol. Full http(s) URLs are handled separately by each resolver.
 */
#include "hardware/device_helpers.h"

#include "core/config_store.h"
#include "core/crypto.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/text.h"
#include "hardware/image_source.h"
#include "storage/storage.h"

namespace norvane {
namespace {

bool HasHttpScheme(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// Zero, negative or non-numeric text gives nullopt, so callers fall back to a default.
std::optional<int64_t> PositivePort(std::string_view text) {
  auto p = ParseInt(text);
  if (p && *p > 0) return p;
  return std::nullopt;
}

}  // namespace

int64_t ResolveDevicePort(std::string_view model, int64_t port) {
  if (port > 0) return port;
  // Matched by substring after trimming and uppercasing: "hongtu-v2" gives 18082.
  std::string m = ToUpper(Trim(model));
  if (Contains(m, "HONGTU")) return 18082;
  if (Contains(m, "UFACEX")) return 8090;
  return 80;
}

std::string ResolveDeviceProtocol(std::string_view protocol) {
  return ToLower(Trim(protocol)) == "https" ? "https" : "http";
}

std::string ResolveDeviceHostAddress(std::string_view protocol, std::string_view address, int64_t port,
                                     std::string_view model) {
  std::string addr = Trim(address);
  if (addr.empty()) return {};
  if (HasHttpScheme(addr)) {
    if (auto u = ParseUrl(addr)) {
      if (!u->port.empty()) return addr;
      return fmt::format("{}://{}", u->scheme, JoinHostPort(u->host, std::to_string(ResolveDevicePort(model, port))));
    }
  }
  std::string scheme = ResolveDeviceProtocol(protocol);
  int64_t resolved = ResolveDevicePort(model, port);
  std::string host = addr;
  if (auto hp = SplitHostPort(addr); hp && !hp->first.empty()) {
    host = hp->first;
    if (port <= 0)
      if (auto p = PositivePort(hp->second)) resolved = *p;
  }
  return fmt::format("{}://{}", scheme, JoinHostPort(host, std::to_string(resolved)));
}

Reachability CheckDeviceReachability(std::string_view address, int64_t port, std::string_view model,
                                     std::span<const Duration> timeouts) {
  return CheckTCPReachability(address, ResolveDevicePort(model, port), timeouts);
}

std::string ResolveTerminalBaseAddress(const AccessControlDevice* device, int64_t default_port) {
  if (!device) return {};
  std::string addr = Trim(device->IPAddress);
  if (addr.empty()) return {};
  if (HasHttpScheme(addr)) return TrimRight(addr, "/");
  // Any protocol text is used lowercased, not narrowed to http or https as ResolveDeviceProtocol
  // does.
  std::string scheme = ToLower(Trim(device->Protocol));
  if (scheme.empty()) scheme = "http";
  std::string host = addr;
  std::optional<int64_t> written;
  if (auto hp = SplitHostPort(addr)) {
    host = hp->first;
    written = PositivePort(hp->second);
  }
  int64_t port = device->Port > 0 ? device->Port : written.value_or(default_port);
  return fmt::format("{}://{}", scheme, JoinHostPort(host, std::to_string(port)));
}

Reachability CheckTerminalHealth(const AccessControlDevice* device, int64_t default_port,
                                 std::span<const Duration> timeouts) {
  // Without an address no probe is attempted.
  if (!device || Trim(device->IPAddress).empty()) return {"OFFLINE", "empty ip address"};
  ProbeTarget t = TerminalProbeTarget(device, default_port);
  return CheckTCPReachability(t.address, t.port, timeouts);
}

ProbeTarget TerminalProbeTarget(const AccessControlDevice* device, int64_t default_port) {
  if (!device || Trim(device->IPAddress).empty()) return {};
  std::string addr = Trim(device->IPAddress);
  int64_t port = device->Port;
  if (port <= 0) {
    // Probe the port the requests go to: the one written in the address wins over the default.
    if (HasHttpScheme(addr)) {
      auto u = ParseUrl(addr);
      // A full URL gives 443 for https and default_port for anything else.
      port = (u && u->scheme == "https") ? 443 : default_port;
    } else if (auto hp = SplitHostPort(addr); hp && PositivePort(hp->second)) {
      port = 0;  // CheckTCPReachability takes the written port
    } else {
      port = default_port;
    }
  }
  return {addr, port};
}

Result<std::string> GetBytesFromURL(const std::string& url) {
  // The source check runs before any network traffic.
  if (auto allowed = CheckImageSource(url); !allowed) return Fail(Wrap("failed to fetch from URL", allowed.error()));
  HttpRequest req{.method = "GET", .url = url};
  req.same_origin_redirects = true;  // an allowed host must not pass the fetch on elsewhere
  req.timeout = kFaceImageTimeout;
  req.max_response_bytes = kFaceImageMaxBytes;
  auto resp = DefaultHttpClient().Do(req);
  if (!resp) {
    // The size-limit failure is recognized by its message text and reported with the limit in
    // bytes.
    if (resp.error().Contains("exceeds the size limit"))
      return Fail(Errorf("failed to fetch from URL: image larger than {} bytes", kFaceImageMaxBytes));
    return Fail(Wrap("failed to fetch from URL", resp.error()));
  }
  // Any status but 200 fails and the body is discarded.
  if (resp->status != 200) return Fail(Errorf("failed to fetch: status code {}", resp->status));
  return std::move(resp->body);
}

Result<std::string> ConvertImagePathToBase64(std::string_view path) {
  if (path.empty()) return Fail("empty path provided");
  // GetFullURL turns a storage key into a full URL before the fetch.
  auto bytes = GetBytesFromURL(GetFullURL(path));
  if (!bytes) return Fail(Wrap("failed to get bytes from URL", bytes.error()));
  return Base64Encode(*bytes);
}

std::string GatewayPushBaseAddress() {
  std::string host;
  // The configured IP address, else the loopback address.
  if (auto cfg = GetAppConfig()) host = Trim(cfg->IPAddress);
  if (host.empty()) host = "127.0.0.1";
  std::string port = settings::ApiServicePort();
  // The API port setting, else its default constant.
  if (port.empty()) port = settings::kDefaultApiServicePort;
  return fmt::format("http://{}:{}", host, port);
}

std::string JsonText(const Json& obj, std::string_view key) {
  const Json* v = jsonrules::FindKey(obj, key);
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  // A number goes as its JSON text, so 42 gives "42" and 1.5 gives "1.5"; booleans, null, arrays
  // and objects give empty.
  if (v->is_number()) return v->dump();
  return {};
}

}  // namespace norvane
