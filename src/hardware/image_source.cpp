/*
 * Decides whether a face image URL may be fetched. AllowedImageHosts builds host or host:port
 * entries from the object store settings, the core's addresses and IMAGE_FETCH_ALLOWED_HOSTS.
 * CheckImageSource rebuilds that list on each call and compares the URL's lower-cased host and
 * effective port against every entry.
 */
#include "hardware/image_source.h"

#include "core/net.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/text.h"
#include "storage/storage.h"

namespace norvane {

namespace {

// Lower case, IPv6 addresses in brackets so a port can follow.
std::string Bracketed(const std::string& host) {
  std::string h = ToLower(host);
  // Any colon is taken to mean an IPv6 address, so "::1" becomes "[::1]".
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

// "host" or "host:port" of an address written as a URL, host:port or bare host.
std::string HostEntry(std::string address) {
  address = Trim(address);
  if (address.empty()) return {};
  // A scheme is added so the URL parser sees a host: "Files:9000" yields "files:9000" and "Files"
  // yields "files".
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto u = ParseUrl(address);
  if (!u || u->host.empty()) return {};
  std::string host = Bracketed(u->host);
  return u->port.empty() ? host : host + ":" + u->port;
}

std::string HostOnly(const std::string& entry) {
  // Cuts the port from an entry: "[::1]:80" gives "[::1]" and "files:9000" gives "files". An entry
  // without a port comes back whole.
  if (entry.starts_with('[')) return entry.substr(0, entry.find(']') + 1);
  return entry.substr(0, entry.find(':'));
}

}  // namespace

std::vector<std::string> AllowedImageHosts() {
  std::vector<std::string> out;
  auto add = [&](std::string entry) {
    if (!entry.empty()) out.push_back(std::move(entry));
  };
  // The object store's and the core's hosts on any port: they may serve files elsewhere
  // than their API port.
  auto host = [](const std::string& address) { return HostOnly(HostEntry(address)); };
  const S3Config& s3 = CurrentS3Config();
  add(host(s3.PublicEndpoint));
  add(host(s3.Endpoint));
  if (!s3.BucketName.empty() && !s3.Endpoint.empty())
    if (std::string ep = host(s3.Endpoint); !ep.empty()) add(ToLower(s3.BucketName) + "." + ep);
  add(host(settings::CoreApiBaseUrl()));
  add(host(settings::DestinationHostAddress()));
  for (const auto& item : Split(settings::Get("IMAGE_FETCH_ALLOWED_HOSTS"), ',')) add(HostEntry(item));
  return out;
}

Result<void> CheckImageSource(const std::string& url) {
  auto u = ParseUrl(url);
  if (!u || u->host.empty()) return Fail(Errorf("face image address {} is not a URL", Quote(RedactUrl(url))));
  const std::string host = Bracketed(u->host);
  std::string port = u->port;
  // A URL without a port is compared by its scheme's default: 443 for https, 80 for anything else.
  if (port.empty()) port = ToLower(u->scheme) == "https" ? "443" : "80";
  for (const auto& entry : AllowedImageHosts()) {
    const std::string entry_host = HostOnly(entry);
    if (entry_host != host) continue;
    if (entry_host.size() == entry.size() || entry.substr(entry_host.size() + 1) == port) return {};
  }
  return Fail(Errorf("face image host {} is not allowed (only the object store, the core and "
                     "IMAGE_FETCH_ALLOWED_HOSTS are fetched from)",
                     host));
}

}  // namespace norvane
