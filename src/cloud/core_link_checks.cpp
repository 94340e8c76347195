/*
 * Logs a start-up warning when the core's base URL uses plain http to a host that is not this
 * machine; IsLoopbackHost decides which hosts count as local.
 */
#include "cloud/core_link_checks.h"

#include "core/log.h"
#include "core/net.h"
#include "core/redact.h"
#include "core/settings.h"
#include "core/text.h"

namespace norvane {

bool IsLoopbackHost(const std::string& host_in) {
  std::string host = ToLower(host_in);
  // Strips IPv6 brackets so that "[::1]" compares equal to "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

void WarnAboutCoreLink() {
  const std::string base = settings::CoreApiBaseUrl();
  auto u = ParseUrl(base);
  if (!u || ToLower(u->scheme) != "http" || IsLoopbackHost(u->host)) return;
  Logf("[WARN] CORE_API_BASE_URL {} is plain http:// to another machine: signed requests, person data and uploads "
       "travel unencrypted. Use https://.",
       RedactUrl(base));
}

}  // namespace norvane
