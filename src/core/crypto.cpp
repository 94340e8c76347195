/*
 * Provides SHA-256, MD5 and HMAC-SHA256 through OpenSSL, hand-written hex and Base64 codecs,
 * secure random bytes, and UUIDs through libuuid. Digests return raw bytes and the Hex variants
 * lower-case hex built with HexEncode. Uuid::Parse accepts canonical, "urn:uuid:", braced and
 * plain 32-digit forms; ToString always writes the canonical lower-case form.
 */
#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <uuid/uuid.h>

#include <cctype>
#include <stdexcept>

namespace norvane {
namespace {

// One-shot digest; EVP_Digest sets len to the algorithm's size, 32 bytes for SHA-256 and 16 for
// MD5.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Returns -1 for any character that is not a hex digit, in either case.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// High nibble first, lower case: the byte 0x3f becomes "3f", so the output is twice the input
// length.
std::string HexEncode(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Md5Hex(std::string_view data) { return HexEncode(Md5(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The loop takes whole 3-byte groups. One byte left gives two characters and "==", and two bytes
// left give three characters and "=". Example: 5 bytes give one group plus a 2-byte tail, so 8
// characters. Empty input gives an empty string.
std::string Base64Encode(std::string_view raw) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Exactly 4 characters for each started 3-byte group.
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  if (i + 1 == raw.size()) {
    uint32_t v = uint8_t(raw[i]) << 16;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == raw.size()) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Only the two alphabet characters change; the '=' padding stays.
std::string Base64UrlEncode(std::string_view raw) {
  std::string out = Base64Encode(raw);
  for (auto& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Go's StdEncoding ignores \r and \n.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  // Counted after CR and LF are removed, so "YQ==\n" is accepted.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // '=' may only appear in the last quad and only in its third or fourth position.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // A data character after '=' is rejected.
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Padding positions contribute zero; pad 2 yields one byte ("YQ==" gives one byte) and pad 1
    // yields two.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 255);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

// n of zero returns an empty string without calling RAND_bytes. A failing random source throws
// rather than returning unfilled bytes.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

// Returns 2 * bytes hex characters.
std::string RandomHex(size_t bytes) { return HexEncode(RandomBytes(bytes)); }

Uuid Uuid::NewV4() {
  Uuid u;
  uuid_generate_random(u.bytes.data());
  return u;
}

// The length chooses the form: 45 strips a case-insensitive "urn:uuid:", 38 strips braces, and the
// rest must be 32 plain hex digits or 36 hyphenated.
std::optional<Uuid> Uuid::Parse(std::string_view s) {
  std::string_view t = s;
  if (t.size() == 45) {
    // "urn:uuid:" prefix, case-insensitive
    std::string p(t.substr(0, 9));
    for (auto& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p != "urn:uuid:") return std::nullopt;
    t = t.substr(9);
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  }
  Uuid u;
  if (t.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = HexVal(t[2 * i]), lo = HexVal(t[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return u;
  }
  if (t.size() != 36) return std::nullopt;
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  // Start of each byte's two digits in the 36-character form; the offsets skip the hyphens at 8,
  // 13, 18 and 23.
  static const int offsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; ++i) {
    int hi = HexVal(t[offsets[i]]), lo = HexVal(t[offsets[i] + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::string Uuid::ToString() const {
  // 36 characters plus the terminating NUL.
  char buf[37];
  uuid_unparse_lower(bytes.data(), buf);
  return buf;
}

std::string NewUuidString() { return Uuid::NewV4().ToString(); }
bool IsUuid(std::string_view text) { return Uuid::Parse(text).has_value(); }

}  // namespace norvane
