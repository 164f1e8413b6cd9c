/*
 * Formats time points as UTC ISO text with microseconds, and parses the server's timestamptz text
 * back. Parsing reads fixed-position date and time fields through ReadInt, then an optional
 * fraction and offset. It rejects trailing characters and dates that year_month_day finds invalid.
 */
#include "connector/internal/database/pgtime.h"

#include <fmt/format.h>

#include <charconv>

namespace database {

namespace {

using std::chrono::days;
using std::chrono::microseconds;
using std::chrono::sys_days;

// The `len` characters at `pos` as a decimal number with an optional leading '-' (as
// std::from_chars reads an int), by hand: every row read parses two or three timestamps.
bool ReadInt(std::string_view s, size_t pos, size_t len, int& out) {
  // The field must lie wholly inside s, and a lone '-' has no digits: ReadInt("7", 0, 2, v) and
  // ReadInt("-", 0, 1, v) both fail.
  if (pos + len > s.size()) return false;
  const size_t end = pos + len;
  const bool negative = pos < end && s[pos] == '-';
  if (negative) ++pos;
  if (pos == end) return false;
  int v = 0;
  for (; pos < end; ++pos) {
    const unsigned digit = static_cast<unsigned char>(s[pos]) - unsigned{'0'};
    if (digit > 9) return false;
    v = v * 10 + static_cast<int>(digit);
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

std::string FormatTimestamp(TimePoint t) {
  // Flooring rather than truncating keeps times before 1970 correct: one microsecond before the
  // epoch becomes 1969-12-31T23:59:59.999999Z.
  auto us = std::chrono::floor<microseconds>(t);
  auto day = std::chrono::floor<days>(us);
  std::chrono::year_month_day ymd{day};
  auto tod = us - day;
  auto h = std::chrono::duration_cast<std::chrono::hours>(tod);
  auto m = std::chrono::duration_cast<std::chrono::minutes>(tod - h);
  auto s = std::chrono::duration_cast<std::chrono::seconds>(tod - h - m);
  auto frac = (tod - h - m - s).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), s.count(), frac);
}

std::optional<TimePoint> ParseTimestamp(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The size check comes before every direct index. The separator may be a space, as the server
  // sends, or 'T', as FormatTimestamp writes.
  if (!ReadInt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !ReadInt(s, 5, 2, mo) ||
      s[7] != '-' || !ReadInt(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') ||
      !ReadInt(s, 11, 2, h) || s[13] != ':' || !ReadInt(s, 14, 2, mi) || s[16] != ':' ||
      !ReadInt(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t micros = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the sixth are skipped, not rounded, and short fractions are scaled up:
      // ".1234567" gives 123456 and ".5" gives 500000 microseconds.
      if (digits < 6) {
        micros = micros * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset_seconds = 0;
  if (pos < s.size()) {
    char sign = s[pos];
    // A 'Z' anywhere but last leaves pos unchanged, so the final length check rejects it.
    if (sign == 'Z' && pos + 1 == s.size()) {
      pos = s.size();
    } else if (sign == '+' || sign == '-') {
      int oh = 0, om = 0, os = 0;
      if (!ReadInt(s, pos + 1, 2, oh)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == ':') {
        if (!ReadInt(s, pos + 1, 2, om)) return std::nullopt;
        pos += 3;
      }
      if (pos < s.size() && s[pos] == ':') {
        if (!ReadInt(s, pos + 1, 2, os)) return std::nullopt;
        pos += 3;
      }
      // The sign applies to the whole offset, which is then subtracted: 10:00:00-03:30 gives
      // -12600 seconds and 13:30 UTC.
      offset_seconds = (oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    }
  }
  if (pos != s.size()) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  auto t = sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(se) + microseconds(micros) - std::chrono::seconds(offset_seconds);
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

}  // namespace database
