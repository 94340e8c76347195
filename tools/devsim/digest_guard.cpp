/*
 * Server-side HTTP digest authentication. Challenge mints a random nonce, records it in nonces_
 * and formats a WWW-Authenticate value. Check accepts an Authorization value only when it names
 * the configured user and realm, a recorded nonce, the exact request target, the opaque when one
 * is set, and the matching MD5 response. Check never removes a nonce, so one challenge can answer
 * repeated requests; mu_ guards the state Challenge, Check and SetQop share.
 */
#include "devsim/digest_guard.h"

#include <fmt/format.h>

#include "core/crypto.h"

namespace devsim {

// Yields an empty map unless the value starts with "Digest "; scanning begins at index 7, right
// after that prefix. For `Digest username="a,b", nc=00000001` it gives username → a,b and nc →
// 00000001.
std::map<std::string, std::string> ParseDigestParams(const std::string& header) {
  std::map<std::string, std::string> out;
  if (header.rfind("Digest ", 0) != 0) return out;
  size_t i = 7;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t eq = header.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = header.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      size_t end = header.find('"', i + 1);
      // An unclosed quote ends parsing and drops this last pair.
      if (end == std::string::npos) break;
      value = header.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      size_t end = header.find(',', i);
      value = header.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? header.size() : end;
    }
    out[name] = value;
  }
  return out;
}

DigestGuard::DigestGuard(std::string realm, std::string username, std::string password, std::string opaque)
    : realm_(std::move(realm)), username_(std::move(username)), password_(std::move(password)),
      opaque_(std::move(opaque)) {}

void DigestGuard::SetQop(bool offer) {
  std::lock_guard lock(mu_);
  qop_ = offer;
}

std::string DigestGuard::Challenge() {
  std::lock_guard lock(mu_);
  std::string nonce = norvane::RandomHex(24);
  // Clearing forgets every outstanding nonce, so a client still holding an older challenge fails
  // Check until it is challenged again.
  if (nonces_.size() > 10000) nonces_.clear();  // long benchmark runs
  nonces_[nonce] = true;
  std::string qop = qop_ ? R"(qop="auth", )" : "";
  if (opaque_.empty())
    return fmt::format(R"(Digest {}realm="{}", nonce="{}", stale="FALSE", opaque="", domain="::")", qop, realm_,
                       nonce);
  return fmt::format(R"(Digest {}realm="{}", nonce="{}", algorithm=MD5, opaque="{}")", qop, realm_, nonce, opaque_);
}

bool DigestGuard::Check(const std::string& method, const std::string& target, const std::string& header) {
  auto p = ParseDigestParams(header);
  std::lock_guard lock(mu_);
  // Missing fields read as empty strings through operator[], and the uri must equal the target
  // exactly, query included.
  if (p.empty() || p["username"] != username_ || p["realm"] != realm_ || !nonces_.count(p["nonce"]) ||
      p["uri"] != target)
    return false;
  if (!opaque_.empty() && p["opaque"] != opaque_) return false;
  std::string ha1 = norvane::Md5Hex(username_ + ":" + realm_ + ":" + password_);
  std::string ha2 = norvane::Md5Hex(method + ":" + target);
  std::string expected;
  // With qop the response is MD5(HA1:nonce:nc:cnonce:auth:HA2), with nc taken as sent; without qop
  // it is MD5(HA1:nonce:HA2).
  if (qop_) {
    if (p["qop"] != "auth" || p["nc"].empty() || p["cnonce"].empty()) return false;
    expected = norvane::Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  } else {
    expected = norvane::Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
  }
  return p["response"] == expected;
}

}  // namespace devsim
