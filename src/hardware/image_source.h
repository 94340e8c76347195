#pragma once
// Where face images may be fetched from. A person's faceImagePath comes from whoever can
// publish a command, so a full URL is fetched only from the object store, the core, or a
// host the site lists in IMAGE_FETCH_ALLOWED_HOSTS (comma-separated host or host:port);
// anything else would let a command make the gateway reach into the site's LAN.

#include <string>
#include <vector>

#include "core/error.h"

namespace norvane {

// host or host:port entries, lower case: the hosts of the object store (public endpoint,
// endpoint and its bucket host) and of the core (CORE_API_BASE_URL or its default,
// DESTINATION_HOST_ADDRESS), any port; then IMAGE_FETCH_ALLOWED_HOSTS as written.
std::vector<std::string> AllowedImageHosts();

// Fails with "face image host %s is not allowed (...)" when `url`'s host is not listed. An
// entry without a port admits every port of that host.
Result<void> CheckImageSource(const std::string& url);

}  // namespace norvane
