#pragma once
// HTTP digest authentication as access-control equipment speaks it (MD5, qop=auth or none):
// the challenge parser, the Authorization value and a request routine that answers one
// challenge. Terminals and face servers that challenge with Digest share it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"

namespace norvane {

// A parsed WWW-Authenticate digest challenge.
struct DigestAuth {
  std::string Realm, Nonce, Algorithm, Opaque, Qop;
  int64_t Nc = 0;
  std::string Cnonce;  // client nonce of the last computation
};

// Splits at every comma (also inside quotes, so qop="auth,auth-int" yields "auth") and
// keeps realm, nonce, algorithm, opaque and qop; others (stale, domain) are ignored.
DigestAuth ParseAuthenticateHeader(std::string_view header);

// The Authorization value for one request. Increments auth.Nc; the client nonce is
// `cnonce` when given, else the current Unix time in nanoseconds in hex. Always MD5.
// An empty opaque is left out.
std::string CalculateDigestResponse(DigestAuth& auth, std::string_view method, std::string_view uri,
                                    std::string_view username, std::string_view password,
                                    std::string_view cnonce = {});

// The digest "uri" of a URL: its path, then "?" and the raw query when there is one.
std::string DigestRequestUri(std::string_view url);

// Sends `request`; a 401 whose WWW-Authenticate names Digest is answered once with a fresh
// request carrying the Authorization value (any basic credentials of the first request are
// dropped). Any other answer, and the answer to the authorised retry, is returned as it is.
// Errors: "failed to send initial request: %w", "failed to send authorized request: %w".
Result<HttpResponse> SendWithDigest(const HttpClient& client, HttpRequest request, std::string_view username,
                                    std::string_view password);

}  // namespace norvane
