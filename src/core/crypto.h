#pragma once
// Digests, encodings, secure randomness and UUIDs (OpenSSL libcrypto and libuuid).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

std::string Sha256(std::string_view data);      // raw 32 bytes
std::string Sha256Hex(std::string_view data);   // lower-case hex
std::string Md5(std::string_view data);         // raw 16 bytes
std::string Md5Hex(std::string_view data);      // lower-case hex
std::string HmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string HexEncode(std::string_view raw);

std::string Base64Encode(std::string_view raw);     // standard, padded, no line breaks
std::string Base64UrlEncode(std::string_view raw);  // URL-safe alphabet, padded
std::optional<std::string> Base64Decode(std::string_view text);  // standard, padded

std::string RandomBytes(size_t n);  // from a secure source
std::string RandomHex(size_t bytes);

// A binary UUID, written in the canonical lower-case hyphenated form.
struct Uuid {
  std::array<uint8_t, 16> bytes{};
  static Uuid NewV4();
  // Accepts the forms Go's uuid.Parse does: canonical, "urn:uuid:" prefixed, braced, 32 hex digits.
  static std::optional<Uuid> Parse(std::string_view text);
  std::string ToString() const;
  bool operator==(const Uuid&) const = default;
};

std::string NewUuidString();
bool IsUuid(std::string_view text);

}  // namespace norvane
