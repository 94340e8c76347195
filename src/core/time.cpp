/*
 * Implements Time and duration text on top of plain day arithmetic. DaysFromCivil and
 * CivilFromDays convert between a proleptic Gregorian date and days since 1970-01-01. ToLocalDate
 * applies the stored offset and splits the result into a date and a second of the day, which
 * Format and ToRFC3339 then render. ParseRFC3339 goes the other way: it validates fixed columns,
 * computes local seconds and subtracts the offset. ZoneOffset asks the date/tz database, and
 * FormatDuration renders nanoseconds as Go's Duration.String does.
 */
#include "core/time.h"

#include <ctime>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

namespace norvane {
namespace {

// Counts from a March-based year so that leap day ends the year; an era is 400 years, or 146097
// days. Tracing 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 584388+135080-719468
// gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverts DaysFromCivil over the same 400-year eras. Treating z - 146096 as the numerator before
// dividing floors the division, so negative day counts land in the preceding era.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division truncates toward zero, so one is subtracted when the signs differ and there is a
// remainder: FloorDiv(-1, 86400) gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds are checked before any index is read, so callers may probe past the end of a short
  // string.
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A Unix time's calendar date and second of the day at a zone offset.
struct LocalDate {
  int64_t days;  // since 1970-01-01
  int64_t y;
  unsigned m, d;
  int64_t secs;  // of the day
};

LocalDate ToLocalDate(int64_t unix, int32_t offset) {
  LocalDate out{};
  int64_t local = unix + offset;
  out.days = FloorDiv(local, 86400);
  // Thanks to the floored day, `secs` is always in [0, 86400), even before 1970.
  out.secs = local - out.days * 86400;
  CivilFromDays(out.days, out.y, out.m, out.d);
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  t.unix_ = seconds;
  t.nanos_ = nanos;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp, int32_t offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The floored split keeps nanos non-negative: -1 ns gives sec -1 and nanos 999999999.
  int64_t sec = FloorDiv(ns, 1000000000);
  return FromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000), offset_seconds);
}

Time Time::Now() {
  auto tp = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  // localtime_r and tm_gmtoff are POSIX; they give the machine's offset at this instant, including
  // daylight saving time.
  localtime_r(&tt, &tm);
  return FromTimePoint(tp, static_cast<int32_t>(tm.tm_gmtoff));
}

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(unix_) + std::chrono::nanoseconds(nanos_)));
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Digits for the year runs first and fails on a string shorter than 4 characters. The size check
  // of 20 then makes every fixed index up to 19 readable and guarantees at least one zone
  // character.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return std::nullopt;
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table allows 29 days in February; the leap test below narrows that to leap years.
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the value is truncated rather than
      // rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".5" gives 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // A zone designator is required; "2024-01-01T00:00:00" alone fails.
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    // Only the +hh:mm form is accepted, with hours up to 23.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  int64_t local = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  // Local time minus the offset gives UTC: "…T08:00:00+08:00" yields the Unix second of 00:00Z,
  // and the offset is kept for output.
  return FromUnix(local - offset, static_cast<int32_t>(nanos), offset);
}

std::string Time::Format(const char* layout) const {
  auto [days, y, m, d, secs] = ToLocalDate(unix_, offset_);
  std::tm tm{};
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  // days % 7 lies in [-6, 6], so adding 11 keeps the sum positive; day 0 gives 4, that is
  // Thursday.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char buf[128];
  // strftime returns 0 when the result does not fit in 128 bytes, and this then returns an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string Time::ToRFC3339() const {
  auto [days, y, m, d, secs] = ToLocalDate(unix_, offset_);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (nanos_ != 0) {
    std::string frac = fmt::format("{:09}", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    // The sign is printed apart from the magnitude: -19800 s gives "-05:30".
    out += fmt::format("{}{:02}:{:02}", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::optional<int32_t> ZoneOffset(std::string_view zone_name, const Time& at) {
  try {
    const date::time_zone* tz = date::locate_zone(std::string(zone_name));
    auto info = tz->get_info(date::sys_seconds(std::chrono::seconds(at.Unix())));
    return static_cast<int32_t>(info.offset.count());
  } catch (...) {
    return std::nullopt;
  }
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negates through ns + 1 so that INT64_MIN does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  auto frac = [](uint64_t v, int prec) {  // v with `prec` decimal digits, trailing zeros trimmed
    std::string digits = fmt::format("{}", v);
    std::string s;
    // Left-pads to prec + 1 digits so there is always an integer part: frac(5, 3) gives "0.005".
    if (static_cast<int>(digits.size()) <= prec) digits = std::string(prec + 1 - digits.size(), '0') + digits;
    std::string ip = digits.substr(0, digits.size() - prec), fp = digits.substr(digits.size() - prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  // Below one second, one unit is used: 1500 gives frac(1500, 3), that is "1.5" plus the unit;
  // below 1000 the value is whole nanoseconds.
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = fmt::format("{}ns", u);
    else if (u < 1000000ULL) out = frac(u, 3) + "\xC2\xB5s";
    else out = frac(u, 6) + "ms";
  } else {
    uint64_t total_sec = u / 1000000000ULL;
    uint64_t frac_ns = u % 1000000000ULL;
    uint64_t h = total_sec / 3600, m = total_sec / 60 % 60, s = total_sec % 60;
    // Whole and fractional seconds form one value with nine decimals: 90.5 s gives m=1 and
    // "30.5s", so the result is "1m30.5s", while one hour gives "1h0m0s".
    std::string sec = frac(s * 1000000000ULL + frac_ns, 9) + "s";
    if (h > 0) out = fmt::format("{}h{}m{}", h, m, sec);
    else if (m > 0) out = fmt::format("{}m{}", m, sec);
    else out = sec;
  }
  return neg ? "-" + out : out;
}

}  // namespace norvane
