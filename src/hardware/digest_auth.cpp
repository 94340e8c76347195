/*
 * Answers HTTP digest challenges. ParseAuthenticateHeader fills a DigestAuth from a
 * WWW-Authenticate value, and CalculateDigestResponse turns that state and the credentials into an
 * Authorization value. SendWithDigest joins the two around a single retry. Each computation
 * advances the DigestAuth's Nc and replaces its Cnonce, so reusing one DigestAuth counts its
 * requests up.
 */
#include "hardware/digest_auth.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace norvane {

namespace {

std::string StripQuotes(std::string_view v) {
  std::string s(v);
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

}  // namespace

DigestAuth ParseAuthenticateHeader(std::string_view header) {
  DigestAuth auth;
  for (const std::string& raw : Split(header, ',')) {
    std::string piece = Trim(raw);
    // Only the first piece carries the scheme word, so after trimming, `Digest realm="x"` is
    // reduced to a plain realm piece.
    if (piece.size() >= 7 && piece.compare(0, 7, "Digest ") == 0) piece.erase(0, 7);
    auto eq = piece.find('=');
    // A piece without '=' is skipped; for example, the `auth-int"` fragment that
    // qop="auth,auth-int" leaves after the comma split.
    if (eq == std::string::npos) continue;
    std::string name = piece.substr(0, eq);
    std::string value = StripQuotes(piece.substr(eq + 1));
    if (name == "realm") auth.Realm = value;
    else if (name == "nonce") auth.Nonce = value;
    else if (name == "algorithm") auth.Algorithm = value;
    else if (name == "opaque") auth.Opaque = value;
    else if (name == "qop") auth.Qop = value;
  }
  return auth;
}

std::string CalculateDigestResponse(DigestAuth& auth, std::string_view method, std::string_view uri,
                                    std::string_view username, std::string_view password, std::string_view cnonce) {
  // Nc is incremented before it is used, so the first response from a fresh DigestAuth sends
  // nc=00000001.
  ++auth.Nc;
  if (cnonce.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // With no client nonce given, the hex of the current nanosecond count is used. {:08x} only
    // pads to eight digits, so the value is normally longer.
    auth.Cnonce = fmt::format("{:08x}", ns);
  } else {
    auth.Cnonce = std::string(cnonce);
  }
  std::string ha1 = Md5Hex(fmt::format("{}:{}:{}", username, auth.Realm, password));
  std::string ha2 = Md5Hex(fmt::format("{}:{}", method, uri));
  // Only qop "auth" mixes the nonce count, client nonce and qop into the hash. Any other qop, or
  // none, hashes just HA1:nonce:HA2.
  std::string response =
      auth.Qop == "auth"
          ? Md5Hex(fmt::format("{}:{}:{:08x}:{}:{}:{}", ha1, auth.Nonce, auth.Nc, auth.Cnonce, auth.Qop, ha2))
          : Md5Hex(fmt::format("{}:{}:{}", ha1, auth.Nonce, ha2));
  std::string header = fmt::format(R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", response="{}")",
                                   username, auth.Realm, auth.Nonce, uri, response);
  if (!auth.Algorithm.empty()) header += fmt::format(R"(, algorithm="{}")", auth.Algorithm);
  if (!auth.Opaque.empty()) header += fmt::format(R"(, opaque="{}")", auth.Opaque);
  if (!auth.Qop.empty()) header += fmt::format(R"(, qop={}, nc={:08x}, cnonce="{}")", auth.Qop, auth.Nc, auth.Cnonce);
  return header;
}

std::string DigestRequestUri(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t slash = url.find_first_of("/?#", start);
  if (slash == std::string_view::npos) return "/";
  std::string rest(url.substr(slash));
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.erase(hash);
  if (rest.empty() || rest.front() != '/') rest = "/" + rest;
  return rest;
}

Result<HttpResponse> SendWithDigest(const HttpClient& client, HttpRequest request, std::string_view username,
                                    std::string_view password) {
  auto first = client.Do(request);
  if (!first) return Fail(Wrap("failed to send initial request", first.error()));
  if (first->status != 401) return first;
  // A server may offer Basic and Digest in separate headers.
  std::string challenge;
  for (const auto& value : first->HeaderValues("WWW-Authenticate")) {
    if (Contains(value, "Digest")) {
      challenge = value;
      break;
    }
  }
  // A 401 that offers no Digest challenge is returned as received.
  if (challenge.empty()) return first;

  DigestAuth auth = ParseAuthenticateHeader(challenge);
  // Basic credentials and every Authorization header, matched case-insensitively, are removed so
  // the retry carries only the digest value.
  request.basic_auth.reset();
  std::erase_if(request.headers, [](const auto& h) { return EqualFold(h.first, "Authorization"); });
  request.headers.emplace_back("Authorization", CalculateDigestResponse(auth, request.method,
                                                                        DigestRequestUri(request.url), username,
                                                                        password));
  auto second = client.Do(request);
  if (!second) return Fail(Wrap("failed to send authorized request", second.error()));
  return second;
}

}  // namespace norvane
