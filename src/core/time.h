#pragma once
// A wall-clock instant that keeps the clock offset it was made with (like Go's time.Time),
// RFC 3339 text both ways, and Go-style duration text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  Time() = default;  // the unset time, 0001-01-01T00:00:00Z
  static Time Now();  // local clock offset
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset_seconds = 0);
  // Go's time.RFC3339 parsing: fractional seconds optional, "Z" or +hh:mm offset.
  static std::optional<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return unix_ == kZeroUnix && nanos_ == 0; }
  int64_t Unix() const { return unix_; }
  int32_t Nanos() const { return nanos_; }
  int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point ToTimePoint() const;
  Time In(int32_t offset_seconds) const { return FromUnix(unix_, nanos_, offset_seconds); }
  Time UTC() const { return In(0); }

  // RFC 3339 with only the needed fractional digits (Go's RFC3339Nano), as written in JSON.
  std::string ToRFC3339() const;
  // strftime-like layout in the value's own offset; %f is not supported.
  std::string Format(const char* strftime_layout) const;

  bool operator==(const Time& o) const { return unix_ == o.unix_ && nanos_ == o.nanos_; }
  bool operator<(const Time& o) const { return unix_ < o.unix_ || (unix_ == o.unix_ && nanos_ < o.nanos_); }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t unix_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// Offset of the named IANA zone at the given instant; nullopt for an unknown name.
std::optional<int32_t> ZoneOffset(std::string_view zone_name, const Time& at);

// Go's Duration.String(): "1.5s", "20s", "5m0s", "500ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace norvane
