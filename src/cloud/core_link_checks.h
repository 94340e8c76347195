#pragma once
// Start-up warnings about how the gateway reaches the core.

#include <string>

namespace norvane {

// True for localhost, 127.0.0.0/8 and ::1.
bool IsLoopbackHost(const std::string& host);

// Logs a warning when CORE_API_BASE_URL sends signed requests in plain http:// to a host
// other than this machine.
void WarnAboutCoreLink();

}  // namespace norvane
