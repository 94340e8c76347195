#pragma once
// How many configured face-recognition servers answer a TCP connection now. Person work
// asks before every person to pace itself, so the count is cached process-wide briefly.

#include <optional>

#include "core/time.h"

namespace norvane {

// Probes every server of the configuration in turn (500 ms each unless `timeout` is given);
// a count younger than the cache lifetime is returned as it is.
int CountOnlineServers(std::optional<Duration> timeout = std::nullopt);
// Forgets the cached count (tests, configuration changes).
void ResetOnlineServerCount();

}  // namespace norvane
